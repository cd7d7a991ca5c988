// The page: shows the recent folders and lets the user choose one, through
// the native commands. The window's self-test takes over when it is set.
import { bridge } from "./bridge";
import { runSelfTest } from "./self-test";
import { runRunSelfTest } from "./self-test-run";
import { renderChatTranscript, type ChatMessage } from "./transcript";

interface RecentFolder {
  path: string;
  name?: string;
}

const { invoke } = bridge();

function element(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found;
}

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
    li.textContent = `${entry.name || entry.path} — ${entry.path}`;
    list.append(li);
  }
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
    const root = await invoke<{ path: string } | null>("pick_workspace_folder");
    status.textContent = root ? `Approved ${root.path}` : "Cancelled.";
    await refresh();
  } catch (error) {
    status.textContent = String(error);
  }
});

// The current chat's stored transcript, when there is one.
async function showCurrentChat(): Promise<void> {
  const pane = element("transcript");
  try {
    const id = await invoke<string | null>("chat-store.getCurrentChatId");
    const chats = id ? await invoke<{ id: string; messages?: ChatMessage[] }[]>("chat-store.loadChats") : [];
    const chat = chats.find((c) => c.id === id);
    pane.hidden = !renderChatTranscript(pane, chat?.messages ?? []);
  } catch (error) {
    pane.hidden = false;
    pane.textContent = `Could not load the chat: ${error}`;
  }
}

void refresh();
void showCurrentChat();
const selfTest = window.__TAVRINE_SELF_TEST__;
if (selfTest?.run) void runRunSelfTest(selfTest.run);
else if (selfTest) void runSelfTest(selfTest.oauthPort, refresh);
