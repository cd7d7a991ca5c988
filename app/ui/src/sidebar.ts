// The workspace rail: chats grouped by working folder ("projects") with
// their menus, the status pill of each chat, the rail's width, its
// collapsed state and the highlight that glides to the hovered row. Every
// store change goes through the chat-store commands; the list is painted
// again from the store after each one.
import { bridge } from "./bridge";
import { Folders, message, showPromptError } from "./folders";
import { button, closeMenu, make, openMenuFor, showModal, type MenuItem } from "./menus";
import type { ChatMessage } from "./transcript";

const { invoke } = bridge();

export interface StoredChat {
  id: string;
  title?: string;
  prompt?: string;
  root?: string | null;
  rootId?: string | null;
  folderName?: string | null;
  mode?: string;
  target?: string;
  messages?: ChatMessage[];
  createdAt?: number;
  updatedAt?: number;
  cloud?: { status?: string } | null;
  localRun?: { status?: string; runId?: string; snapshot?: unknown } | null;
  localSnapshot?: unknown;
}

export interface Project {
  root: string;
  rootId: string | null;
  folderName: string;
  updatedAt?: number;
}

interface Grouped {
  ungrouped: StoredChat[];
  groups: { root: string; rootId: string | null; folderName: string; chats: StoredChat[] }[];
}

export interface RunStatus {
  state: "approval" | "running" | "paused" | "failed" | "stopped" | "done";
  label: string;
  tooltip: string;
}

// What the rail asks of the rest of the workspace.
export interface WorkspaceHooks {
  folders: Folders;
  currentChatId(): string | null;
  // What the chat's run in this window does: its pill changes with the
  // run's own events (start, stop, end).
  runState(chatId: string): "running" | "stopping" | null;
  selectChat(chat: StoredChat): Promise<void>;
  createBlankChat(mode: "scratch" | "existing"): Promise<void>;
  newChatInProject(root: string, folderName: string, rootId: string | null): Promise<void>;
  newChatFromFolderPicker(): Promise<void>;
  // A run holds the folder (this window's or another process's).
  folderLocked(root: string | null | undefined, rootId: string | null | undefined): Promise<boolean>;
  deleteCloudRun(cloud: unknown): Promise<{ ok: boolean; errors: string[] }>;
}

export const UNTITLED = "Untitled chat";
export const RAIL_DEFAULT_WIDTH = 248;
const RAIL_MIN = 200;
const RAIL_MAX = 460;

export function clampRailWidth(value: unknown): number {
  const n = Number(value);
  if (!Number.isFinite(n) || n <= 0) return RAIL_DEFAULT_WIDTH;
  return Math.min(RAIL_MAX, Math.max(RAIL_MIN, Math.round(n)));
}

function hasAssistantOutput(chat: StoredChat): boolean {
  return (chat.messages ?? []).some((m) => {
    const record = m as { role?: string; content?: unknown; tool_calls?: unknown[] };
    if (record.role !== "assistant") return false;
    if (Array.isArray(record.tool_calls) && record.tool_calls.length) return true;
    return typeof record.content === "string" ? record.content.trim() !== "" : Boolean(record.content);
  });
}

// The chat's status pill; the first matching row wins.
export function chatRunStatus(chat: StoredChat, active: "running" | "stopping" | null): RunStatus | null {
  const cloud = chat.cloud?.status ?? "";
  const local = chat.localRun?.status ?? "";
  if (cloud === "awaiting_approval") return { state: "approval", label: "Needs approval", tooltip: "A tool call is waiting for your approval" };
  if (local === "awaiting_approval") return { state: "approval", label: "Needs approval", tooltip: "A Local tool call is waiting for your approval" };
  if (active === "stopping") return { state: "running", label: "Stopping", tooltip: "Stopping" };
  if (active === "running") return { state: "running", label: "Running", tooltip: "Running" };
  if (local === "starting" || local === "running") return { state: "running", label: "Recovering", tooltip: "Local run can resume from persisted state" };
  if (chat.localSnapshot || chat.localRun?.snapshot) return { state: "paused", label: "Restore", tooltip: "Pre-run Local files can be restored" };
  if (cloud === "queued" || cloud === "running") return { state: "running", label: "Running", tooltip: `Cloud session ${cloud}` };
  if (cloud === "syncing" || cloud === "applying") return { state: "running", label: "Syncing", tooltip: `Cloud session ${cloud}` };
  if (cloud === "failed") return { state: "failed", label: "Failed", tooltip: "Cloud session failed" };
  if (cloud === "awaiting_credits") return { state: "paused", label: "Paused", tooltip: "Waiting for credits or provider auth" };
  if (cloud === "cancellation_pending") return { state: "running", label: "Stopping", tooltip: "Cloud cancellation is pending confirmation" };
  if (cloud === "cancelled") return { state: "stopped", label: "Stopped", tooltip: "Stopped" };
  if (cloud === "done" || hasAssistantOutput(chat)) return { state: "done", label: "Done", tooltip: "Finished" };
  return null;
}

