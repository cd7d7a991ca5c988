// The workspace's account menu and the Settings panel: Models (catalog and
// AI Gateway), Cloud (the sessions dashboard), Connections (browser
// credentials, GitHub, web research, runner health) and Appearance.
import { app, checkRunner, hasActiveRun, runnerUrl, setGithubConnected, setWebSearchConnected, STORAGE_KEYS, type RunnerConfig } from "../setup/state";
import { button, el, errorText, flashCopied, invoke, pageStorage, showModal, withoutScheme } from "../setup/ui";
import { CloudDashboard } from "./dashboard";
import { ModelsTab, type GatewaySummary } from "./models-tab";
import { applyTheme, currentTheme, THEMES } from "./theme";

export type SettingsTab = "models" | "cloud" | "connections" | "appearance";
const TABS: [SettingsTab, string][] = [
  ["models", "Models"],
  ["cloud", "Cloud"],
  ["connections", "Connections"],
  ["appearance", "Appearance"],
];
export const STREAM_RATE_KEY = "tavrine_show_stream_rate";

interface SettingsActions {
  openGithub(): void;
  signOut(): void;
}
let actions: SettingsActions = { openGithub: () => {}, signOut: () => {} };
export function configureSettings(given: SettingsActions): void {
  actions = given;
}

// ---- account menu ----

let menu: HTMLElement | null = null;

function closeAccountMenu(): void {
  menu?.remove();
  menu = null;
  document.removeEventListener("mousedown", onOutside, true);
  document.removeEventListener("keydown", onMenuKey, true);
}
function onOutside(event: MouseEvent): void {
  if (menu && !menu.contains(event.target as Node)) closeAccountMenu();
}
function onMenuKey(event: KeyboardEvent): void {
  if (event.key === "Escape") closeAccountMenu();
}

export function openAccountMenu(anchor: HTMLElement): void {
  if (menu) return closeAccountMenu();
  const url = runnerUrl();
  const item = (label: string, run: () => void): HTMLButtonElement => {
    const b = button(label, "menu-item");
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", () => {
      closeAccountMenu();
      run();
    });
    return b;
  };
  menu = el(
    "div",
    { class: "account-menu", role: "menu" },
    el("div", { class: "menu-head" }, app.accountName ? `Signed in as ${app.accountName}` : "Signed in"),
    el("div", { class: "menu-url muted" }, url ? withoutScheme(url) : "Not configured"),
    item("Settings", () => void openSettingsPanel("models")),
    item("Open in browser", () => {
      if (url) invoke("shell.openUrl", { url }).catch(() => {});
    }),
    item("Sign out", () => actions.signOut()),
  );
  // Below the anchor from its left edge, moved back inside the window.
  const box = anchor.getBoundingClientRect();
  document.body.append(menu);
  const size = menu.getBoundingClientRect();
  const margin = 8;
  const left = Math.min(box.left, window.innerWidth - size.width - margin);
  const top = Math.min(box.bottom + 6, window.innerHeight - size.height - margin);
  menu.style.left = `${Math.max(margin, left)}px`;
  menu.style.top = `${Math.max(margin, top)}px`;
  document.addEventListener("mousedown", onOutside, true);
  document.addEventListener("keydown", onMenuKey, true);
  (menu.querySelector(".menu-item") as HTMLElement | null)?.focus();
}

// ---- memory kept between openings ----

let healthRows: { label: string; value: string; tone: "good" | "off" | "warning" }[] | null = null;

// After a deployment or a sign-out: nothing of the previous runner is shown.
export function resetSettingsMemory(): void {
  healthRows = null;
  dashboard?.closeDetail();
}

// ---- the panel ----

let panel: HTMLElement | null = null;
let dashboard: CloudDashboard | null = null;
let password = "";
const tabButtons = new Map<SettingsTab, HTMLButtonElement>();
const tabBodies = new Map<SettingsTab, HTMLElement>();
let activeTab: SettingsTab = "models";

const refs = {
  url: el("a", { class: "connection-url", href: "#" }),
  password: el("code", { class: "connection-password" }),
  passwordToggle: button("Show", "secondary small", "Show password"),
  passwordCopy: button("Copy", "secondary small", "Copy password"),
  githubTitle: el("span", { class: "connection-title" }),
  githubBadge: el("span", { class: "badge" }),
  githubButton: button("", "connection-item github-item"),
  webBadge: el("span", { class: "badge" }),
  webButton: button("", "connection-item web-item"),
  health: el("ul", { class: "runner-health" }),
  themeSelect: el("select", { class: "theme-select", "aria-label": "Theme" }),
  streamRate: el("input", { type: "checkbox", class: "stream-rate-switch" }),
};
const modelsTab = new ModelsTab();

