// Settings → Models: the default model and reasoning level, the two model
// sources, the catalog ("Show in picker", searched and grouped, a star per
// model and per group), custom gateway models, and the AI Gateway section
// (gateway choice, read-out, key aliases, health, the managed route and the
// recommended settings, dashboard links). The core keeps every preference
// and the gateway read-out; this tab paints what it answers.
import { app, currentGateway, hasActiveRun } from "../setup/state";
import { button, el, errorText, invoke, runOperation, showModal } from "../setup/ui";

interface ModelEntry {
  id: string;
  name?: string;
  vendor?: string;
  note?: string;
  section?: string;
  gateway?: boolean;
}
interface SettingsRow {
  id: string;
  name: string;
  vendor: string;
  note: string;
  source: string;
  sourceTitle: string;
  billingLabel: string;
  title: string;
  starred: boolean;
}
interface SettingsList {
  groups: { section: string; allStarred: boolean; models: SettingsRow[] }[];
  emptyText: string;
}
interface Prefs {
  workersAiOn: boolean;
  gatewayOn: boolean;
  selectedModel: string;
  reasoning: string;
}
interface Constants {
  DEFAULT_MODEL_ID: string;
  REASONING_LEVELS: { id: string; label: string; note: string }[];
  DEFAULT_REASONING: string;
}
type Control = { kind: "select"; options: string[]; value: string; customLabel: string } | { kind: "text"; value: string; placeholder: string };
interface AliasRow {
  provider: string;
  label: string;
  kind: "select" | "text";
  options?: { value: string; label: string }[];
  value: string;
}
export interface GatewaySummary {
  gateway: string;
  gatewayLine: string;
  control: Control;
  gatewayListError: string;
  providerKeys: string;
  routes: string;
  routeStatusLabel: string;
  models: string;
  routeButton: { label: string; disabled: boolean };
  settingsButton: { label: string; disabled: boolean };
  aliasRows: AliasRow[];
  health: { label: string; value: string; good: boolean }[];
  links: Record<string, string>;
}
interface CatalogAnswer {
  skipped?: boolean;
  ok?: boolean;
  error?: string;
  signInAction?: boolean;
  notice?: string;
  summary?: GatewaySummary;
}
interface Confirmation {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string;
}

const NOTICE_MS = 4000;
const GROUP_FALLBACK = (m: ModelEntry): string => m.section || (m.gateway ? "AI Gateway" : "Workers AI");

// Dashboard links in the order shown: [summary key, label].
const LINKS: [string, string][] = [
  ["gateways", "Manage gateways ↗"],
  ["overview", "Open ↗"],
  ["integrations", "Provider keys"],
  ["routing", "Dynamic routes"],
  ["settings", "Limits & logging"],
  ["logs", "Logs"],
  ["workersAi", "Workers AI usage"],
  ["workersPlans", "Workers plans"],
];

export class ModelsTab {
  readonly element = el("div", { class: "models-tab" });
  private readonly defaultModel = el("select", { class: "default-model", "aria-label": "Default model" });
  private readonly reasoning = el("select", { class: "default-reasoning", "aria-label": "Reasoning" });
  private readonly workersAi = el("input", { type: "checkbox", class: "source-switch", "data-source": "workers-ai" });
  private readonly gatewayOn = el("input", { type: "checkbox", class: "source-switch", "data-source": "ai-gateway" });
  private readonly search = el("input", { type: "search", class: "model-search", placeholder: "Search models", "aria-label": "Search models" });
  private readonly refreshButton = button("Refresh", "secondary small catalog-refresh", "Read the model catalog again");
  private readonly status = el("p", { class: "catalog-status muted", role: "status" });
  private readonly list = el("div", { class: "model-groups" });
  private readonly customInput = el("input", { class: "custom-model-input", placeholder: "openai/gpt-5.5 or dynamic/tavrine", "aria-label": "AI Gateway model id", spellcheck: "false", autocomplete: "off" });
  private readonly customAdd = button("Add model", "secondary small custom-model-add");
  private readonly gateway = el("div", { class: "gateway-section" });
  private loading = false;
  private noticeTimer: number | null = null;
  private constants: Constants | null = null;
  private paintCount = 0;
  private gatewayBusy = false;
  private switchesPending = 0;

