// The pop-up menus of the rail (one open at a time) and the element helper
// of the workspace's modules. The app's dialog and copying live in
// setup/ui.ts.
import { button } from "./setup/ui";

export { button, copyToClipboard, showModal } from "./setup/ui";

export function make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text) made.textContent = text;
  return made;
}

// The app's dialog (setup/ui.ts showModal) is open.
export function modalOpen(): boolean {
  return document.querySelector(".modal-backdrop") !== null;
}

export interface MenuItem {
  label: string;
  title?: string;
  danger?: boolean;
  disabled?: boolean;
  run: () => void | Promise<void>;
}

let openMenu: { element: HTMLElement; owner: HTMLElement } | null = null;

export function closeMenu(): boolean {
  if (!openMenu) return false;
  openMenu.element.remove();
  openMenu.owner.setAttribute("aria-expanded", "false");
  const owner = openMenu.owner;
  openMenu = null;
  if (owner.isConnected) owner.focus();
  return true;
}

export function menuOpen(): boolean {
  return openMenu !== null;
}

// Opens a menu under `owner` (closing any other); arrow keys move between
// its items, Escape closes it.
export function openMenuFor(owner: HTMLElement, items: MenuItem[], label: string): HTMLElement {
  closeMenu();
  const menu = make("div", "menu");
  menu.setAttribute("role", "menu");
  menu.setAttribute("aria-label", label);
  for (const item of items) {
    const entry = button(item.label, `menu-item${item.danger ? " danger-text" : ""}`, item.title ?? "");
    entry.setAttribute("role", "menuitem");
    entry.disabled = Boolean(item.disabled);
    entry.addEventListener("click", (event) => {
      event.stopPropagation();
      closeMenu();
      void item.run();
    });
    menu.append(entry);
  }
  menu.addEventListener("keydown", (event) => {
    const entries = [...menu.querySelectorAll<HTMLButtonElement>(".menu-item:not(:disabled)")];
    const at = entries.indexOf(document.activeElement as HTMLButtonElement);
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : entries.length - 1;
      entries[(at + step) % entries.length]?.focus();
    } else if (event.key === "Escape" || event.key === "Tab") {
      event.preventDefault();
      event.stopPropagation();
      closeMenu();
    }
  });
  owner.after(menu);
  owner.setAttribute("aria-expanded", "true");
  openMenu = { element: menu, owner };
  menu.querySelector<HTMLButtonElement>(".menu-item:not(:disabled)")?.focus();
  return menu;
}

// A click outside any menu and its owner closes the open menu.
document.addEventListener("mousedown", (event) => {
  if (!openMenu) return;
  const target = event.target as Node;
  if (openMenu.element.contains(target) || openMenu.owner.contains(target)) return;
  closeMenu();
});
