// The page: the recent folders to choose from, the chat pane and the
// composer, all through the native commands. The window's self-test takes
// over when it is set.
import { bridge } from "./bridge";
import { LiveTranscript } from "./live";
import { Composer, type Chat } from "./runs";
import { runSelfTest } from "./self-test";
import { runRunSelfTest } from "./self-test-run";
import { startApp } from "./setup";

interface RecentFolder {
  path: string;
  name?: string;
}

interface Root {
  id: string;
  path: string;
  name: string;
}

const { invoke } = bridge();

function element(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found;
}

const pane = element("transcript");
const live = new LiveTranscript(pane);
const composer = new Composer(live);

function renderRecent(entries: RecentFolder[]): void {
  const list = element("recent");
  list.replaceChildren();
  if (entries.length === 0) {
    const li = document.createElement("li");
    li.className = "muted";
    li.textContent = "No folders yet.";
    list.append(li);
    return;
  }
  for (const entry of entries) {
    const li = document.createElement("li");
    const choose = document.createElement("button");
    choose.type = "button";
    choose.className = "folder-action recent-folder";
    choose.textContent = `${entry.name || entry.path} — ${entry.path}`;
    choose.addEventListener("click", async () => {
      try {
        composer.chooseFolder(await invoke<Root>("workspace_root_for_path", { path: entry.path }));
      } catch {
        element("status").textContent = "Choose this folder again so Tavrine can authorize file access.";
      }
    });
    li.append(choose);
    list.append(li);
  }
  composer.paint();
}

async function refresh(): Promise<void> {
  try {
    renderRecent(await invoke<RecentFolder[]>("recent_sessions", { known: [] }));
  } catch (error) {
    element("recent").textContent = `Could not list folders: ${error}`;
  }
}

element("choose").addEventListener("click", async () => {
  const status = element("status");
  status.textContent = "Waiting for the folder dialog…";
  try {
    const root = await invoke<Root | null>("pick_workspace_folder");
    status.textContent = root ? `Approved ${root.path}` : "Cancelled.";
    if (root) composer.chooseFolder(root);
    await refresh();
  } catch (error) {
    status.textContent = String(error);
  }
});
element("new-folder").addEventListener("click", () => composer.newFolder());
pane.addEventListener("run-end", () => void refresh());

// The current chat: its stored transcript, and what its run does now.
async function showCurrentChat(): Promise<void> {
  try {
    const id = await invoke<string | null>("chat-store.getCurrentChatId");
    const chats = id ? await invoke<Chat[]>("chat-store.loadChats") : [];
    await composer.openChat(chats.find((c) => c.id === id) ?? null);
  } catch (error) {
    pane.hidden = false;
    pane.textContent = `Could not load the chat: ${error}`;
    composer.setCurrentChat(null);
  }
}

void refresh();
void showCurrentChat();
// The first view: onboarding until a runner is saved and answers.
void startApp({ open: () => void refresh() });
const selfTest = window.__TAVRINE_SELF_TEST__;
if (selfTest?.run) void runRunSelfTest(selfTest.run);
else if (selfTest) void runSelfTest(selfTest.oauthPort, refresh);