function cleanupFailure(prefix: string, errors: string[]): string {
  const shown = errors.filter(Boolean).slice(0, 2);
  return shown.length ? `${prefix}: ${shown.join("; ")}` : prefix;
}

function storedFlag(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storeFlag(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Only the preference is lost.
  }
}

export class Sidebar {
  private readonly list: HTMLElement;
  private readonly rail: HTMLElement;
  private painting: Promise<void> = Promise.resolve();
  private chats: StoredChat[] = [];

  constructor(private readonly hooks: WorkspaceHooks) {
    this.list = document.getElementById("chat-list")!;
    this.rail = document.getElementById("rail")!;
    this.wireRail();
  }

  allChats(): StoredChat[] {
    return this.chats;
  }

  // Paints the list from the store; calls are queued so paints never
  // interleave.
  renderChatList(): Promise<void> {
    this.painting = this.painting.then(() => this.paint()).catch((error) => console.error(error));
    return this.painting;
  }

  private async paint(): Promise<void> {
    // The current id first: a chat it names was stored before, so the list
    // read after it holds that chat unless it was deleted.
    const currentId = await invoke<string | null>("chat-store.getCurrentChatId");
    const [chats, projects, collapsed] = await Promise.all([
      invoke<StoredChat[]>("chat-store.loadChats"),
      invoke<Project[]>("chat-store.loadProjects"),
      invoke<string[]>("chat-store.loadCollapsedProjects"),
    ]);
    chats.sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
    this.chats = chats;
    if (currentId && !chats.some((c) => c.id === currentId)) await invoke("chat-store.setCurrentChatId", { id: null });
    const current = chats.some((c) => c.id === currentId) ? currentId : null;
    const focusedKey = (document.activeElement as HTMLElement | null)?.dataset?.focusKey;

    const rows: HTMLElement[] = [];
    if (chats.length === 0 && projects.length === 0) {
      const empty = make("div", "rail-empty");
      empty.append(make("strong", "", "No chats yet"), make("span", "", "Projects appear when a chat uses a folder"));
      rows.push(empty);
    } else {
      const grouped = await invoke<Grouped>("chat-utils.groupChatsByFolder", { chats, projects });
      const times = await this.relativeTimes(chats);
      if (grouped.ungrouped.length && grouped.groups.length === 0) rows.push(make("div", "rail-label", "Drafts (no folder yet)"));
      for (const chat of grouped.ungrouped) rows.push(await this.chatRow(chat, current, times));
      for (const group of grouped.groups) {
        const holdsCurrent = group.chats.some((c) => c.id === current);
        const open = holdsCurrent || !collapsed.includes(group.root);
        rows.push(await this.projectGroup(group, open, current, times));
      }
    }
    this.list.replaceChildren(...rows);
    if (focusedKey) this.list.querySelector<HTMLElement>(`[data-focus-key="${CSS.escape(focusedKey)}"]`)?.focus();
  }

  // The chats whose run the core lists as going on (local and cloud).
  private async activeChatIds(): Promise<Set<string>> {
    const lists = await Promise.all(
      ["local-agent.runs", "cloud-workspace.runs"].map((command) => invoke<{ chatId?: string }[]>(command).catch(() => [])),
    );
    return new Set(lists.flat().flatMap((run) => (run.chatId ? [run.chatId] : [])));
  }

