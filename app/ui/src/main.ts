// The workspace view: the rail (chats by folder, menus), the stage (folder
// chip, recent folders, examples, transcript and composer) and the command
// palette, all through the native commands. The window's self-test takes
// over when it is set.
import { bridge } from "./bridge";
import { Folders, folderNameOf, message, showPromptError, type Root } from "./folders";
import { LiveTranscript } from "./live";
import { closeMenu, menuOpen, modalOpen } from "./menus";
import { ModelMenu } from "./model-menu";
import { createCommandPalette, type PaletteItem } from "./palette";
import { Composer, type Chat } from "./runs";
import { runSelfTest } from "./self-test";
import { runRunSelfTest } from "./self-test-run";
import { runWorkspaceSelfTest } from "./self-test-workspace";
import { runSetupSelfTest } from "./setup/self-test";
import { startApp } from "./setup";
import { Sidebar, UNTITLED, type StoredChat } from "./sidebar";

const { invoke, listen } = bridge();

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

function forget(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing stored, nothing to forget.
  }
}

const pane = element("transcript");
const prompt = element<HTMLTextAreaElement>("prompt");
// The start screen (title, folder chip, recent folders, examples) shows
// only while there is no transcript; a chat's messages take its place.
const hero = element("hero");
const paintHero = (): void => {
  hero.hidden = !pane.hidden;
};
new MutationObserver(paintHero).observe(pane, { attributes: true, attributeFilter: ["hidden"] });
paintHero();
const live = new LiveTranscript(pane);
const composer = new Composer(live);
const folders = new Folders(composer);
const modelMenu = new ModelMenu(element<HTMLButtonElement>("model-pill"));
let currentChatId: string | null = null;

// Runs change what the rail shows (their chats, status pills).
listen<{ kind: string }>("local-agent.event", (event) => {
  if (["local_state", "messages", "approval", "approval_cancelled", "end"].includes(event.kind)) scheduleRepaint();
});
listen<{ kind: string }>("cloud-workspace.event", (event) => {
  if (["cloud_state", "messages", "approval", "approval_cancelled", "end"].includes(event.kind)) scheduleRepaint();
});

const sidebar = new Sidebar({
  folders,
  currentChatId: () => currentChatId,
  runState: (chatId) => composer.runState(chatId),
  selectChat,
  createBlankChat,
  newChatInProject,
  newChatFromFolderPicker,
  async folderLocked(root, rootId) {
    return invoke<boolean>("run-locks.hasWorkspaceRun", { candidate: { root: root ?? null, rootId: rootId ?? null } }).catch(() => false);
  },
  // Through the saved runner, which only the core holds.
  async deleteCloudRun(cloud) {
    return invoke<{ ok: boolean; errors: string[] }>("cloud-workspace.deleteRun", { cloud });
  },
});

// At most one repaint per 150 ms however fast events come, and never
// later than that after the first of them.
let repaintTimer = 0;
function scheduleRepaint(): void {
  if (repaintTimer) return;
  repaintTimer = window.setTimeout(() => {
    repaintTimer = 0;
    void sidebar.renderChatList();
  }, 150);
}
composer.onRunsChanged = () => sidebar.renderChatList();

// The current chat: its stored transcript, and what its run does now.
async function showCurrentChat(): Promise<void> {
  try {
    const id = await invoke<string | null>("chat-store.getCurrentChatId");
    const chats = id ? await invoke<Chat[]>("chat-store.loadChats") : [];
    const chat = chats.find((c) => c.id === id) ?? null;
    currentChatId = chat?.id ?? null;
    await composer.openChat(chat);
  } catch (error) {
    pane.hidden = false;
    pane.textContent = `Could not load the chat: ${error}`;
    composer.setCurrentChat(null);
  }
  folders.updateFolderUi();
}

async function refresh(): Promise<void> {
  await folders.renderRecents();
  await sidebar.renderChatList();
}

function setPrompt(text: string): void {
  prompt.value = text;
  prompt.dispatchEvent(new Event("input"));
}

