// The runner's viewer: a page that watches and steers the runner's cloud
// sessions through its own API and push sockets, with the runner password.
import { api, errorText, loadPassword, setPassword, whenUnauthorized } from "./api";
import { toggleChanges } from "./changes";
import { $, h } from "./dom";
import { gatewayId, loadGatewayStatus, renderGateway } from "./gateway";
import { loadList, markSelected, startListSocket } from "./list";
import { cancelOpen, closeSession, openSession, whenSelected } from "./session";
import { page, type ConfigReport } from "./state";

const NO_PASSWORD =
  "TAVRINE_PASSWORD is not configured. Set the secret, or enable ALLOW_UNAUTHENTICATED_DEV=true for local development only.";

let booted = false;

function lock(): void {
  $("app").inert = true;
  $("gate").hidden = false;
  ($("gate-password") as HTMLInputElement).focus();
}

function unlock(): void {
  $("gate").hidden = true;
  $("gate-error").textContent = "";
  $("app").inert = false;
}

async function submitGate(ev: SubmitEvent): Promise<void> {
  ev.preventDefault();
  const input = $("gate-password") as HTMLInputElement;
  const submit = $("gate-submit") as HTMLButtonElement;
  if (!input.value) return;
  setPassword(input.value);
  submit.disabled = true;
  $("gate-error").textContent = "";
  try {
    await api("/sessions");
    input.value = "";
    unlock();
    if (!booted) await boot();
    else void loadList();
  } catch (err) {
    $("gate").hidden = false;
    $("gate-error").textContent = (err as { status?: number }).status === 401 ? "Wrong password." : errorText(err);
  } finally {
    submit.disabled = false;
  }
}

// A setup warning with the names of secrets as code.
function warning(...parts: (string | [string])[]): HTMLElement {
  return h("div", { class: "warning" }, ...parts.map((p) => (typeof p === "string" ? p : h("code", null, p[0]))));
}

function showWarnings(c: ConfigReport): void {
  const out: HTMLElement[] = [];
  if (!c.githubConfigured)
    out.push(
      warning(
        "GITHUB_TOKEN is not set — GitHub/PR mode is unavailable. Workspace sessions still work. Optional: ",
        ["wrangler secret put GITHUB_TOKEN"],
      ),
    );
  if (!c.deployConfigured)
    out.push(
      warning("Deploys disabled (optional): set ", ["CLOUDFLARE_ACCOUNT_ID"], " and ", ["CLOUDFLARE_API_TOKEN"], " to enable the approval-gated ", ["deploy_worker"], " tool."),
    );
  if (!c.byokConfigured)
    out.push(
      warning("BYOK disabled (optional): set ", ["BYOK_BASE_URL"], ", ", ["BYOK_API_KEY"], ", ", ["BYOK_MODEL"], " to continue sessions past the free tier."),
    );
  $("warnings").replaceChildren(...out);
}

async function boot(): Promise<void> {
  booted = true;
  try {
    page.config = await api<ConfigReport>("/config");
  } catch (err) {
    // A stale password: the gate is open; its submit boots again.
    if ((err as { status?: number }).status === 401) {
      booted = false;
      return;
    }
    page.config = {};
    $("warnings").replaceChildren(h("div", { class: "warning" }, errorText(err)));
  }
  const model = typeof page.config.model === "string" ? page.config.model : "";
  $("model-pill").textContent = model;
  $("model-pill").hidden = !model;
  ($("f-model") as HTMLInputElement).placeholder = model || "@cf/model";
  if (page.config.githubConfigured !== undefined) showWarnings(page.config);
  renderGateway();
  void loadGatewayStatus();
  await loadList();
  startListSocket();
}

async function submitSession(ev: SubmitEvent): Promise<void> {
  ev.preventDefault();
  const value = (id: string): string => ($(id) as HTMLInputElement).value.trim();
  const body: Record<string, string> = {
    repo: value("f-repo"),
    prompt: value("f-task"),
    provider: value("f-provider") === "byok" ? "byok" : "workers-ai",
    gatewayId: gatewayId(),
  };
  if (value("f-model")) body.model = value("f-model");
  if (value("f-mode") === "plan") body.interaction = "plan";
  if (value("f-approvals") === "supervised") body.approvalPolicy = "supervised";
  const error = $("form-error");
  const submit = $("f-submit") as HTMLButtonElement;
  error.textContent = "";
  submit.disabled = true;
  try {
    const created = await api<{ id: string }>("/sessions", { method: "POST", body });
    ($("f-task") as HTMLTextAreaElement).value = "";
    void loadList();
    await openSession(created.id);
  } catch (err) {
    error.textContent = errorText(err);
  } finally {
    submit.disabled = false;
  }
}

async function start(): Promise<void> {
  whenUnauthorized(lock);
  whenSelected(markSelected);
  $("gate-form").addEventListener("submit", (ev) => void submitGate(ev as SubmitEvent));
  $("new-form").addEventListener("submit", (ev) => void submitSession(ev as SubmitEvent));
  $("f-gateway").addEventListener("change", () => void loadGatewayStatus());
  $("gateway-refresh").addEventListener("click", () => void loadGatewayStatus());
  $("f-model").addEventListener("input", renderGateway);
  $("f-provider").addEventListener("change", renderGateway);
  $("changes-toggle").addEventListener("click", toggleChanges);
  $("cancel").addEventListener("click", cancelOpen);
  $("back").addEventListener("click", closeSession);

  const stored = loadPassword();
  let probe: { required?: boolean; configured?: boolean };
  try {
    const res = await fetch("/api/auth");
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    probe = await res.json();
  } catch {
    lock();
    return;
  }
  if (probe.required && !probe.configured) {
    $("app").inert = true;
    $("config-error").textContent = NO_PASSWORD;
    $("config-error").hidden = false;
    return;
  }
  if (probe.required && !stored) {
    lock();
    return;
  }
  unlock();
  await boot();
}

void start();