  private async relativeTimes(chats: StoredChat[]): Promise<Map<string, string>> {
    const out = new Map<string, string>();
    await Promise.all(
      chats.map(async (chat) => {
        const ms = chat.updatedAt || chat.createdAt || 0;
        out.set(chat.id, await invoke<string>("chat-utils.relativeTime", { ms }).catch(() => ""));
      }),
    );
    return out;
  }

  private async chatRow(chat: StoredChat, current: string | null, times: Map<string, string>): Promise<HTMLElement> {
    const row = make("div", `chat-row${chat.id === current ? " current" : ""}`);
    row.dataset.chatId = chat.id;
    const open = button("", "chat-open");
    open.dataset.focusKey = `chat:${chat.id}`;
    if (chat.id === current) open.setAttribute("aria-current", "true");
    open.append(make("span", "chat-title", chat.title || UNTITLED));
    const meta = make("span", "chat-meta");
    const status = chatRunStatus(chat, this.hooks.runState(chat.id));
    if (status) {
      const pill = make("span", `pill pill-${status.state}`, status.label);
      pill.title = status.tooltip;
      meta.append(pill);
    }
    const target = await invoke<string>("chat-store.runTargetForChat", { chat }).catch(() => "local");
    meta.append(make("span", "chat-target", target === "cloud" ? "☁ Cloudflare" : "⌂ This Mac"));
    meta.append(make("span", "chat-time", times.get(chat.id) ?? ""));
    open.append(meta);
    open.addEventListener("click", () => void this.hooks.selectChat(chat));
    const more = button("⋯", "row-more chat-more", "Chat options");
    more.dataset.focusKey = `chat-more:${chat.id}`;
    more.setAttribute("aria-haspopup", "menu");
    more.setAttribute("aria-label", `Chat options: ${chat.title || UNTITLED}`);
    more.addEventListener("click", (event) => {
      event.stopPropagation();
      this.openChatMenu(more, chat);
    });
    row.append(open, more);
    return row;
  }

  private async projectGroup(
    group: Grouped["groups"][number],
    open: boolean,
    current: string | null,
    times: Map<string, string>,
  ): Promise<HTMLElement> {
    const section = make("div", "project");
    section.dataset.root = group.root;
    const head = make("div", "project-head");
    head.title = group.root;
    const toggle = button("", "project-toggle");
    toggle.dataset.focusKey = `project:${group.root}`;
    toggle.setAttribute("aria-expanded", String(open));
    toggle.append(make("span", "caret", open ? "▾" : "▸"), make("span", "project-name", group.folderName));
    toggle.append(make("span", "project-count", group.chats.length ? String(group.chats.length) : ""));
    toggle.addEventListener("click", async () => {
      // The stored set, not the one painted: another toggle may have
      // changed it since.
      const stored = await invoke<string[]>("chat-store.loadCollapsedProjects");
      const next = stored.includes(group.root) ? stored.filter((r) => r !== group.root) : [...stored, group.root];
      await invoke("chat-store.saveCollapsedProjects", { roots: next });
      await this.renderChatList();
    });
    const add = button("+", "row-more project-new", "New chat in this project");
    add.setAttribute("aria-label", `New chat in ${group.folderName}`);
    add.addEventListener("click", () => void this.hooks.newChatInProject(group.root, group.folderName, group.rootId));
    const more = button("⋯", "row-more project-more", "Project options");
    more.dataset.focusKey = `project-more:${group.root}`;
    more.setAttribute("aria-haspopup", "menu");
    more.setAttribute("aria-label", `Project options: ${group.folderName}`);
    more.addEventListener("click", (event) => {
      event.stopPropagation();
      this.openProjectMenu(more, group);
    });
    head.append(toggle, add, more);
    section.append(head);
    if (open) {
      const body = make("div", "project-chats");
      if (group.chats.length === 0) body.append(make("div", "rail-none", "No chats yet"));
      for (const chat of group.chats) body.append(await this.chatRow(chat, current, times));
      section.append(body);
    }
    return section;
  }

