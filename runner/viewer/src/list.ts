// The session list: grouped by project, refreshed by the registry's socket
// (or every 8 s while that socket is down).
import { api, errorText } from "./api";
import { confirmAction, promptText, toast } from "./dialogs";
import { $, h, statusLabel } from "./dom";
import { openPushSocket, type PushSocket } from "./socket";
import { closeSession, openSession } from "./session";
import { page, type Json } from "./state";

const COLLAPSED_KEY = "tavrine_groups_collapsed";
const REFRESH_DEBOUNCE_MS = 250;
const DOWN_POLL_MS = 8000;

let sessions: Json[] = [];
let refreshTimer: ReturnType<typeof setTimeout> | undefined;
let downPoll: ReturnType<typeof setInterval> | undefined;
let socket: PushSocket | null = null;

function collapsedGroups(): Set<string> {
  try {
    const v = JSON.parse(localStorage.getItem(COLLAPSED_KEY) ?? "[]");
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

function toggleGroup(name: string): void {
  const set = collapsedGroups();
  if (set.has(name)) set.delete(name);
  else set.add(name);
  localStorage.setItem(COLLAPSED_KEY, JSON.stringify([...set]));
  render();
}

export const groupName = (s: Json): string =>
  s.mode === "workspace" ? String(s.workspaceName || "Workspace") : String(s.repo || "Sessions");

// Groups in order of their newest activity; sessions keep the server's order.
export function groupSessions(list: Json[]): { name: string; sessions: Json[] }[] {
  const groups = new Map<string, { name: string; sessions: Json[]; newest: number }>();
  for (const s of list) {
    const name = groupName(s);
    let g = groups.get(name);
    if (!g) groups.set(name, (g = { name, sessions: [], newest: 0 }));
    g.sessions.push(s);
    g.newest = Math.max(g.newest, Number(s.updatedAt || s.createdAt) || 0);
  }
  return [...groups.values()].sort((a, b) => b.newest - a.newest);
}

export async function loadList(): Promise<void> {
  try {
    const r = await api<Json>("/sessions");
    sessions = Array.isArray(r.sessions) ? r.sessions : [];
    render();
  } catch (err) {
    if (!sessions.length) $("session-list").replaceChildren(h("p", { class: "error" }, errorText(err)));
  }
}

export function startListSocket(): void {
  socket?.close();
  socket = openPushSocket(
    () => "/api/sessions/ws",
    (event) => {
      if (event.type !== "sessions_changed" || refreshTimer) return;
      refreshTimer = setTimeout(() => {
        refreshTimer = undefined;
        void loadList();
      }, REFRESH_DEBOUNCE_MS);
    },
    (state) => {
      $("list-conn").className = `conn ${state}`;
      $("list-conn").title = state === "up" ? "Live" : "Reconnecting";
      if (state === "up") {
        clearInterval(downPoll);
        downPoll = undefined;
      } else if (!downPoll) {
        downPoll = setInterval(() => void loadList(), DOWN_POLL_MS);
      }
    },
  );
}

export function render(): void {
  const root = $("session-list");
  if (!sessions.length) {
    root.replaceChildren(h("p", { class: "muted" }, "No sessions yet."));
    return;
  }
  const groups = groupSessions(sessions);
  const collapsed = collapsedGroups();
  const out: Node[] = [];
  for (const g of groups) {
    const shut = groups.length > 1 && collapsed.has(g.name) && !g.sessions.some((s) => s.id === page.selectedId);
    if (groups.length > 1) {
      const head = h(
        "button",
        { type: "button", class: "group-head", "aria-expanded": String(!shut) },
        h("span", { class: "caret" }, shut ? "▸" : "▾"),
        h("span", { class: "group-name" }, g.name),
        h("span", { class: "count" }, String(g.sessions.length)),
      );
      head.addEventListener("click", () => toggleGroup(g.name));
      out.push(head);
    }
    if (!shut) out.push(h("ul", { class: "sessions" }, ...g.sessions.map(row)));
  }
  root.replaceChildren(...out);
}

export function markSelected(): void {
  render();
}

const displayName = (s: Json): string => String(s.title || s.repo || "Session");

function row(s: Json): HTMLElement {
  const id = String(s.id);
  const open = h(
    "button",
    { type: "button", class: "row-open" },
    h(
      "span",
      { class: "row-title" },
      s.pinned ? h("span", { class: "pin", title: "Pinned" }, "📌 ") : null,
      displayName(s),
    ),
    h("span", { class: "row-status", "data-status": String(s.status ?? "") }, statusLabel(String(s.status ?? ""))),
    h("span", { class: "row-prompt" }, String(s.prompt ?? "")),
  );
  open.addEventListener("click", () => void openSession(id));
  const menuButton = h("button", { type: "button", class: "row-menu", "aria-label": "Session actions", "aria-haspopup": "menu" }, "⋯");
  menuButton.addEventListener("click", (ev) => {
    ev.stopPropagation();
    showMenu(menuButton, s);
  });
  // A menu left open survives the list's refresh.
  const menu = openMenu && openMenuId === id ? openMenu : null;
  return h("li", { class: `session-row${id === page.selectedId ? " selected" : ""}`, "data-id": id }, open, menuButton, menu);
}

let openMenu: HTMLElement | null = null;
let openMenuId: string | null = null;
function closeMenu(): void {
  openMenu?.remove();
  openMenu = null;
  openMenuId = null;
}
document.addEventListener("click", closeMenu);
document.addEventListener("keydown", (ev) => ev.key === "Escape" && closeMenu());

function showMenu(anchor: HTMLElement, s: Json): void {
  closeMenu();
  const item = (label: string, run: () => Promise<void>): HTMLButtonElement => {
    const b = h("button", { type: "button", role: "menuitem" }, label);
    b.addEventListener("click", (ev) => {
      ev.stopPropagation();
      closeMenu();
      void run();
    });
    return b;
  };
  const menu = h(
    "div",
    { class: "menu", role: "menu" },
    item("Rename", () => rename(s)),
    item(s.pinned ? "Unpin" : "Pin", () => patch(s, { pinned: !s.pinned })),
    item("Delete", () => remove(s)),
  );
  anchor.parentElement?.append(menu);
  openMenu = menu;
  openMenuId = String(s.id);
  menu.querySelector("button")?.focus();
}

async function patch(s: Json, body: Json): Promise<void> {
  try {
    await api(`/sessions/${s.id}`, { method: "PATCH", body });
    await loadList();
  } catch (err) {
    toast(errorText(err));
  }
}

async function rename(s: Json): Promise<void> {
  const title = await promptText("Rename session", displayName(s), "Rename");
  if (title === null) return;
  await patch(s, { title });
}

async function remove(s: Json): Promise<void> {
  const ok = await confirmAction("Delete session?", `“${displayName(s)}” will be removed. This cannot be undone.`, "Delete", true);
  if (!ok) return;
  try {
    await api(`/sessions/${s.id}`, { method: "DELETE" });
    if (page.selectedId === s.id) closeSession();
    await loadList();
  } catch (err) {
    toast(errorText(err));
  }
}
