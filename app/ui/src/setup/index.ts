// The setup view: the start-up sequence that picks the first view, the
// onboarding screens (sign-in, account, workers.dev name, deployment, done),
// the recovery screen, the GitHub token and sign-out.
import { configureSettings, openAccountMenu, resetSettingsMemory } from "../settings/panel";
import { applyStoredTheme } from "../settings/theme";
import {
  app,
  applyCredential,
  checkRunner,
  currentGateway,
  ensureRunnerCompatibility,
  hasActiveRun,
  recheckModelSource,
  setGithubConnected,
  STORAGE_KEYS,
  type RunnerConfig,
  type RunnerCredential,
} from "./state";
import {
  button,
  el,
  errorText,
  flashCopied,
  focusWindow,
  invoke,
  pageStorage,
  runOperation,
  showModal,
  withoutScheme,
} from "./ui";

export type SetupStep = "welcome" | "accounts" | "subdomain" | "deploy" | "done" | "recovery";

declare global {
  interface Window {
    // Set by a host that opens the page straight on the workspace (the
    // window's self-test, browser tests of the workspace alone).
    __TAVRINE_START_VIEW__?: "workspace";
  }
}

interface Account {
  id: string;
  name: string;
}

// What the workspace does when it is shown (main.ts hands it over).
export interface WorkspaceHooks {
  open(options: { preserve: boolean }): void;
}

let hooks: WorkspaceHooks = { open: () => {} };
let workspaceSetUp = false;

// ---- the view ----

const screens = new Map<SetupStep, HTMLElement>();
const root = el("div", { id: "setup-view", class: "setup", "data-drag-region": "" });
const footer = el("footer", { class: "setup-footer", "data-drag-region": "" }, "Tavrine · your account, your agent");

function screen(step: SetupStep, ...children: (Node | null)[]): HTMLElement {
  const section = el("section", { class: "setup-screen", "data-step": step, "data-drag-region": "" }, ...children);
  section.hidden = true;
  screens.set(step, section);
  root.append(section);
  return section;
}

function errorLine(): HTMLElement {
  const line = el("p", { class: "setup-error", role: "alert" });
  line.hidden = true;
  return line;
}

function showError(line: HTMLElement, text: string | null): void {
  line.textContent = text ?? "";
  line.hidden = !text;
}

const signInButton = button("Login with Cloudflare", "primary setup-signin");
const signInWaiting = el("p", { class: "setup-waiting muted" }, "Finish logging in in your browser… this window will wake up on its own.");
signInWaiting.hidden = true;
const signInError = errorLine();
screen(
  "welcome",
  el("h1", { class: "setup-brand" }, "Tavrine"),
  el("p", { class: "setup-tagline" }, "Your coding agent. In your Cloudflare account."),
  el(
    "p",
    { class: "setup-lede" },
    "Set up in about a minute. No API keys to paste, no terminal. Your agent runs on ",
    el("em", {}, "your"),
    " Cloudflare — close the laptop, the work keeps going.",
  ),
  signInButton,
  signInWaiting,
  signInError,
);

const accountList = el("ul", { class: "account-list" });
const accountsError = errorLine();
screen(
  "accounts",
  el("h2", { class: "setup-title" }, "Choose an account"),
  el("p", { class: "muted" }, "Tavrine will be deployed into this Cloudflare account."),
  accountList,
  accountsError,
);

const subdomainPreview = el("strong", { class: "subdomain-preview" }, "yourname");
const subdomainInput = el("input", {
  class: "subdomain-input",
  placeholder: "yourname",
  pattern: "[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?",
  autocomplete: "off",
  spellcheck: "false",
  "aria-label": "workers.dev name",
});
const subdomainButton = el("button", { class: "primary", type: "submit" }, "Claim it");
const subdomainError = errorLine();
const subdomainForm = el("form", { class: "subdomain-form" }, subdomainInput, subdomainButton);
screen(
  "subdomain",
  el("h2", { class: "setup-title" }, "Pick your workers.dev name"),
  el("p", { class: "muted" }, "Your account doesn't have a workers.dev subdomain yet. Tavrine will live at tavrine.", subdomainPreview, ".workers.dev."),
  subdomainForm,
  subdomainError,
);