  constructor() {
    this.defaultModel.addEventListener("change", () => void this.chooseModel(this.defaultModel.value));
    this.reasoning.addEventListener("change", () => {
      void invoke("model-prefs.setReasoning", { accountId: app.accountId ?? "", level: this.reasoning.value })
        .then(() => document.dispatchEvent(new CustomEvent("tavrine:model-changed")))
        .catch(() => {});
    });
    this.workersAi.addEventListener("change", () => void this.setSource("model-prefs.setWorkersAiOn", this.workersAi.checked));
    this.gatewayOn.addEventListener("change", () => void this.setSource("model-prefs.setGatewayOn", this.gatewayOn.checked));
    this.search.addEventListener("input", () => void this.paintList());
    this.refreshButton.addEventListener("click", () => void this.refreshCatalog());
    const add = (): void => void this.addCustomModel();
    this.customAdd.addEventListener("click", add);
    this.customInput.addEventListener("keydown", (event) => {
      if (event.key === "Enter") add();
    });
    this.element.append(
      el("h3", {}, "Default model"),
      el("div", { class: "setting-row" }, el("span", {}, "Model for new runs"), this.defaultModel),
      el("div", { class: "setting-row" }, el("span", {}, "Reasoning"), this.reasoning),
      el("h3", {}, "Sources"),
      el("label", { class: "setting-row" }, el("span", {}, el("strong", {}, "Workers AI"), el("br"), el("span", { class: "muted" }, "Models in your account's Workers AI quota or plan.")), this.workersAi),
      el("label", { class: "setting-row" }, el("span", {}, el("strong", {}, "AI Gateway"), el("br"), el("span", { class: "muted" }, "Other providers' models, billed to gateway credits or your own keys.")), this.gatewayOn),
      el("div", { class: "catalog-head" }, el("h3", {}, "Show in picker"), this.refreshButton),
      this.search,
      this.status,
      this.list,
      el("div", { class: "custom-model" }, this.customInput, this.customAdd),
      el("h3", {}, "AI Gateway"),
      this.gateway,
    );
  }

  private scope(gateway: string): { accountId: string; gateway: string } {
    return { accountId: app.accountId ?? "", gateway };
  }

  // Opening Settings: paint, read the account's gateways, and refresh the
  // catalog or the gateway read-out when the core asks for it.
  async open(): Promise<void> {
    this.search.value = "";
    await this.paint();
    if (!app.accountId) return;
    void invoke<GatewaySummary>("gateway-setup.refreshAiGateways", { accountId: app.accountId })
      .then((summary) => this.element.isConnected && this.paintGateway(summary))
      .catch(() => {});
    const scope = this.scope(await currentGateway());
    const next = await invoke<{ refresh: string }>("model-prefs.afterSettingsOpen", scope).catch(() => ({ refresh: "none" }));
    await this.follow(next.refresh);
  }

  private async follow(refresh: string): Promise<void> {
    if (refresh === "catalog") await this.refreshCatalog();
    else if (refresh === "readout") await this.refreshReadout();
    else await this.paint();
  }

  paint(): Promise<void> {
    return this.tracked(() => this.repaint());
  }