// Opens a chat: it becomes current and its folder, target and choices
// become the composer's.
async function selectChat(chat: StoredChat): Promise<void> {
  showPromptError("");
  await invoke("chat-store.setCurrentChatId", { id: chat.id });
  const draft = composer.draft;
  draft.mode = chat.mode === "existing" ? "existing" : "scratch";
  draft.root = chat.root ?? null;
  draft.rootId = chat.rootId ?? null;
  draft.folderName = chat.root ? chat.folderName || folderNameOf({ path: chat.root }) : null;
  draft.target = (await invoke<string>("chat-store.runTargetForChat", { chat }).catch(() => "local")) === "cloud" ? "cloud" : "local";
  const last = await invoke<string>("chat-utils.lastUserPrompt", { messages: chat.messages ?? [] }).catch(() => "");
  if (last) {
    try {
      window.localStorage.setItem("tavrine_last_prompt", last);
    } catch {
      // Only the recall of the last prompt is lost.
    }
  }
  await showCurrentChat();
  if (!(chat.messages ?? []).length) setPrompt(chat.prompt ?? "");
  await sidebar.renderChatList();
}

// A blank chat: no current chat, an empty transcript and composer, the run
// target "local"; in `mode` ("existing" keeps the folder given).
async function startBlank(mode: "scratch" | "existing", root: Root | null): Promise<void> {
  showPromptError("");
  const draft = composer.draft;
  draft.mode = mode;
  draft.root = root?.path ?? null;
  draft.rootId = root?.id ?? null;
  draft.folderName = root ? folderNameOf(root) : null;
  draft.target = "local";
  forget("tavrine_last_prompt");
  await invoke("chat-store.setCurrentChatId", { id: null });
  currentChatId = null;
  await composer.openChat(null);
  setPrompt("");
  folders.updateFolderUi();
  prompt.focus();
  await sidebar.renderChatList();
}

async function createBlankChat(mode: "scratch" | "existing"): Promise<void> {
  await startBlank(mode, null);
}

async function newChatInProject(root: string, folderName: string, rootId: string | null): Promise<void> {
  try {
    const id = rootId || (await invoke<Root>("workspace_root_for_path", { path: root })).id;
    await startBlank("existing", { id, path: root, name: folderName });
  } catch (error) {
    showPromptError(message(error));
  }
}

async function newChatFromFolderPicker(): Promise<void> {
  try {
    const root = await invoke<Root | null>("pick_workspace_folder");
    if (root) await startBlank("existing", root);
  } catch (error) {
    showPromptError(message(error));
  }
}

// The palette's items, fresh on every opening.
async function paletteItems(): Promise<PaletteItem[]> {
  const draft = composer.draft;
  const plan = draft.interaction === "plan";
  const supervised = composer.selectedApprovalPolicy() === "supervised";
  const action = (title: string, keywords: string, run: () => void | Promise<void>, hint = ""): PaletteItem => ({
    id: title,
    title,
    hint,
    section: "Actions",
    keywords,
    run,
  });
  const items: PaletteItem[] = [
    action("New project", "new chat start fresh documents", () => createBlankChat("scratch")),
    action("Open an existing folder…", "project new chat open folder existing", newChatFromFolderPicker),
    action("Choose model & reasoning…", "picker gateway", () => toggleModelMenu(), "Ctrl+M"),
    action(plan ? "Plan mode: turn off" : "Plan mode: turn on (Cloudflare)", "read-only propose cloud run mode", () => {
      if (!plan) composer.setRunTarget("cloud");
      composer.toggleRunMode("plan");
    }),
    action(supervised ? "Supervised approvals: turn off" : "Supervised approvals: turn on", "approval pause writes local cloud run mode", () =>
      composer.toggleRunMode("supervised"),
    ),
    action(`Run target: switch to ${draft.target === "cloud" ? "This Mac" : "Cloudflare"}`, "local cloud target this mac cloudflare", () =>
      composer.setRunTarget(draft.target === "cloud" ? "local" : "cloud"),
    ),
  ];
  const root = draft.root;
  if (root) {
    const chat = sidebar.allChats().find((c) => c.id === currentChatId);
    items.push(
      action("Open current folder in editor", "vscode cursor zed reveal", () => folders.openFolderInEditor(root, draft.rootId)),
      action("Reveal current folder in Finder", "show finder folder", () =>
        chat?.root ? folders.revealFolder(chat.root, chat.rootId) : folders.openFolderInEditor(root, draft.rootId),
      ),
      action("Copy current folder path", "clipboard pwd", () => folders.copyPath(root)),
    );
  }
  items.push(
    action("Settings: Models", "gateway byok picker", () => openSettings("models")),
    action("Settings: Cloud sessions", "dashboard durable sessions", () => openSettings("cloud")),
  );
  const runner = await invoke<{ configured: boolean; url?: string }>("connection.current").catch(() => null);
  const runnerUrl = runner?.configured ? runner.url : null;
  if (runnerUrl) items.push(action("Open Tavrine in browser", "web dashboard runner", () => folders.openUrl(runnerUrl), "↗"));
  const chats = await invoke<StoredChat[]>("chat-store.loadChats");
  for (const chat of chats) {
    const texts = (chat.messages ?? []).map((m) => messageText(m));
    const keywords = [chat.folderName ?? "", chat.root ?? "", chat.prompt ?? "", ...texts].join(" ").replace(/\s+/g, " ").trim().slice(0, 4000);
    items.push({
      id: `chat:${chat.id}`,
      title: chat.title || UNTITLED,
      hint: chat.folderName ?? "",
      section: "Chats",
      keywords,
      run: () => selectChat(chat),
    });
  }
  return items;
}