const deployLog = el("ol", { class: "deploy-log" });
const deployError = errorLine();
const deployRetry = button("Try again", "primary deploy-retry");
screen("deploy", el("h2", { class: "setup-title" }, "Setting up Tavrine…"), deployLog, deployError, deployRetry);

const doneTitle = el("h2", { class: "setup-title" }, "You're live.");
const donePending = el("p", { class: "setup-note" }, "Your URL may take a minute to come online.");
const doneStart = button("Start chatting", "primary done-start");
const doneGithub = button("Connect GitHub…", "secondary done-github", "Optional — so the agent can open pull requests");
const doneUrl = el("a", { class: "credential-url", href: "#" });
const doneUrlCopy = button("Copy", "secondary small credential-copy-url", "Copy URL");
const donePassword = el("code", { class: "credential-password" });
const donePasswordToggle = button("Show", "secondary small credential-toggle", "Show password");
const donePasswordCopy = button("Copy", "secondary small credential-copy-password", "Copy password");
const doneCredentials = el(
  "details",
  { class: "credentials" },
  el("summary", {}, "For phone or another browser"),
  el("div", { class: "credential-row" }, el("span", { class: "credential-label" }, "URL"), doneUrl, doneUrlCopy),
  el("div", { class: "credential-row" }, el("span", { class: "credential-label" }, "Password"), donePassword, donePasswordToggle, donePasswordCopy),
  el(
    "p",
    { class: "muted credential-hint" },
    "Save your password — it's how you sign in to Tavrine from your phone or another browser. You can find it again under Settings → Connections.",
  ),
);
screen(
  "done",
  el("div", { class: "done-check", "aria-hidden": "true" }, "✓"),
  doneTitle,
  el("p", {}, "Your Cloudflare-powered agent is ready."),
  el("p", { class: "muted" }, "Start on this Mac, or switch to Cloudflare when you need a run to keep going after you close the app."),
  donePending,
  el("div", { class: "setup-actions" }, doneStart, doneGithub),
  doneCredentials,
);

const recoveryMessage = el("p", { class: "setup-error recovery-message", role: "alert" });
const recoveryReset = button("Reset and sign in again", "primary recovery-reset");
screen("recovery", el("h2", { class: "setup-title" }, "Runner connection needs repair"), recoveryMessage, recoveryReset);

root.append(footer);

export function show(step: SetupStep): void {
  for (const [name, section] of screens) section.hidden = name !== step;
  root.dataset.step = step;
}

function showSetupView(): void {
  document.body.classList.add("setup-active");
  root.hidden = false;
}

// ---- start-up ----

export async function startApp(workspace: WorkspaceHooks): Promise<void> {
  hooks = workspace;
  configureSettings({ openGithub: () => void openGithubStep("workspace"), signOut: () => void signOut() });
  applyStoredTheme();
  document.body.append(root);
  enableWindowDrag();
  void showVersion();
  const selfTest = window.__TAVRINE_SELF_TEST__;
  if (window.__TAVRINE_START_VIEW__ === "workspace" || (selfTest && !selfTest.setup)) {
    openWorkspace({ preserve: true });
    return;
  }
  // The setup view shows no screen until the saved runner has answered.
  showSetupView();
  root.dataset.step = "starting";
  try {
    const restored = await invoke<{ ok: boolean; credential?: RunnerCredential | null; error?: string }>(
      "deployment-state.restoreDeployment",
    );
    if (!restored.ok) throw new Error(restored.error);
    if (!restored.credential) return show("welcome");
    await applyCredential(restored.credential);
    const check = await checkRunner();
    if (check.ok) {
      app.compatibility = check.compatibility;
      openWorkspace({ preserve: true });
      return;
    }
    if (check.action) {
      show("welcome");
      await showModal({
        title: check.action === "update-desktop" ? "Update Tavrine for Mac" : "Update Tavrine Worker",
        message: check.error,
        confirmText: "OK",
        cancelText: "Close",
      });
      return;
    }
    throw new Error(check.error);
  } catch (error) {
    showRecovery(errorText(error));
  }
}

