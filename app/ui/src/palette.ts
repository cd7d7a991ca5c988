// The command palette: an overlay with a search field over every action and
// every chat, grouped into sections in order of first appearance, driven by
// the keyboard (arrows with wrap-around, Enter, Escape) or the pointer.
import { make } from "./menus";

export interface PaletteItem {
  id: string;
  title: string;
  hint?: string;
  section: string;
  keywords?: string;
  run: () => void | Promise<void>;
}

// Every whitespace-separated token of the query occurs, case-insensitively,
// in the item's title, keywords or section; an empty query matches all.
export function filterPaletteItems(items: PaletteItem[], query: string): PaletteItem[] {
  const tokens = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (tokens.length === 0) return items;
  return items.filter((item) => {
    const haystack = `${item.title}\n${item.keywords ?? ""}\n${item.section}`.toLowerCase();
    return tokens.every((token) => haystack.includes(token));
  });
}

export interface CommandPalette {
  open(): void;
  close(): void;
  isOpen(): boolean;
  toggle(): void;
}

export function createCommandPalette({ getItems }: { getItems: () => PaletteItem[] | Promise<PaletteItem[]> }): CommandPalette {
  let overlay: HTMLElement | null = null;
  let items: PaletteItem[] = [];
  let shown: PaletteItem[] = [];
  let loaded = false;
  let selected = 0;
  let opening = 0;
  let returnFocus: HTMLElement | null = null;

  const close = (): void => {
    opening++;
    if (!overlay) return;
    overlay.remove();
    overlay = null;
    if (returnFocus?.isConnected) returnFocus.focus();
    returnFocus = null;
  };

  const runItem = (item: PaletteItem | undefined): void => {
    if (!item) return;
    close();
    void Promise.resolve()
      .then(() => item.run())
      .catch((error) => console.error(error));
  };

  const paint = (list: HTMLElement, input: HTMLInputElement): void => {
    shown = filterPaletteItems(items, input.value);
    if (selected >= shown.length) selected = 0;
    list.replaceChildren();
    if (!loaded) return;
    if (shown.length === 0) {
      const empty = make("div", "palette-empty");
      empty.append(make("strong", "", "No results found"), make("span", "", "Adjust your search to try again"));
      list.append(empty);
      input.removeAttribute("aria-activedescendant");
      return;
    }
    const sections: string[] = [];
    for (const item of shown) if (!sections.includes(item.section)) sections.push(item.section);
    for (const section of sections) {
      const group = make("div", "palette-section");
      group.setAttribute("role", "group");
      group.setAttribute("aria-label", section);
      group.append(make("div", "palette-section-title", section));
      for (const item of shown.filter((i) => i.section === section)) {
        const index = shown.indexOf(item);
        const row = make("div", "palette-item");
        row.id = `palette-item-${index}`;
        row.setAttribute("role", "option");
        row.setAttribute("aria-selected", String(index === selected));
        row.append(make("span", "palette-title", item.title));
        if (item.hint) row.append(make("span", "palette-hint", item.hint));
        row.addEventListener("mousemove", () => {
          if (selected === index) return;
          selected = index;
          mark(list, input);
        });
        row.addEventListener("click", () => runItem(item));
        group.append(row);
      }
      list.append(group);
    }
    mark(list, input);
  };

  const mark = (list: HTMLElement, input: HTMLInputElement): void => {
    for (const row of list.querySelectorAll<HTMLElement>(".palette-item")) {
      const on = row.id === `palette-item-${selected}`;
      row.setAttribute("aria-selected", String(on));
      if (on) {
        input.setAttribute("aria-activedescendant", row.id);
        row.scrollIntoView({ block: "nearest" });
      }
    }
  };

  const open = (): void => {
    if (overlay) return;
    const ticket = ++opening;
    returnFocus = document.activeElement as HTMLElement | null;
    overlay = make("div", "palette-backdrop");
    const box = make("div", "palette");
    box.setAttribute("role", "dialog");
    box.setAttribute("aria-label", "Command palette");
    const input = make("input", "palette-input");
    input.type = "text";
    input.placeholder = "Search actions and chats…";
    input.setAttribute("role", "combobox");
    input.setAttribute("aria-expanded", "true");
    input.setAttribute("aria-controls", "palette-list");
    input.autocomplete = "off";
    const list = make("div", "palette-list");
    list.id = "palette-list";
    list.setAttribute("role", "listbox");
    const foot = make("div", "palette-foot");
    for (const [key, label] of [
      ["↑↓", "Navigate"],
      ["⏎", "Select"],
      ["Esc", "Close"],
    ]) {
      const hint = make("span", "palette-key-hint");
      hint.append(make("kbd", "", key), document.createTextNode(` ${label}`));
      foot.append(hint);
    }
    box.append(input, list, foot);
    overlay.append(box);
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay) close();
    });
    input.addEventListener("input", () => {
      selected = 0;
      paint(list, input);
    });
    input.addEventListener("keydown", (event) => {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        if (shown.length === 0) return;
        selected = (selected + (event.key === "ArrowDown" ? 1 : shown.length - 1)) % shown.length;
        mark(list, input);
      } else if (event.key === "Enter") {
        event.preventDefault();
        runItem(shown[selected]);
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close();
      } else if (event.key === "Tab") {
        event.preventDefault();
      }
    });
    document.body.append(overlay);
    input.focus();
    items = [];
    loaded = false;
    selected = 0;
    paint(list, input);
    // Items are fetched fresh on every opening.
    void Promise.resolve(getItems()).then(
      (fresh) => {
        if (ticket !== opening || !overlay) return;
        items = fresh;
        loaded = true;
        paint(list, input);
      },
      (error) => console.error(error),
    );
  };

  return {
    open,
    close,
    isOpen: () => overlay !== null,
    toggle: () => (overlay ? close() : open()),
  };
}

