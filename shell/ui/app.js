// Placeholder page: shows the recent folders and lets the user choose one,
// through the native commands.
import { runSelfTest } from "./self-test.js";
import { runRunSelfTest } from "./self-test-run.js";

const { invoke } = window.__TAVRINE__;

function renderRecent(entries) {
  const list = document.getElementById("recent");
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

async function refresh() {
  try {
    renderRecent(await invoke("recent_sessions", { known: [] }));
  } catch (error) {
    document.getElementById("recent").textContent = `Could not list folders: ${error}`;
  }
}

document.getElementById("choose").addEventListener("click", async () => {
  const status = document.getElementById("status");
  status.textContent = "Waiting for the folder dialog…";
  try {
    const root = await invoke("pick_workspace_folder");
    status.textContent = root ? `Approved ${root.path}` : "Cancelled.";
    await refresh();
  } catch (error) {
    status.textContent = String(error);
  }
});

refresh();
const selfTest = window.__TAVRINE_SELF_TEST__;
if (selfTest?.run) runRunSelfTest(selfTest);
else if (selfTest) runSelfTest({ ...selfTest, refresh });