function messageText(m: unknown): string {
  const content = (m as { content?: unknown }).content;
  if (typeof content === "string") return content;
  if (Array.isArray(content)) return content.map((part) => (typeof part?.text === "string" ? part.text : "")).join(" ");
  return "";
}

// The model menu and settings belong to other parts of the page; they
// listen for these events.
function toggleModelMenu(): void {
  document.dispatchEvent(new CustomEvent("tavrine:toggle-model-menu"));
}
function openSettings(section: string): void {
  document.dispatchEvent(new CustomEvent("tavrine:open-settings", { detail: { section } }));
}

const palette = createCommandPalette({ getItems: paletteItems });

function workspaceShown(): boolean {
  return !document.body.classList.contains("setup-active");
}

document.addEventListener("keydown", (event) => {
  if (!workspaceShown()) return;
  const key = event.key.toLowerCase();
  if ((event.ctrlKey || event.metaKey) && !event.altKey && (key === "k" || key === "m")) {
    if (modalOpen()) return;
    event.preventDefault();
    closeMenu();
    if (key === "k") {
      document.dispatchEvent(new CustomEvent("tavrine:close-model-menu"));
      palette.toggle();
    } else {
      palette.close();
      toggleModelMenu();
    }
    return;
  }
  if (event.key === "Escape" && !event.defaultPrevented && !modalOpen() && !menuOpen() && !palette.isOpen()) {
    const draft = composer.draft;
    if (draft.mode === "existing" && !draft.root && !composer.runLocked()) folders.setMode("scratch");
  }
});

element("rail-search").addEventListener("click", () => palette.toggle());
element("rail-new").addEventListener("click", () => void createBlankChat("scratch"));
element("rail-open-folder").addEventListener("click", () => void newChatFromFolderPicker());
element("rail-show").addEventListener("click", () => element("rail-toggle").click());

element("choose").addEventListener("click", async () => {
  const status = element("status");
  status.textContent = "Waiting for the folder dialog…";
  await folders.chooseFolder();
  status.textContent = "";
  await folders.renderRecents();
});
element("new-folder").addEventListener("click", () => {
  composer.newFolder();
  folders.updateFolderUi();
});
pane.addEventListener("run-end", () => void refresh());

// Restore points are read afresh from disk first, so the current chat
// opens with its restore card (or resumes its interrupted run).
void invoke<{ changed?: string[] }>("local-agent.recoverPersistedLocalRuns")
  .catch(() => null)
  .then((recovered) => {
    if (recovered?.changed?.length) void sidebar.renderChatList();
    return showCurrentChat();
  })
  .finally(() => {
    // Marks the end of the page's start-up work, for the page's tests.
    document.documentElement.dataset.started = "";
  });
// The first view: onboarding until a runner is saved and answers; then the
// workspace, keeping the current folder when asked to.
void startApp({
  open: ({ preserve }) => {
    sidebar.placeAccountButton();
    // The account (and with it the picker and the selection) may be new.
    void modelMenu.refresh();
    if (!preserve) folders.setMode("scratch", { force: true });
    void refresh();
  },
});
const selfTest = window.__TAVRINE_SELF_TEST__;
if (selfTest?.setup) void runSetupSelfTest();
else if (selfTest?.workspace) void runWorkspaceSelfTest(selfTest.workspace, { palette, sidebar });
else if (selfTest?.run) void runRunSelfTest(selfTest.run);
else if (selfTest) void runSelfTest(selfTest.oauthPort, refresh);
