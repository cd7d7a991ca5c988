// The composer's model pill and the menu it toggles: a search over the
// picker's models, the reasoning levels, and the models grouped by section
// with their source tags. The core keeps the selection and the level; the
// pill shows what the next run takes (see runModelChoice).
import { app, currentGateway } from "./setup/state";
import { el, invoke } from "./setup/ui";
import { selectedModelChoice } from "./settings/models-tab";

export interface PickerModel {
  id: string;
  name?: string;
  vendor?: string;
  note?: string;
  section?: string;
  gateway?: boolean;
}
interface Level {
  id: string;
  label: string;
  note: string;
}
interface Constants {
  REASONING_LEVELS: Level[];
  DEFAULT_REASONING: string;
}

export const SOURCE_TITLES: Record<string, string> = {
  Gateway: "Runs through AI Gateway — needs credits or your own API keys",
  Credits: "Requires a Workers Paid plan or AI Gateway credits (unified billing)",
  Included: "Uses included Workers AI quota; account and plan limits still apply",
};
const SHORTCUT = "Ctrl+M";
const MARGIN = 8;
const MAX_WIDTH = 420;

export function sectionOf(m: PickerModel): string {
  return m.section || (m.gateway ? "AI Gateway" : "Workers AI");
}

// The models whose name, vendor, note, id or section contains the query,
// ignoring case; an empty query keeps them all.
export function filterPickerModels<T extends PickerModel>(models: T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return models;
  return models.filter((m) => [m.name, m.vendor, m.note, m.id, sectionOf(m)].some((field) => (field ?? "").toLowerCase().includes(q)));
}

// Groups by section in the order the sections first appear.
export function groupPickerModels<T extends PickerModel>(models: T[]): { section: string; models: T[] }[] {
  const groups = new Map<string, T[]>();
  for (const m of models) {
    const section = sectionOf(m);
    const list = groups.get(section);
    if (list) list.push(m);
    else groups.set(section, [m]);
  }
  return [...groups].map(([section, list]) => ({ section, models: list }));
}

// Above the pill, from its left edge, at most 420 pixels wide and kept 8
// pixels inside the viewport on both sides; the bottom edge 8 pixels above
// the pill. Answers CSS left, width and bottom (from the viewport's
// bottom), and the height left above the pill.
export function menuPlacement(pill: { left: number; top: number }, viewport: { width: number; height: number }): { left: number; width: number; bottom: number; maxHeight: number } {
  const width = Math.max(0, Math.min(MAX_WIDTH, viewport.width - 2 * MARGIN));
  const left = Math.max(MARGIN, Math.min(pill.left, viewport.width - MARGIN - width));
  const bottom = viewport.height - pill.top + MARGIN;
  return { left, width, bottom, maxHeight: Math.max(0, pill.top - 2 * MARGIN) };
}

interface Row extends PickerModel {
  source: string;
}

export class ModelMenu {
  private readonly name = el("span", { class: "model-pill-name" });
  private readonly level = el("span", { class: "model-pill-reasoning" });
  private menu: HTMLElement | null = null;
  private search: HTMLInputElement | null = null;
  private rows: Row[] = [];
  private levels: Level[] = [];
  private defaultLevel = "medium";
  private selected = "";
  private reasoning = "";
  private painting = 0;
  private opening = 0;
  private readonly started: Promise<void>;

  constructor(private readonly pill: HTMLButtonElement) {
    pill.title = `Choose model & reasoning  (${SHORTCUT})`;
    pill.setAttribute("aria-haspopup", "dialog");
    pill.setAttribute("aria-expanded", "false");
    pill.replaceChildren(this.name, this.level);
    pill.addEventListener("click", () => this.toggle());
    document.addEventListener("tavrine:toggle-model-menu", () => this.toggle());
    document.addEventListener("tavrine:close-model-menu", () => this.close());
    document.addEventListener("tavrine:model-changed", () => void this.refresh());
    // Before the account is known the stored selection is kept even when
    // only gateway credits could pay for it.
    this.started = invoke("model-prefs.migrateStoredSelection")
      .catch(() => {})
      .then(() => this.refresh());
  }