function showRecovery(message: string): void {
  app.credential = null;
  app.accountId = null;
  app.subdomain = null;
  app.compatibility = null;
  recoveryMessage.textContent = message;
  show("recovery");
}

async function showVersion(): Promise<void> {
  try {
    const version = await invoke<string>("shell.appVersion");
    footer.textContent = `Tavrine · your account, your agent · v${version}`;
    const workspaceVersion = document.getElementById("app-version");
    if (workspaceVersion) workspaceVersion.textContent = `v${version}`;
  } catch {
    // The footer stays without a version.
  }
}

// ---- the workspace ----

export function openWorkspace({ preserve = false }: { preserve?: boolean } = {}): void {
  document.body.classList.remove("setup-active");
  root.hidden = true;
  if (!workspaceSetUp) {
    workspaceSetUp = true;
    installAccountButton();
  }
  const status = accountStatus();
  status.textContent = `● ${app.accountName || "Account ready"}`;
  hooks.open({ preserve });
  document.getElementById("prompt")?.focus();
}

function accountStatus(): HTMLElement {
  let status = document.getElementById("account-status");
  if (!status) {
    status = el("div", { id: "account-status", class: "account-status muted" });
    document.body.append(status);
  }
  return status;
}

function installAccountButton(): void {
  if (document.getElementById("account-button")) return;
  const account = button("Account", "secondary account-button");
  account.id = "account-button";
  account.setAttribute("aria-haspopup", "menu");
  account.addEventListener("click", (event) => {
    event.stopPropagation();
    openAccountMenu(account);
  });
  // In the rail's head beside its toggle, so it never covers the stage.
  const head = document.querySelector("#rail .rail-head");
  if (head) head.prepend(account);
  else document.body.append(account);
}

// ---- welcome and account choice ----

signInButton.addEventListener("click", () => void signIn());

async function signIn(): Promise<void> {
  signInButton.disabled = true;
  showError(signInError, null);
  signInWaiting.hidden = false;
  try {
    const end = await runOperation<{ signedIn?: boolean; error?: string }>("oauth.startSignIn", {}, "oauth.event");
    if (!end.signedIn) throw new Error(end.error || "Sign-in did not finish.");
    focusWindow();
    signInWaiting.hidden = true;
    await pickAccount();
  } catch (error) {
    showError(signInError, errorText(error));
  } finally {
    signInButton.disabled = false;
    signInWaiting.hidden = true;
  }
}

async function pickAccount(): Promise<void> {
  const accounts = await invoke<Account[]>("cloudflare-api.listAccounts");
  if (accounts.length === 0) throw new Error("No Cloudflare accounts were authorized.");
  if (accounts.length === 1) return selectAccount(accounts[0]!);
  accountList.replaceChildren();
  showError(accountsError, null);
  for (const account of accounts) {
    const choose = el(
      "button",
      { class: "account-choice", type: "button" },
      el("span", { class: "account-name" }, account.name),
      el("span", { class: "account-id muted" }, account.id),
    );
    choose.addEventListener("click", async () => {
      for (const b of accountList.querySelectorAll("button")) b.disabled = true;
      try {
        await selectAccount(account);
      } catch (error) {
        showError(accountsError, errorText(error));
      } finally {
        for (const b of accountList.querySelectorAll("button")) b.disabled = false;
      }
    });
    accountList.append(el("li", {}, choose));
  }
  show("accounts");
}