  private openChatMenu(owner: HTMLElement, chat: StoredChat): void {
    const folders = this.hooks.folders;
    const root = chat.root ?? null;
    const noFolder = "This chat does not have a folder yet";
    const items: MenuItem[] = [
      { label: "Rename", run: () => this.renameChat(chat.id) },
      {
        label: "Open in editor",
        title: root ? "Open this folder in your code editor" : noFolder,
        disabled: !root,
        run: () => folders.openFolderInEditor(root ?? "", chat.rootId),
      },
      {
        label: "Reveal in Finder",
        title: root ? "Open folder in Finder" : noFolder,
        disabled: !root,
        run: () => folders.revealFolder(root ?? "", chat.rootId),
      },
      { label: "Copy path", disabled: !root, run: () => folders.copyPath(root ?? "") },
      { label: "Delete", danger: true, run: () => this.deleteChat(chat.id) },
    ];
    openMenuFor(owner, items, "Chat options");
  }

  private openProjectMenu(owner: HTMLElement, group: Grouped["groups"][number]): void {
    const folders = this.hooks.folders;
    openMenuFor(
      owner,
      [
        { label: "New chat", run: () => this.hooks.newChatInProject(group.root, group.folderName, group.rootId) },
        { label: "Open in editor", title: "Open this folder in your code editor", run: () => folders.openFolderInEditor(group.root, group.rootId) },
        { label: "Reveal in Finder", title: "Open folder in Finder", run: () => folders.revealFolder(group.root, group.rootId) },
        { label: "Copy path", run: () => folders.copyPath(group.root) },
        { label: "Remove project", danger: true, run: () => this.removeProject(group.root, group.folderName) },
      ],
      "Project options",
    );
  }

  async renameChat(id: string): Promise<void> {
    const chats = await invoke<StoredChat[]>("chat-store.loadChats");
    const chat = chats.find((c) => c.id === id);
    if (!chat) return;
    const answer = await showModal({ title: "Rename chat", input: "text", defaultValue: chat.title || UNTITLED, confirmText: "Rename" });
    if (!answer) return;
    // The store changes the record alone, so what a run writes meanwhile stays.
    if (!(await invoke<StoredChat | null>("chat-store.renameChat", { id, title: answer }))) return;
    await this.renderChatList();
  }

  async deleteChat(id: string): Promise<void> {
    showPromptError("");
    const chats = await invoke<StoredChat[]>("chat-store.loadChats");
    const chat = chats.find((c) => c.id === id);
    if (!chat) return;
    const active = await this.activeChatIds();
    if (active.has(id) || (chat.root && (await this.hooks.folderLocked(chat.root, chat.rootId)))) {
      showPromptError("Stop this run before deleting the chat.");
      return;
    }
    const confirmed = await showModal({
      title: "Delete this chat?",
      message: "It will be removed from the sidebar. Your files will not be deleted.",
      confirmText: "Delete",
      danger: true,
    });
    if (!confirmed) return;
    if (chat.cloud) {
      const outcome = await this.hooks.deleteCloudRun(chat.cloud).catch((error) => ({ ok: false, errors: [message(error)] }));
      if (!outcome.ok) {
        showPromptError(cleanupFailure("Cloud cleanup failed; the chat was kept so cleanup can be retried", outcome.errors));
        return;
      }
    }
    // The folder stays in the rail after its last chat (the store keeps it
    // as a project).
    await invoke("chat-store.deleteChat", { id });
    if (this.hooks.currentChatId() === id) await this.hooks.createBlankChat("scratch");
    await this.renderChatList();
  }

  async removeProject(root: string, folderName: string): Promise<void> {
    closeMenu();
    showPromptError("");
    const chats = (await invoke<StoredChat[]>("chat-store.loadChats")).filter((c) => c.root === root);
    const active = await this.activeChatIds();
    const locked = chats.some((c) => active.has(c.id)) || (await this.hooks.folderLocked(root, chats[0]?.rootId));
    if (locked) {
      showPromptError("Stop the running chat before removing this project.");
      return;
    }
    const confirmed = await showModal({
      title: `Remove “${folderName}”?`,
      message: "All of its chats leave the sidebar. Your files won’t be deleted.",
      confirmText: "Remove",
      danger: true,
    });
    if (!confirmed) return;
    const outcomes = await Promise.all(
      chats
        .filter((c) => c.cloud)
        .map((c) => this.hooks.deleteCloudRun(c.cloud).catch((error) => ({ ok: false, errors: [message(error)] }))),
    );
    const failed = outcomes.filter((o) => !o.ok);
    if (failed.length) {
      showPromptError(
        cleanupFailure(
          `Cloud cleanup failed for ${failed.length} chat(s); the project was kept so cleanup can be retried`,
          failed.flatMap((o) => o.errors),
        ),
      );
      return;
    }
    // One store transaction: what runs of other folders write meanwhile stays.
    await invoke("chat-store.removeProject", { root });
    const current = this.hooks.currentChatId();
    if (current && chats.some((c) => c.id === current)) await this.hooks.createBlankChat("scratch");
    await this.renderChatList();
  }