  isOpen(): boolean {
    return this.menu !== null;
  }

  toggle(): void {
    if (this.menu || this.opening) this.close();
    else void this.open();
  }

  // Reads the selection, the level and the picker's models again, and
  // paints the pill (and the open menu).
  async refresh(): Promise<void> {
    const count = ++this.painting;
    try {
      const scope = { accountId: app.accountId ?? "", gateway: await currentGateway() };
      if (!this.levels.length) {
        const constants = await invoke<Constants>("models.constants");
        this.levels = constants.REASONING_LEVELS;
        this.defaultLevel = constants.DEFAULT_REASONING;
      }
      const [choice, picker] = await Promise.all([selectedModelChoice(scope), invoke<PickerModel[]>("model-prefs.pickerCatalog", scope)]);
      const sources = await Promise.all(picker.map((m) => invoke<string>("models.modelSourceLabel", { model: m.id }).catch(() => "")));
      let entry = picker.find((m) => m.id === choice.model);
      entry ??= await invoke<PickerModel>("models.findModel", { id: choice.model, extraModels: picker }).catch(() => ({ id: choice.model }));
      if (count !== this.painting) return;
      this.rows = picker.map((m, i) => ({ ...m, source: sources[i] }));
      this.selected = choice.model;
      this.reasoning = choice.reasoning;
      this.name.textContent = entry.name || entry.id;
      const label = this.levelLabel(choice.reasoning);
      this.level.textContent = label;
      this.level.title = `Reasoning: ${label}`;
      if (this.menu) this.paintMenu();
    } catch (error) {
      console.error(error);
    }
  }

  private levelLabel(id: string): string {
    const level = this.levels.find((l) => l.id === id) ?? this.levels.find((l) => l.id === this.defaultLevel);
    return level?.label ?? "Medium";
  }

  async open(): Promise<void> {
    const opening = ++this.opening;
    await this.started;
    await this.refresh();
    if (opening !== this.opening) return;
    this.opening = 0;
    const search = el("input", { type: "search", class: "model-menu-search", placeholder: "Search models", "aria-label": "Search models", spellcheck: "false", autocomplete: "off" });
    search.addEventListener("input", () => this.paintMenu());
    search.addEventListener("keydown", (event) => {
      if (event.key !== "Enter") return;
      const first = this.menu?.querySelector<HTMLButtonElement>(".model-menu-row");
      if (first) void this.chooseModel(first.dataset.model ?? "");
    });
    this.search = search;
    this.menu = el("div", { class: "model-menu", role: "dialog", "aria-label": "Choose model & reasoning" });
    document.body.append(this.menu);
    this.paintMenu();
    this.place();
    this.pill.setAttribute("aria-expanded", "true");
    document.addEventListener("mousedown", this.onOutside, true);
    document.addEventListener("keydown", this.onKey, true);
    window.addEventListener("resize", this.place);
    search.focus();
  }

  close(): void {
    this.opening = 0;
    if (!this.menu) return;
    const hadFocus = this.menu.contains(document.activeElement);
    this.menu.remove();
    this.menu = null;
    this.search = null;
    this.pill.setAttribute("aria-expanded", "false");
    document.removeEventListener("mousedown", this.onOutside, true);
    document.removeEventListener("keydown", this.onKey, true);
    window.removeEventListener("resize", this.place);
    if (hadFocus) this.pill.focus();
  }

  private readonly onOutside = (event: MouseEvent): void => {
    const target = event.target as Node;
    if (this.menu?.contains(target) || this.pill.contains(target)) return;
    this.close();
  };