// "Acme Corp." → "acme-corp".
export function suggestedSubdomain(accountName: string): string {
  return accountName
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

async function selectAccount(account: Account): Promise<void> {
  app.accountId = account.id;
  app.accountName = account.name;
  pageStorage.set(STORAGE_KEYS.accountName, account.name);
  await recheckModelSource();
  const subdomain = await invoke<string | null>("cloudflare-api.getSubdomain", { accountId: account.id });
  if (subdomain) {
    app.subdomain = subdomain;
    void runDeploy();
    return;
  }
  subdomainInput.value = suggestedSubdomain(account.name);
  previewSubdomain();
  showError(subdomainError, null);
  show("subdomain");
  subdomainInput.focus();
}

function previewSubdomain(): void {
  subdomainPreview.textContent = subdomainInput.value.trim() || "yourname";
}
subdomainInput.addEventListener("input", previewSubdomain);

subdomainForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = subdomainInput.value.trim();
  if (!name || !app.accountId) return;
  subdomainButton.disabled = true;
  showError(subdomainError, null);
  try {
    app.subdomain = await invoke<string>("cloudflare-api.createSubdomain", { accountId: app.accountId, name });
    void runDeploy();
  } catch (error) {
    showError(subdomainError, errorText(error));
  } finally {
    subdomainButton.disabled = false;
  }
});

// ---- deployment ----

deployRetry.addEventListener("click", () => void runDeploy());

export async function runDeploy(): Promise<void> {
  show("deploy");
  showError(deployError, null);
  deployRetry.hidden = true;
  deployLog.replaceChildren();
  const markLastDone = (): void => deployLog.lastElementChild?.classList.add("done");
  try {
    const args: Record<string, string> = { accountId: app.accountId ?? "", subdomain: app.subdomain ?? "" };
    if (app.githubToken) args.githubToken = app.githubToken;
    const end = await runOperation<{ text?: string; ok?: boolean; error?: string; credential?: RunnerCredential; compatibility?: RunnerConfig }>(
      "deploy.deployTavrine",
      args,
      "deploy.event",
      (kind, payload) => {
        if (kind !== "log") return;
        markLastDone();
        deployLog.append(el("li", {}, payload.text ?? ""));
      },
    );
    if (!end.ok || !end.credential) throw new Error(end.error || "The deployment did not finish.");
    markLastDone();
    await applyCredential(end.credential);
    app.compatibility = end.compatibility ?? null;
    resetSettingsMemory();
    await showDone(true, false);
  } catch (error) {
    showError(deployError, errorText(error));
    deployRetry.hidden = false;
  }
}

// ---- done ----

let shownPassword = "";

function paintPassword(visible: boolean): void {
  donePassword.textContent = visible ? shownPassword : "*".repeat(shownPassword.length);
  donePasswordToggle.textContent = visible ? "Hide" : "Show";
  donePasswordToggle.title = visible ? "Hide password" : "Show password";
  donePasswordToggle.dataset.visible = visible ? "1" : "";
}

export async function showDone(justDeployed: boolean, pending: boolean): Promise<void> {
  doneTitle.textContent = pending ? "Almost there…" : "You're live.";
  donePending.hidden = !pending;
  const url = app.credential?.origin ?? "";
  doneUrl.textContent = withoutScheme(url);
  doneUrl.dataset.url = url;
  try {
    shownPassword = (await invoke<string | null>("deployment-state.runnerPassword")) ?? "";
  } catch {
    shownPassword = "";
  }
  paintPassword(false);
  doneCredentials.open = justDeployed;
  show("done");
  doneStart.focus();
}

doneUrl.addEventListener("click", (event) => {
  event.preventDefault();
  const url = doneUrl.dataset.url;
  if (url) invoke("shell.openUrl", { url }).catch(() => {});
});
doneUrlCopy.addEventListener("click", () => void flashCopied(doneUrlCopy, doneUrl.dataset.url ?? ""));
donePasswordToggle.addEventListener("click", () => paintPassword(!donePasswordToggle.dataset.visible));
donePasswordCopy.addEventListener("click", () => void flashCopied(donePasswordCopy, shownPassword));
doneStart.addEventListener("click", () => {
  shownPassword = "";
  paintPassword(false);
  openWorkspace({ preserve: false });
});
doneGithub.addEventListener("click", () => void openGithubStep("home"));

// ---- GitHub token ----

