// Small building blocks the setup view and the settings share: element
// builders, the app's own dialog, copying, and the core's long operations
// (started by one command, followed through their events).
import { bridge } from "../bridge";

export const { invoke, listen } = bridge();

type Child = Node | string | null | undefined | false;

// An element with a class (and optional attributes) holding `children`; text
// only ever becomes text nodes.
export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: { class?: string; [name: string]: string | undefined } = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (value === undefined) continue;
    if (name === "class") made.className = value;
    else made.setAttribute(name, value);
  }
  for (const child of children) if (child) made.append(child);
  return made;
}

export function button(label: string, className = "", title = ""): HTMLButtonElement {
  const made = el("button", { class: className, type: "button" }, label);
  if (title) made.title = title;
  return made;
}

export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// The page keeps its own choices (theme, account name, connection flags) in
// its storage; a storage that refuses is not an error worth showing.
export const pageStorage = {
  get(key: string): string | null {
    try {
      return window.localStorage.getItem(key);
    } catch {
      return null;
    }
  },
  set(key: string, value: string): void {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // Kept in memory only.
    }
  },
  remove(key: string): void {
    try {
      window.localStorage.removeItem(key);
    } catch {
      // Nothing to remove.
    }
  },
};

interface OperationEvent<P> {
  id: string;
  seq: number;
  kind: string;
  payload: P;
}

// Starts an operation with `command` and answers the payload of its `end`
// event; `onEvent` sees every other event in order. Events that arrive before
// the command answers with the id wait for it.
export async function runOperation<P = Record<string, unknown>>(
  command: string,
  args: object,
  eventName: string,
  onEvent: (kind: string, payload: P) => void = () => {},
): Promise<P> {
  const early: OperationEvent<P>[] = [];
  let id: string | null = null;
  let finish: (payload: P) => void = () => {};
  const ended = new Promise<P>((resolve) => (finish = resolve));
  const deliver = (event: OperationEvent<P>): void => {
    if (event.kind === "end") finish(event.payload);
    else onEvent(event.kind, event.payload);
  };
  const unlisten = listen<OperationEvent<P>>(eventName, (event) => {
    if (id === null) early.push(event);
    else if (event.id === id) deliver(event);
  });
  try {
    ({ id } = await invoke<{ id: string }>(command, args));
    for (const event of early.splice(0)) if (event.id === id) deliver(event);
    return await ended;
  } finally {
    unlisten();
  }
}

export interface ModalOptions {
  title: string;
  message?: string;
  confirmText?: string;
  cancelText?: string;
  danger?: boolean;
  input?: "text" | "password";
  defaultValue?: string;
}

// The app's dialog: with a field it answers the trimmed text (null when
// cancelled or empty), without one true or false. Escape, the backdrop and
// the cancel button cancel; Enter in the field and the confirm button
// confirm.
export function showModal(options: ModalOptions & { input: "text" | "password" }): Promise<string | null>;
export function showModal(options: ModalOptions): Promise<boolean>;
export function showModal(options: ModalOptions): Promise<string | null | boolean> {
  const { title, message = "", confirmText = "OK", cancelText = "Cancel", danger = false, input, defaultValue = "" } = options;
  return new Promise((resolve) => {
    const field = input ? el("input", { class: "modal-input", type: input, autocomplete: "off", spellcheck: "false" }) : null;
    if (field) field.value = defaultValue;
    const cancel = button(cancelText, "secondary modal-cancel");
    const confirm = button(confirmText, danger ? "danger modal-confirm" : "modal-confirm");
    const dialog = el(
      "div",
      { class: "modal", role: "dialog", "aria-modal": "true", "aria-label": title },
      el("h2", { class: "modal-title" }, title),
      message ? el("p", { class: "modal-message" }, message) : null,
      field,
      el("div", { class: "modal-actions" }, cancel, confirm),
    );
    const backdrop = el("div", { class: "modal-backdrop" }, dialog);
    const previous = document.activeElement as HTMLElement | null;
    const close = (confirmed: boolean): void => {
      backdrop.remove();
      document.removeEventListener("keydown", onKey, true);
      previous?.focus?.();
      if (!field) return resolve(confirmed);
      const answer = field.value.trim();
      resolve(confirmed && answer ? answer : null);
    };
    const onKey = (event: KeyboardEvent): void => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(false);
      } else if (event.key === "Enter" && field && event.target === field) {
        event.preventDefault();
        close(true);
      }
    };
    backdrop.addEventListener("mousedown", (event) => {
      if (event.target === backdrop) close(false);
    });
    cancel.addEventListener("click", () => close(false));
    confirm.addEventListener("click", () => close(true));
    document.addEventListener("keydown", onKey, true);
    document.body.append(backdrop);
    if (field) {
      field.focus();
      field.select();
    } else {
      confirm.focus();
    }
  });
}

// Through the shell's clipboard, else the copy command on a hidden,
// read-only text area.
export async function copyToClipboard(text: string): Promise<boolean> {
  try {
    await invoke("shell.clipboardWriteText", { text });
    return true;
  } catch {
    const area = el("textarea", { class: "offscreen", readonly: "" });
    area.value = text;
    document.body.append(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch {
      copied = false;
    }
    area.remove();
    return copied;
  }
}

// Shows what a copy did on its button for 1.5 seconds; icon-only buttons
// show ✓ or ✕.
export async function flashCopied(target: HTMLButtonElement, text: string): Promise<void> {
  const iconOnly = target.dataset.icon === "true";
  const label = target.dataset.label ?? target.textContent ?? "";
  target.dataset.label = label;
  let shown: string;
  let failed = false;
  if (!text) {
    shown = iconOnly ? "✕" : "Nothing to copy";
    failed = true;
  } else if (await copyToClipboard(text)) {
    shown = iconOnly ? "✓" : "Copied";
  } else {
    shown = iconOnly ? "✕" : "Copy failed";
    failed = true;
  }
  target.textContent = shown;
  target.classList.toggle("copy-failed", failed);
  window.setTimeout(() => {
    target.textContent = label;
    target.classList.remove("copy-failed");
  }, 1500);
}

export function focusWindow(): void {
  invoke("shell.setFocus").catch(() => {});
}

// The runner's address as shown: without the scheme.
export function withoutScheme(url: string): string {
  return url.replace(/^https?:\/\//i, "");
}
