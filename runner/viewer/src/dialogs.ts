// The themed modal that stands in for the browser's prompt and confirm, and
// the toasts at the bottom of the page.
import { $, h } from "./dom";

const TOAST_MS = 3500;

export function toast(message: string, kind: "error" | "info" = "error"): void {
  const t = h("div", { class: `toast ${kind}`, role: "status" }, message);
  $("toasts").append(t);
  setTimeout(() => t.remove(), TOAST_MS);
}

interface DialogOptions {
  title: string;
  message?: string;
  input?: string; // a text prompt's initial value
  confirmLabel?: string;
  danger?: boolean;
}

// Resolves with the entered text (prompt), true (confirm), or null when
// cancelled: Escape, the Cancel button or a click on the backdrop.
function open(options: DialogOptions): Promise<string | true | null> {
  return new Promise((resolve) => {
    const field = options.input !== undefined ? h("input", { type: "text", class: "dialog-input" }) : null;
    if (field) field.value = options.input ?? "";
    const ok = h("button", { type: "submit", class: options.danger ? "danger" : "primary" }, options.confirmLabel ?? "OK");
    const cancel = h("button", { type: "button" }, "Cancel");
    const form = h(
      "form",
      { class: "dialog", role: "dialog", "aria-modal": "true", "aria-label": options.title },
      h("h2", null, options.title),
      options.message ? h("p", null, options.message) : null,
      field,
      h("div", { class: "dialog-buttons" }, cancel, ok),
    );
    const backdrop = h("div", { class: "backdrop" }, form);
    const previous = document.activeElement as HTMLElement | null;
    const finish = (value: string | true | null): void => {
      document.removeEventListener("keydown", onKey, true);
      backdrop.remove();
      previous?.focus?.();
      resolve(value);
    };
    const onKey = (ev: KeyboardEvent): void => {
      if (ev.key === "Escape") {
        ev.preventDefault();
        finish(null);
      }
    };
    form.addEventListener("submit", (ev) => {
      ev.preventDefault();
      finish(field ? field.value : true);
    });
    cancel.addEventListener("click", () => finish(null));
    backdrop.addEventListener("mousedown", (ev) => {
      if (ev.target === backdrop) finish(null);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.append(backdrop);
    (field ?? ok).focus();
    field?.select();
  });
}

export async function promptText(title: string, initial: string, confirmLabel = "Save"): Promise<string | null> {
  const value = await open({ title, input: initial, confirmLabel });
  return typeof value === "string" ? value : null;
}

export async function confirmAction(title: string, message: string, confirmLabel: string, danger = false): Promise<boolean> {
  return (await open({ title, message, confirmLabel, danger })) === true;
}
