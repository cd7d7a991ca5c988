// What the page remembers about the signed-in account and its runner. The
// runner's password and the Cloudflare token stay in the core; the GitHub
// token typed in this process is kept in memory for later redeploys only.
import { invoke, pageStorage } from "./ui";

export const STORAGE_KEYS = {
  accountId: "tavrine_account_id",
  accountName: "tavrine_account_name",
  subdomain: "tavrine_subdomain",
  url: "tavrine_url",
  password: "tavrine_password",
  githubConnected: "tavrine_github_connected",
  webSearchConnected: "tavrine_web_search_connected",
  aiSearchInstanceIds: "tavrine_ai_search_instance_ids",
  aiGatewayId: "tavrine_ai_gateway_id",
} as const;

// The saved runner as the core describes it (no password).
export interface RunnerCredential {
  origin: string;
  accountId: string;
  scriptName: string;
  subdomain: string;
}

export interface RunnerConfig {
  githubConfigured?: boolean;
  workspaceConfigured?: boolean;
  deployConfigured?: boolean;
  byokConfigured?: boolean;
  byokModel?: string;
  browserRunConfigured?: boolean;
  aiSearchConfigured?: boolean;
  [field: string]: unknown;
}

export const app = {
  accountId: null as string | null,
  accountName: pageStorage.get(STORAGE_KEYS.accountName),
  subdomain: null as string | null,
  credential: null as RunnerCredential | null,
  compatibility: null as RunnerConfig | null,
  githubToken: null as string | null,
  githubConnected: pageStorage.get(STORAGE_KEYS.githubConnected) === "1",
  webSearchConnected: pageStorage.get(STORAGE_KEYS.webSearchConnected) === "1",
};

export function runnerUrl(): string | null {
  return app.credential?.origin ?? null;
}

// The global gateway id the model preferences are kept under.
export async function currentGateway(): Promise<string> {
  try {
    return await invoke<string>("gateway-setup.currentGatewayId");
  } catch {
    return "default";
  }
}

// After a deployment or a restore: the credential's account, its model
// preferences, and a selected model whose source is switched on.
export async function applyCredential(credential: RunnerCredential): Promise<void> {
  app.credential = credential;
  app.compatibility = null;
  app.accountId = credential.accountId;
  app.subdomain = credential.subdomain;
  await recheckModelSource();
}

export async function recheckModelSource(): Promise<void> {
  if (!app.accountId) return;
  try {
    const gateway = await currentGateway();
    await invoke("model-prefs.ensureSelectedModelSourceOn", { accountId: app.accountId, gateway });
  } catch {
    // The picker shows the catalog as it is.
  }
}

export function setGithubConnected(on: boolean): void {
  app.githubConnected = on;
  pageStorage.set(STORAGE_KEYS.githubConnected, on ? "1" : "0");
}

export function setWebSearchConnected(on: boolean): void {
  app.webSearchConnected = on;
  pageStorage.set(STORAGE_KEYS.webSearchConnected, on ? "1" : "0");
}

export async function hasActiveRun(): Promise<boolean> {
  try {
    return await invoke<boolean>("run-locks.hasActiveRun");
  } catch {
    return false;
  }
}

export type RunnerCheck =
  | { ok: true; compatibility: RunnerConfig }
  | { ok: false; error: string; action?: string; code?: string };

// The saved runner's configuration, read by the core with its password.
export function checkRunner(options: { requireCurrent?: boolean; forceRefresh?: boolean } = {}): Promise<RunnerCheck> {
  return invoke<RunnerCheck>("deployment-state.checkRunner", options);
}

// Throws with the check's text unless the runner answers and is current.
export async function ensureRunnerCompatibility(): Promise<RunnerConfig> {
  const check = await checkRunner({ requireCurrent: true });
  if (!check.ok) throw new Error(check.error);
  app.compatibility = check.compatibility;
  return check.compatibility;
}