  private async repaint(): Promise<void> {
    const count = ++this.paintCount;
    const scope = this.scope(await currentGateway());
    try {
      this.constants ??= await invoke<Constants>("models.constants");
      const [prefs, picker] = await Promise.all([invoke<Prefs>("model-prefs.load", scope), invoke<ModelEntry[]>("model-prefs.pickerCatalog", scope)]);
      if (count !== this.paintCount) return;
      this.paintDefaults(prefs, picker);
      if (!this.switchesPending) {
        this.workersAi.checked = prefs.workersAiOn;
        this.gatewayOn.checked = prefs.gatewayOn;
      }
      // A switch, a refresh or a gateway change may have moved the
      // selection; the composer's pill follows.
      document.dispatchEvent(new CustomEvent("tavrine:model-changed"));
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
    await this.paintList();
    if (!this.gatewayBusy) {
      const summary = await invoke<GatewaySummary>("gateway-setup.summary", { accountId: app.accountId ?? "", catalogLoading: this.loading }).catch(() => null);
      if (summary) this.paintGateway(summary);
    }
  }

  private paintDefaults(prefs: Prefs, picker: ModelEntry[]): void {
    const groups = new Map<string, HTMLOptGroupElement>();
    const options: Node[] = [];
    for (const m of picker) {
      const section = GROUP_FALLBACK(m);
      let group = groups.get(section);
      if (!group) {
        group = el("optgroup", { label: section });
        groups.set(section, group);
        options.push(group);
      }
      group.append(el("option", { value: m.id }, m.name || m.id));
    }
    this.defaultModel.replaceChildren(...options);
    this.defaultModel.value = prefs.selectedModel || this.constants?.DEFAULT_MODEL_ID || "";
    const levels = this.constants?.REASONING_LEVELS ?? [];
    this.reasoning.replaceChildren(...levels.map((l) => el("option", { value: l.id, title: l.note }, l.label)));
    this.reasoning.value = levels.some((l) => l.id === prefs.reasoning) ? prefs.reasoning : this.constants?.DEFAULT_REASONING ?? "medium";
  }

  private async paintList(): Promise<void> {
    const scope = this.scope(await currentGateway());
    let list: SettingsList;
    try {
      list = await invoke<SettingsList>("model-prefs.settingsModels", { ...scope, search: this.search.value, loading: this.loading });
    } catch (error) {
      this.list.replaceChildren(el("p", { class: "dashboard-status error" }, errorText(error)));
      return;
    }
    if (!list.groups.length) {
      this.list.replaceChildren(el("p", { class: "muted model-empty" }, list.emptyText));
      return;
    }
    this.list.replaceChildren(
      ...list.groups.map((g) => {
        const all = button(g.allStarred ? "Clear all" : "Select all", "secondary small group-toggle");
        all.addEventListener("click", () => void this.starMany(g.models.map((m) => m.id), !g.allStarred));
        return el(
          "section",
          { class: "model-group", "data-section": g.section },
          el("div", { class: "model-group-head" }, el("h4", {}, g.section), all),
          el("ul", { class: "model-list" }, ...g.models.map((m) => this.row(m))),
        );
      }),
    );
  }

  private row(m: SettingsRow): HTMLElement {
    const star = button(m.starred ? "★" : "☆", `model-star${m.starred ? " on" : ""}`, m.starred ? "Shown in picker — click to remove" : "Show in picker");
    star.setAttribute("aria-pressed", String(m.starred));
    star.addEventListener("click", () => void this.starMany([m.id], !m.starred));
    const line = [m.vendor, m.note, m.billingLabel].filter(Boolean).join(" — ");
    return el(
      "li",
      { class: "model-row", "data-model": m.id },
      el(
        "div",
        { class: "model-text", title: m.title },
        el("div", { class: "model-name" }, m.name || m.id, " ", el("span", { class: `source-tag source-${m.source.toLowerCase()}`, title: m.sourceTitle }, m.source)),
        el("div", { class: "model-line muted" }, line),
      ),
      star,
    );
  }

  private setStatus(text: string, tone: "" | "error" | "notice" = "", signIn = false): void {
    if (this.noticeTimer !== null) window.clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.status.className = `catalog-status ${tone === "error" ? "error" : "muted"}`;
    this.status.replaceChildren(text);
    if (signIn) {
      const again = button("Sign in again", "secondary small catalog-signin");
      again.addEventListener("click", () => void this.signInAgain());
      this.status.append(" ", again);
    }
    if (tone === "notice") {
      this.noticeTimer = window.setTimeout(() => {
        if (this.status.textContent === text) this.status.replaceChildren();
      }, NOTICE_MS);
    }
  }

  private async signInAgain(): Promise<void> {
    this.setStatus("Finish logging in in your browser…");
    try {
      const end = await runOperation<{ signedIn?: boolean; error?: string }>("oauth.startSignIn", {}, "oauth.event");
      if (!end.signedIn) throw new Error(end.error || "Sign-in did not finish.");
      await this.refreshCatalog();
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
  }

  // The tab is marked busy while a catalog read or a repaint is under way,
  // so that what it shows can be read once it has settled.
  private busy = 0;
  private async tracked(work: () => Promise<void>): Promise<void> {
    this.busy++;
    this.element.dataset.busy = "";
    try {
      await work();
    } finally {
      if (--this.busy === 0) delete this.element.dataset.busy;
    }
  }

  refreshCatalog(): Promise<void> {
    return this.tracked(() => this.readCatalog());
  }

  private async readCatalog(): Promise<void> {
    if (!app.accountId) return;
    this.loading = true;
    this.refreshButton.disabled = true;
    this.setStatus("Loading model catalog…");
    await this.paintList();
    try {
      const r = await invoke<CatalogAnswer>("gateway-setup.refreshModelCatalog", { accountId: app.accountId });
      if (r.error) this.setStatus(r.error, "error", r.signInAction === true);
      else if (r.notice) this.setStatus(r.notice, "notice");
      else if (!r.skipped) this.setStatus("");
    } catch (error) {
      this.setStatus(errorText(error), "error");
    } finally {
      this.loading = false;
      this.refreshButton.disabled = false;
    }
    await this.paint();
  }

  private async refreshReadout(): Promise<void> {
    if (!app.accountId) return this.paint();
    const summary = await invoke<GatewaySummary>("gateway-setup.refreshGatewayReadout", { accountId: app.accountId }).catch(() => null);
    await this.paint();
    if (summary) this.paintGateway(summary);
  }

  private async chooseModel(id: string): Promise<void> {
    const scope = this.scope(await currentGateway());
    try {
      await invoke("model-prefs.setDraftModel", { ...scope, id });
      document.dispatchEvent(new CustomEvent("tavrine:model-changed", { detail: { id } }));
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
    await this.paint();
  }

  private async setSource(command: string, on: boolean): Promise<void> {
    // No repaint puts a switch back while its change is on its way to the
    // core: one that began earlier is dropped, one that begins meanwhile
    // leaves the switches alone; the repaint that follows shows the outcome.
    this.paintCount++;
    this.switchesPending++;
    let answer: { refresh: string };
    try {
      const scope = this.scope(await currentGateway());
      answer = await invoke<{ refresh: string }>(command, { ...scope, on }).catch(() => ({ refresh: "none" }));
    } finally {
      this.switchesPending--;
    }
    await this.follow(answer.refresh);
  }

  private async starMany(ids: string[], on: boolean): Promise<void> {
    const scope = this.scope(await currentGateway());
    try {
      await invoke("model-prefs.setModelsEnabled", { ...scope, ids, on });
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
    await this.paint();
  }

  private async addCustomModel(): Promise<void> {
    const input = this.customInput.value.trim();
    if (!input || !app.accountId) return;
    const scope = this.scope(await currentGateway());
    try {
      const entry = await invoke<ModelEntry>("model-prefs.addCustomGatewayModel", { ...scope, input });
      this.customInput.value = "";
      this.setStatus(`Added ${entry.id} to your picker`, "notice");
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
    await this.paint();
  }

  // ---- AI Gateway ----

  private paintGateway(s: GatewaySummary): void {
    const control = this.gatewayControl(s.control);
    const line = el("p", { class: `gateway-line ${s.gatewayLine.startsWith("Selected gateway:") ? "muted" : "error"}` }, s.gatewayLine);
    const listError = s.gatewayListError ? el("p", { class: "gateway-list-error muted" }, s.gatewayListError) : null;
    const facts = el("ul", { class: "gateway-facts" }, ...[s.providerKeys, s.routes, s.routeStatusLabel, s.models].map((t) => el("li", {}, t)));
    const routeButton = button(s.routeButton.label, "secondary small gateway-route");
    routeButton.disabled = s.routeButton.disabled;
    routeButton.addEventListener("click", () => void this.gatewayAction(routeButton, "gateway-setup.previewRecommendedGatewayRoute", "gateway-setup.createRecommendedGatewayRoute", true));
    const settingsButton = button(s.settingsButton.label, "secondary small gateway-settings");
    settingsButton.disabled = s.settingsButton.disabled;
    settingsButton.addEventListener("click", () => void this.gatewayAction(settingsButton, "gateway-setup.previewRecommendedGatewaySettings", "gateway-setup.applyRecommendedGatewaySettings", false));
    const aliases = s.aliasRows.map((row) => {
      let value: HTMLElement;
      if (row.kind === "select") {
        const select = el("select", { class: "alias-select", "aria-label": row.label, "data-provider": row.provider }, ...(row.options ?? []).map((o) => el("option", { value: o.value }, o.label)));
        select.value = row.value;
        select.addEventListener("change", () => {
          void invoke<GatewaySummary>("gateway-setup.setGatewayAlias", { accountId: app.accountId ?? "", provider: row.provider, alias: select.value })
            .then((summary) => this.paintGateway(summary))
            .catch((error) => this.setStatus(errorText(error), "error"));
        });
        value = select;
      } else {
        value = el("code", { class: "alias-value" }, row.value);
      }
      return el("div", { class: "setting-row alias-row" }, el("span", {}, row.label), value);
    });
    const health = el(
      "ul",
      { class: "gateway-health" },
      ...s.health.map((h) => el("li", { class: `health-row ${h.good ? "good" : h.value === "Unknown" ? "off" : "warning"}` }, el("span", { class: "health-label" }, h.label), el("span", { class: "health-value" }, h.value))),
    );
    const links = el(
      "div",
      { class: "gateway-links" },
      ...LINKS.filter(([key]) => s.links[key]).map(([key, label]) => {
        const link = el("a", { href: "#", class: "gateway-link", "data-link": key }, label);
        link.addEventListener("click", (event) => {
          event.preventDefault();
          invoke("shell.openUrl", { url: s.links[key] }).catch(() => {});
        });
        return link;
      }),
    );
    this.gateway.replaceChildren(
      el("div", { class: "setting-row gateway-choice" }, el("span", {}, "Gateway"), control),
      listError ?? "",
      line,
      facts,
      el("div", { class: "gateway-actions" }, routeButton, settingsButton),
      ...aliases,
      health,
      links,
    );
  }

  private gatewayControl(c: Control): HTMLElement {
    const text = (value: string, placeholder: string): HTMLInputElement => {
      const input = el("input", { class: "gateway-input", placeholder, "aria-label": "Gateway id", spellcheck: "false", autocomplete: "off" });
      input.value = value;
      let committed = value;
      const commit = (): void => {
        if (input.value.trim() === committed.trim()) return;
        committed = input.value;
        void this.changeGateway(input.value);
      };
      input.addEventListener("change", commit);
      input.addEventListener("blur", commit);
      input.addEventListener("keydown", (event) => {
        if (event.key === "Enter") commit();
      });
      return input;
    };
    if (c.kind === "text") return text(c.value, c.placeholder);
    const CUSTOM = "\u0000custom";
    const select = el("select", { class: "gateway-select", "aria-label": "Gateway" }, ...c.options.map((id) => el("option", { value: id }, id)), el("option", { value: CUSTOM }, c.customLabel));
    select.value = c.value;
    select.addEventListener("change", () => {
      if (select.value !== CUSTOM) return void this.changeGateway(select.value);
      const input = text("", "default");
      select.replaceWith(input);
      input.focus();
    });
    return select;
  }

  private async changeGateway(value: string): Promise<void> {
    try {
      const r = await invoke<{ changed: boolean; refresh: string; summary: GatewaySummary }>("gateway-setup.handleGatewayChanged", { accountId: app.accountId ?? "", value });
      this.paintGateway(r.summary);
      await this.follow(r.refresh);
    } catch (error) {
      this.setStatus(errorText(error), "error");
    }
  }

  private async gatewayAction(control: HTMLButtonElement, previewCommand: string, applyCommand: string, route: boolean): Promise<void> {
    const accountId = app.accountId ?? "";
    try {
      if (route && (await hasActiveRun())) {
        await showModal({ title: "Stop the current run before changing models.", confirmText: "OK", cancelText: "Close" });
        return;
      }
      const preview = await invoke<{ refused?: string; dialog?: { title: string; message: string } | null; confirm?: Confirmation | null }>(previewCommand, { accountId });
      if (preview.refused) return void (await showModal({ title: preview.refused, confirmText: "OK", cancelText: "Close" }));
      if (preview.dialog) return void (await showModal({ title: preview.dialog.title, message: preview.dialog.message, confirmText: "OK", cancelText: "Close" }));
      if (preview.confirm) {
        const c = preview.confirm;
        if (!(await showModal({ title: c.title, message: c.message, confirmText: c.confirmLabel, cancelText: c.cancelLabel }))) return;
      }
      this.gatewayBusy = true;
      control.disabled = true;
      control.textContent = route ? (control.textContent === "Update route" ? "Updating…" : "Creating…") : "Applying…";
      const done = await invoke<{ notice?: string; error?: string; summary?: GatewaySummary }>(applyCommand, { accountId, confirmed: true });
      if (done.error) this.setStatus(done.error, "error");
      else if (done.notice) this.setStatus(done.notice, "notice");
    } catch (error) {
      this.setStatus(errorText(error), "error");
    } finally {
      this.gatewayBusy = false;
    }
    await this.paint();
  }
}

// The composer's choice: the selected model as a run takes it (migrated
// with the gateway switch as unified billing, so a paid-only model falls
// back to the default while the gateway is off) and the reasoning level.
// The composer's pill shows the same.
export async function selectedModelChoice(scope: { accountId: string; gateway: string }): Promise<{ model: string; reasoning: string }> {
  const prefs = await invoke<Prefs>("model-prefs.load", scope);
  const model = await invoke<string>("models.migrateSelectedModelId", { id: prefs.selectedModel, unifiedBilling: prefs.gatewayOn });
  return { model, reasoning: prefs.reasoning };
}

// What a run carries of the model preferences: the composer's model and
// reasoning level and, once an account is known, the gateway with the key
// aliases that differ from each provider's default. Without an account the
// choice is the one kept for no account (the built-in models).
export async function runModelChoice(): Promise<Record<string, unknown>> {
  try {
    const scope = { accountId: app.accountId ?? "", gateway: await currentGateway() };
    const choice: Record<string, unknown> = { ...(await selectedModelChoice(scope)) };
    if (!choice.model) delete choice.model;
    if (!app.accountId) return choice;
    const gateway = await invoke<{ gatewayId: string; gatewayProviderAliases: Record<string, string> }>("gateway-setup.runGateway", { accountId: app.accountId });
    return { ...choice, gatewayId: gateway.gatewayId, gatewayProviderAliases: gateway.gatewayProviderAliases };
  } catch {
    return {};
  }
}