  private readonly onKey = (event: KeyboardEvent): void => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    this.close();
  };

  private readonly place = (): void => {
    if (!this.menu) return;
    const box = this.pill.getBoundingClientRect();
    const at = menuPlacement(box, { width: document.documentElement.clientWidth, height: document.documentElement.clientHeight });
    Object.assign(this.menu.style, { left: `${at.left}px`, width: `${at.width}px`, bottom: `${at.bottom}px`, maxHeight: `${at.maxHeight}px` });
  };

  private settingsLink(className: string): HTMLAnchorElement {
    const link = el("a", { href: "#", class: className }, "Settings → Models");
    link.addEventListener("click", (event) => {
      event.preventDefault();
      this.close();
      document.dispatchEvent(new CustomEvent("tavrine:open-settings", { detail: { section: "models" } }));
    });
    return link;
  }

  private paintMenu(): void {
    if (!this.menu || !this.search) return;
    const query = this.search.value;
    const levels = el(
      "div",
      { class: "model-menu-levels", role: "group", "aria-label": "Reasoning" },
      ...this.levels.map((l) => {
        const b = el("button", { type: "button", class: "model-menu-level", title: l.note, "data-level": l.id }, l.label);
        b.setAttribute("aria-pressed", String(l.id === this.reasoning || (!this.levels.some((x) => x.id === this.reasoning) && l.id === this.defaultLevel)));
        b.addEventListener("click", () => void this.chooseReasoning(l.id));
        return b;
      }),
    );
    const shown = filterPickerModels(this.rows, query);
    const list = el("div", { class: "model-menu-list" });
    if (!shown.length) {
      list.append(el("p", { class: "model-menu-empty muted" }, query.trim() ? "No picker models match." : "No models in your picker yet.", " ", this.settingsLink("model-menu-empty-link")));
    }
    for (const group of groupPickerModels(shown)) {
      list.append(
        el(
          "section",
          { class: "model-menu-group", "data-section": group.section },
          el("h4", { class: "model-menu-section" }, group.section),
          ...group.models.map((m) => this.row(m)),
        ),
      );
    }
    const footer = el("div", { class: "model-menu-foot" }, this.settingsLink("model-menu-settings"));
    footer.hidden = !shown.length;
    const focused = document.activeElement === this.search;
    const start = this.search.selectionStart;
    const end = this.search.selectionEnd;
    this.menu.replaceChildren(
      this.search,
      el("h4", { class: "model-menu-heading" }, "Reasoning"),
      levels,
      el("h4", { class: "model-menu-heading" }, "Model"),
      list,
      footer,
    );
    if (focused) {
      this.search.focus();
      this.search.setSelectionRange(start, end);
    }
  }

  private row(m: Row): HTMLButtonElement {
    const chosen = m.id === this.selected;
    const row = el(
      "button",
      { type: "button", class: `model-menu-row${chosen ? " selected" : ""}`, "data-model": m.id, title: m.id },
      el(
        "span",
        { class: "model-menu-text" },
        el(
          "span",
          { class: "model-menu-name" },
          m.name || m.id,
          m.source ? el("span", { class: `source-tag source-${m.source.toLowerCase()}`, title: SOURCE_TITLES[m.source] ?? "" }, m.source) : null,
        ),
        el("span", { class: "model-menu-line muted" }, [m.vendor, m.note].filter(Boolean).join(" — ")),
      ),
      el("span", { class: "model-menu-check", "aria-hidden": "true" }, chosen ? "✓" : ""),
    );
    row.setAttribute("aria-pressed", String(chosen));
    row.addEventListener("click", () => void this.chooseModel(m.id));
    return row;
  }

  private async chooseModel(id: string): Promise<void> {
    if (!id) return;
    try {
      const scope = { accountId: app.accountId ?? "", gateway: await currentGateway() };
      await invoke("model-prefs.setDraftModel", { ...scope, id });
    } catch (error) {
      console.error(error);
    }
    this.close();
    await this.refresh();
  }

  private async chooseReasoning(level: string): Promise<void> {
    try {
      await invoke("model-prefs.setReasoning", { level });
    } catch (error) {
      console.error(error);
    }
    await this.refresh();
  }
}