  // The Account button sits in the rail's head; while the rail is hidden
  // it moves beside the show button, so Settings stays a click away.
  placeAccountButton(): void {
    const account = document.getElementById("account-button");
    if (!account) return;
    if (document.body.classList.contains("rail-collapsed")) document.getElementById("rail-corner")?.append(account);
    else this.rail.querySelector(".rail-head")?.prepend(account);
  }

  // Width (restored, clamped, dragged, reset by a double click), the
  // hide/show toggle and the gliding highlight.
  private wireRail(): void {
    const setWidth = (width: number): void => {
      document.documentElement.style.setProperty("--rail-width", `${width}px`);
    };
    setWidth(clampRailWidth(storedFlag("tavrine_rail_width") ?? RAIL_DEFAULT_WIDTH));
    const handle = document.getElementById("rail-resize")!;
    handle.addEventListener("pointerdown", (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      const startX = event.clientX;
      const startWidth = this.rail.getBoundingClientRect().width;
      let moved = false;
      const widthAt = (e: PointerEvent): number => clampRailWidth(startWidth + e.clientX - startX);
      const move = (e: PointerEvent): void => {
        moved = moved || e.clientX !== startX;
        if (moved) setWidth(widthAt(e));
      };
      const up = (e: PointerEvent): void => {
        handle.removeEventListener("pointermove", move);
        handle.removeEventListener("pointerup", up);
        handle.removeEventListener("pointercancel", up);
        if (!moved) return;
        const width = widthAt(e);
        setWidth(width);
        storeFlag("tavrine_rail_width", String(width));
      };
      handle.addEventListener("pointermove", move);
      handle.addEventListener("pointerup", up);
      handle.addEventListener("pointercancel", up);
    });
    handle.addEventListener("dblclick", () => {
      setWidth(RAIL_DEFAULT_WIDTH);
      storeFlag("tavrine_rail_width", String(RAIL_DEFAULT_WIDTH));
    });
    handle.addEventListener("keydown", (event) => {
      if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
      event.preventDefault();
      const now = this.rail.getBoundingClientRect().width;
      const width = clampRailWidth(now + (event.key === "ArrowRight" ? 16 : -16));
      setWidth(width);
      storeFlag("tavrine_rail_width", String(width));
    });

    const toggle = document.getElementById("rail-toggle")!;
    const paintCollapsed = (collapsed: boolean): void => {
      document.body.classList.toggle("rail-collapsed", collapsed);
      toggle.title = collapsed ? "Show sidebar" : "Hide sidebar";
      toggle.setAttribute("aria-label", toggle.title);
      toggle.setAttribute("aria-expanded", String(!collapsed));
      this.placeAccountButton();
    };
    paintCollapsed(storedFlag("tavrine_rail_collapsed") === "1");
    toggle.addEventListener("click", () => {
      const collapsed = !document.body.classList.contains("rail-collapsed");
      storeFlag("tavrine_rail_collapsed", collapsed ? "1" : "0");
      paintCollapsed(collapsed);
    });

    const glide = make("div", "rail-glide");
    glide.setAttribute("aria-hidden", "true");
    this.list.before(glide);
    this.list.addEventListener("mouseover", (event) => {
      const row = (event.target as HTMLElement).closest<HTMLElement>(".chat-row, .project-head");
      if (!row) return;
      const top = row.getBoundingClientRect().top - this.rail.getBoundingClientRect().top + this.rail.scrollTop;
      glide.style.transform = `translateY(${top}px)`;
      glide.style.height = `${row.offsetHeight}px`;
      glide.classList.add("on");
    });
    this.list.addEventListener("mouseleave", () => glide.classList.remove("on"));
  }
}