export async function openGithubStep(returnTo: "home" | "workspace"): Promise<void> {
  if (returnTo === "workspace" && (await hasActiveRun())) {
    await showModal({ title: "Stop the current run before changing GitHub settings.", confirmText: "OK", cancelText: "Close" });
    return;
  }
  if (!(await invoke<boolean>("oauth.isSignedIn").catch(() => false))) {
    showSetupView();
    show("welcome");
    return;
  }
  const replacing = app.githubConnected;
  const token = await showModal({
    title: replacing ? "Replace GitHub token" : "Connect GitHub",
    message:
      "Paste a fine-grained personal access token with Contents and Pull requests read/write on the repos you choose. The agent never pushes to main.",
    input: "password",
    confirmText: replacing ? "Replace token" : "Save token",
    cancelText: replacing ? "Cancel" : "Not now",
  });
  if (!token) return;
  try {
    await ensureRunnerCompatibility();
    await invoke("deploy.putSecret", { accountId: app.accountId ?? "", name: "GITHUB_TOKEN", text: token });
    setGithubConnected(true);
    app.githubToken = token;
    document.dispatchEvent(new CustomEvent("tavrine-connections-changed", { detail: { refresh: true } }));
  } catch (error) {
    await showModal({ title: "Could not save GitHub token", message: errorText(error), confirmText: "OK", cancelText: "Close" });
  }
}

// ---- sign-out ----

async function signOut(): Promise<void> {
  const refusal = "Stop the current run before signing out.";
  if (await hasActiveRun()) {
    await showModal({ title: refusal, confirmText: "OK", cancelText: "Close" });
    return;
  }
  const confirmed = await showModal({
    title: "Sign out of Tavrine?",
    message: "Your local files and the cloud agent will remain. You can sign back in anytime.",
    confirmText: "Sign out",
    cancelText: "Cancel",
  });
  if (!confirmed) return;
  if (await hasActiveRun()) {
    await showModal({ title: refusal, confirmText: "OK", cancelText: "Close" });
    return;
  }
  await performSignOut();
}

const SIGN_OUT_KEYS = [
  STORAGE_KEYS.accountId,
  STORAGE_KEYS.accountName,
  STORAGE_KEYS.subdomain,
  STORAGE_KEYS.url,
  STORAGE_KEYS.password,
  STORAGE_KEYS.githubConnected,
  STORAGE_KEYS.webSearchConnected,
  STORAGE_KEYS.aiSearchInstanceIds,
  STORAGE_KEYS.aiGatewayId,
];

export async function performSignOut(): Promise<void> {
  // The keychain's runner record and legacy keys, and the OAuth token (with
  // the account's gateway choice); failures are only logged.
  const results = await Promise.allSettled([invoke("deployment-state.forgetDeployment"), invoke("oauth.signOut")]);
  for (const result of results) if (result.status === "rejected") console.warn("sign-out clean-up failed", errorText(result.reason));
  try {
    await invoke("model-prefs.clearModelPrefStorage", { accountId: app.accountId ?? "", gateway: await currentGateway() });
  } catch (error) {
    console.warn("sign-out clean-up failed", errorText(error));
  }
  for (const key of SIGN_OUT_KEYS) pageStorage.remove(key);
  app.accountId = null;
  app.accountName = null;
  app.subdomain = null;
  app.credential = null;
  app.compatibility = null;
  app.githubToken = null;
  app.githubConnected = false;
  app.webSearchConnected = false;
  resetSettingsMemory();
  document.getElementById("account-status")?.replaceChildren();
  showSetupView();
  show("welcome");
}

recoveryReset.addEventListener("click", () => void performSignOut());

// ---- window dragging ----

// Empty areas of the marked regions move the window; controls, lists,
// dialogs and text never start a drag.
const NO_DRAG = "button, a, input, textarea, select, summary, details, ul, ol, code, [role=dialog], [role=menu], .bubble, .chip, .composer";

function enableWindowDrag(): void {
  document.addEventListener("mousedown", (event) => {
    if (event.button !== 0) return;
    const target = event.target as Element | null;
    if (!target?.closest("[data-drag-region]") || target.closest(NO_DRAG)) return;
    invoke("shell.startDragging").catch(() => {});
  });
}