function badgeText(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

let webBadgeOverride: string | null = null;

export function paintBadges(): void {
  refs.githubTitle.textContent = app.githubConnected ? "GitHub token" : "Connect GitHub";
  refs.githubBadge.textContent = badgeText(app.githubConnected ? "configured" : "optional");
  refs.githubBadge.className = `badge ${app.githubConnected ? "good" : ""}`;
  refs.githubButton.title = app.githubConnected ? "Replace GitHub token" : "Optional — so the agent can open pull requests";
  const ids = pageStorage.get(STORAGE_KEYS.aiSearchInstanceIds);
  const web = webBadgeOverride ?? (app.webSearchConnected ? (ids ? "indexed" : "ready") : "optional");
  refs.webBadge.textContent = badgeText(web);
  refs.webBadge.className = `badge ${web === "ready" || web === "indexed" ? "good" : ""}`;
}

function paintPassword(visible: boolean): void {
  refs.password.textContent = visible ? password : "•".repeat(password ? Math.min(password.length, 12) : 10);
  refs.passwordToggle.textContent = visible ? "Hide" : "Show";
  refs.passwordToggle.title = visible ? "Hide password" : "Show password";
  refs.passwordToggle.dataset.visible = visible ? "1" : "";
}

function buildPanel(): HTMLElement {
  for (const [id, name] of THEMES) refs.themeSelect.append(el("option", { value: id }, name));
  refs.themeSelect.addEventListener("change", () => applyTheme(refs.themeSelect.value));
  refs.streamRate.addEventListener("change", () => setStreamRateShown(refs.streamRate.checked));
  refs.passwordToggle.addEventListener("click", () => paintPassword(!refs.passwordToggle.dataset.visible));
  refs.passwordCopy.addEventListener("click", () => void flashCopied(refs.passwordCopy, password));
  refs.url.addEventListener("click", (event) => {
    event.preventDefault();
    const url = runnerUrl();
    if (url) invoke("shell.openUrl", { url }).catch(() => {});
  });
  refs.githubButton.append(refs.githubTitle, refs.githubBadge);
  refs.githubButton.addEventListener("click", async () => {
    if (await hasActiveRun()) {
      await showModal({ title: "Stop the current run before changing GitHub settings.", confirmText: "OK", cancelText: "Close" });
      return;
    }
    closeSettingsPanel();
    actions.openGithub();
  });
  refs.webButton.append(el("span", { class: "connection-title" }, "Web research"), refs.webBadge);
  refs.webButton.addEventListener("click", () => void connectWebSearch());
  const gatewayDashboard = button("AI Gateway dashboard ↗", "connection-item");
  gatewayDashboard.addEventListener("click", async () => {
    closeSettingsPanel();
    try {
      const summary = await invoke<GatewaySummary>("gateway-setup.summary", { accountId: app.accountId ?? "" });
      const url = summary.links.aiGateway;
      if (url) await invoke("shell.openUrl", { url });
    } catch {
      // Nothing to open without an account.
    }
  });

  const close = button("✕", "secondary settings-close", "Close");
  close.addEventListener("click", () => closeSettingsPanel());
  const tabBar = el("div", { class: "settings-tabs", role: "tablist" });
  for (const [id, label] of TABS) {
    const b = button(label, "settings-tab");
    b.setAttribute("role", "tab");
    b.dataset.tab = id;
    b.addEventListener("click", () => setSettingsTab(id));
    tabButtons.set(id, b);
    tabBar.append(b);
  }
  dashboard = new CloudDashboard();
  tabBodies.set("models", modelsTab.element);
  tabBodies.set("cloud", dashboard.element);
  tabBodies.set(
    "connections",
    el(
      "div",
      { class: "connections-tab" },
      el("h3", {}, "Browser access"),
      el("div", { class: "credential-row" }, el("span", { class: "credential-label" }, "URL"), refs.url),
      el("div", { class: "credential-row" }, el("span", { class: "credential-label" }, "Tavrine password"), refs.password, refs.passwordToggle, refs.passwordCopy),
      el("p", { class: "muted" }, "Use these credentials to open Tavrine from another browser or device."),
      el("h3", {}, "Connections"),
      refs.githubButton,
      refs.webButton,
      gatewayDashboard,
      el("h3", {}, "Runner health"),
      refs.health,
    ),
  );
  tabBodies.set(
    "appearance",
    el(
      "div",
      { class: "appearance-tab" },
      el("label", { class: "setting-row" }, el("span", {}, "Theme"), refs.themeSelect),
      el(
        "label",
        { class: "setting-row" },
        el("span", {}, el("strong", {}, "Show generation speed"), el("br"), el("span", { class: "muted" }, "Display the estimated output token rate next to live assistant messages.")),
        refs.streamRate,
      ),
    ),
  );
  const body = el("div", { class: "settings-body" });
  for (const section of tabBodies.values()) body.append(section);
  const dialog = el(
    "div",
    { class: "settings-panel", role: "dialog", "aria-modal": "true", "aria-label": "Settings" },
    el("div", { class: "settings-head" }, el("h2", {}, "Settings"), close),
    tabBar,
    body,
  );
  const backdrop = el("div", { class: "settings-backdrop" }, dialog);
  backdrop.addEventListener("mousedown", (event) => {
    if (event.target === backdrop) closeSettingsPanel();
  });
  return backdrop;
}

function onPanelKey(event: KeyboardEvent): void {
  if (event.key === "Escape" && !document.querySelector(".modal-backdrop")) closeSettingsPanel();
}

export async function openSettingsPanel(tab: SettingsTab = "models"): Promise<void> {
  panel ??= buildPanel();
  refs.themeSelect.value = currentTheme();
  refs.streamRate.checked = streamRateShown();
  const url = runnerUrl();
  refs.url.textContent = url ? withoutScheme(url) : "Not configured";
  try {
    password = (await invoke<string | null>("deployment-state.runnerPassword")) ?? "";
  } catch {
    password = "";
  }
  paintPassword(false);
  paintBadges();
  void modelsTab.open();
  document.body.append(panel);
  document.addEventListener("keydown", onPanelKey, true);
  setSettingsTab(tab);
}

export function closeSettingsPanel(): void {
  dashboard?.stopPolling();
  password = "";
  paintPassword(false);
  panel?.remove();
  document.removeEventListener("keydown", onPanelKey, true);
}

export function setSettingsTab(tab: SettingsTab): void {
  activeTab = tab;
  for (const [id, b] of tabButtons) {
    b.classList.toggle("active", id === tab);
    b.setAttribute("aria-selected", String(id === tab));
  }
  for (const [id, section] of tabBodies) section.hidden = id !== tab;
  if (tab === "cloud") {
    void dashboard?.refresh({ silent: dashboard.hasSessions() });
    dashboard?.startPolling();
  } else {
    dashboard?.stopPolling();
  }
  if (tab === "connections") void refreshConnectionStatus().then((config) => renderRunnerHealth(config ?? undefined));
}

// ---- appearance ----

export function streamRateShown(): boolean {
  return pageStorage.get(STREAM_RATE_KEY) === "1";
}

function setStreamRateShown(on: boolean): void {
  pageStorage.set(STREAM_RATE_KEY, on ? "1" : "0");
  document.documentElement.classList.toggle("show-stream-rate", on);
}
document.documentElement.classList.toggle("show-stream-rate", streamRateShown());

// ---- connections ----

// The runner's configuration, read afresh; null when it cannot be read.
export async function refreshConnectionStatus(): Promise<RunnerConfig | null> {
  let config: RunnerConfig | null = null;
  try {
    const check = await checkRunner({ forceRefresh: true });
    if (check.ok) config = check.compatibility;
  } catch {
    config = null;
  }
  if (!config) return null;
  if ("githubConfigured" in config) setGithubConnected(config.githubConfigured === true);
  if ("browserRunConfigured" in config) setWebSearchConnected(config.browserRunConfigured === true);
  paintBadges();
  return config;
}

function paintHealth(rows: { label: string; value: string; tone: string }[]): void {
  refs.health.replaceChildren(
    ...rows.map((r) => el("li", { class: `health-row ${r.tone}` }, el("span", { class: "health-label" }, r.label), el("span", { class: "health-value" }, r.value))),
  );
}

export async function renderRunnerHealth(given?: RunnerConfig): Promise<void> {
  paintHealth(healthRows ?? [{ label: "Checking runner…", value: "", tone: "off" }]);
  const url = runnerUrl();
  if (!url) {
    paintHealth([{ label: "Runner", value: "not configured", tone: "warning" }]);
    return;
  }
  let config = given;
  if (!config) {
    const check = await checkRunner({ forceRefresh: true }).catch((error) => ({ ok: false as const, error: errorText(error) }));
    if (!check.ok) {
      healthRows = null;
      paintHealth([{ label: "Runner", value: check.error.slice(0, 60), tone: "warning" }]);
      return;
    }
    config = check.compatibility;
  }
  const good = (on: unknown): "good" | "off" => (on === true ? "good" : "off");
  healthRows = [
    { label: "Runner", value: withoutScheme(url), tone: "good" },
    { label: "GitHub PRs", value: config.githubConfigured ? "token set" : "no token", tone: good(config.githubConfigured) },
    { label: "Workspace sync", value: config.workspaceConfigured ? "R2 ready" : "not set up", tone: good(config.workspaceConfigured) },
    { label: "Deploys", value: config.deployConfigured ? "enabled" : "off", tone: good(config.deployConfigured) },
    { label: "BYOK", value: config.byokConfigured ? config.byokModel || "configured" : "not set", tone: good(config.byokConfigured) },
    { label: "Web research", value: config.browserRunConfigured ? "browser ready" : "off", tone: good(config.browserRunConfigured) },
  ];
  paintHealth(healthRows);
}

document.addEventListener("tavrine-connections-changed", () => {
  paintBadges();
  healthRows = null;
  void refreshConnectionStatus();
});

// Redeploys the saved runner over itself (same account, name and password).
async function updateCurrentWorker(): Promise<void> {
  app.compatibility = await invoke<RunnerConfig>("connection.updateCurrentWorker");
  healthRows = null;
}

export async function connectWebSearch(): Promise<void> {
  if (await hasActiveRun()) {
    await showModal({ title: "Stop the current run before changing web research settings.", confirmText: "OK", cancelText: "Close" });
    return;
  }
  if (!app.accountId) {
    await showModal({ title: "Cloudflare account required", message: "Select a Cloudflare account first.", confirmText: "OK", cancelText: "Close" });
    return;
  }
  if (!(await invoke<boolean>("oauth.isSignedIn").catch(() => false))) {
    await showModal({ title: "Sign in required", message: "Sign in with Cloudflare again to update web research.", confirmText: "OK", cancelText: "Close" });
    return;
  }
  try {
    webBadgeOverride = "updating";
    paintBadges();
    const check = await checkRunner({ forceRefresh: true });
    if (!check.ok && check.action) throw new Error(check.error);
    const ready = check.ok && check.compatibility.browserRunConfigured === true && "aiSearchConfigured" in check.compatibility;
    if (!ready) {
      const update = await showModal({
        title: "Update Tavrine worker?",
        message:
          "Your deployed Tavrine worker needs the latest Cloudflare-native web research bindings and endpoints. Tavrine will update the worker in your account before saving AI Search settings.",
        confirmText: "Update worker",
      });
      if (!update) throw new Error("Worker update cancelled.");
      webBadgeOverride = "deploying";
      paintBadges();
      await updateCurrentWorker();
    }
    setWebSearchConnected(true);
    webBadgeOverride = null;
    paintBadges();
    const ids = await showModal({
      title: "Connect indexed search",
      message: "Optional: enter comma-separated Cloudflare AI Search instance IDs. Leave blank and choose Skip if you only want Browser Run fetch/crawl tools.",
      input: "text",
      defaultValue: pageStorage.get(STORAGE_KEYS.aiSearchInstanceIds) ?? "",
      confirmText: "Save instances",
      cancelText: "Skip",
    });
    if (ids) {
      const compatible = await checkRunner({ requireCurrent: true });
      if (!compatible.ok) throw new Error(compatible.error);
      await invoke("deploy.putSecret", { accountId: app.accountId, name: "AI_SEARCH_INSTANCE_IDS", text: ids });
      pageStorage.set(STORAGE_KEYS.aiSearchInstanceIds, ids);
    }
  } catch (error) {
    webBadgeOverride = null;
    paintBadges();
    await showModal({ title: "Could not update web research", message: errorText(error), confirmText: "OK", cancelText: "Close" });
  } finally {
    webBadgeOverride = null;
    paintBadges();
  }
}

export function settingsTab(): SettingsTab {
  return activeTab;
}

// The workspace asks for Settings through a document event (the palette's
// items, the model menu's links): "tavrine:open-settings" opens the panel on
// the tab its detail names.
function isTab(value: unknown): value is SettingsTab {
  return TABS.some(([id]) => id === value);
}
document.addEventListener("tavrine:open-settings", (event) => {
  const section = (event as CustomEvent<{ section?: unknown } | null>).detail?.section;
  void openSettingsPanel(isTab(section) ? section : "models");
});
