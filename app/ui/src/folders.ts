// The folder the composer runs in: the folder chip and its footer, the
// empty state of a folder choice, the recent folders, the example prompts,
// opening and revealing folders. State lives in the composer's draft; the
// folders themselves go through the native commands.
import { bridge, shell } from "./bridge";
import { button, copyToClipboard, make } from "./menus";
import type { Composer } from "./runs";

const { invoke } = bridge();

export interface Root {
  id: string;
  path: string;
  name?: string;
}

interface RecentEntry {
  path: string;
  rootId?: string;
  name?: string;
  mtime?: number; // seconds (recent_sessions)
  t?: number; // milliseconds (stored recents)
}

export const EXAMPLES: { label: string; prompt: string }[] = [
  { label: "Build a snake game", prompt: "Build a snake game in HTML/CSS/JS with arrow-key controls and a score." },
  { label: "Add unit tests", prompt: "Add unit tests to the project using a sensible framework for its stack." },
  { label: "Explain this project", prompt: "Walk me through what this project does, file by file, in plain English." },
  {
    label: "Refactor the biggest file",
    prompt: "Refactor the largest file in this project to be smaller and clearer without changing behavior.",
  },
];

export const EDITOR_NOT_AVAILABLE = "Opening in an editor is not available in this build.";

// Tried in this order after the editor that last opened a folder.
export const EDITOR_CANDIDATES = ["Visual Studio Code", "Cursor", "Zed", "Sublime Text", "TextMate", "Xcode"];
const EDITOR_KEY = "tavrine_editor_app";

function storedEditor(): string | null {
  try {
    return window.localStorage.getItem(EDITOR_KEY);
  } catch {
    return null;
  }
}

function rememberEditor(name: string): void {
  try {
    window.localStorage.setItem(EDITOR_KEY, name);
  } catch {
    // Only the preference is lost.
  }
}

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

export function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function showPromptError(text: string): void {
  element("prompt-error").textContent = text;
}

export function folderNameOf(root: { name?: string; path: string }): string {
  return root.name || root.path.split("/").filter(Boolean).at(-1) || root.path;
}

export class Folders {
  // The example prompt last put into the composer, while it is untouched.
  private examplePrompt: string | null = null;

  constructor(private readonly composer: Composer) {
    element("folder-chip").addEventListener("click", () => void this.chooseFolder());
    element("folder-empty-choose").addEventListener("click", () => void this.chooseFolder());
    element("folder-empty-cancel").addEventListener("click", () => this.setMode("scratch"));
    const examples = element("examples");
    for (const example of EXAMPLES) {
      const chip = button(example.label, "example-chip", example.prompt);
      chip.addEventListener("click", () => this.useExample(example.prompt));
      examples.append(chip);
    }
  }

  private get prompt(): HTMLTextAreaElement {
    return element<HTMLTextAreaElement>("prompt");
  }

  focusComposer(): void {
    this.prompt.focus();
  }

  private useExample(prompt: string): void {
    this.prompt.value = prompt;
    this.prompt.dispatchEvent(new Event("input"));
    this.examplePrompt = prompt;
    this.focusComposer();
  }

  private clearUntouchedExample(): void {
    if (this.examplePrompt !== null && this.prompt.value === this.examplePrompt) {
      this.prompt.value = "";
      this.prompt.dispatchEvent(new Event("input"));
    }
    this.examplePrompt = null;
  }

  // Scratch (a new folder in Documents) or an existing folder; switching
  // clears the folder. Refused during a run unless forced.
  setMode(mode: "scratch" | "existing", { force = false } = {}): boolean {
    if (!force && this.composer.runLocked()) {
      showPromptError("Stop the current run before switching folders.");
      return false;
    }
    const draft = this.composer.draft;
    if (draft.mode === mode && !force) return true;
    this.composer.newFolder();
    draft.mode = mode;
    this.updateFolderUi();
    return true;
  }

  // The native folder picker; a picked root becomes the composer's folder.
  async chooseFolder(): Promise<Root | null> {
    const refused = "Stop the current run before changing folders.";
    if (this.composer.runLocked()) {
      showPromptError(refused);
      return null;
    }
    try {
      const root = await invoke<Root | null>("pick_workspace_folder");
      if (!root) return null;
      if (this.composer.runLocked()) {
        showPromptError(refused);
        return null;
      }
      this.applyWorkspaceRoot(root);
      this.clearUntouchedExample();
      this.focusComposer();
      return root;
    } catch (error) {
      showPromptError(message(error));
      return null;
    }
  }

  applyWorkspaceRoot(root: Root): void {
    if (!root?.id || !root?.path) throw new Error("Invalid workspace root");
    this.composer.chooseFolder({ id: root.id, path: root.path, name: folderNameOf(root) });
    this.updateFolderUi();
  }

  updateFolderUi(): void {
    const draft = this.composer.draft;
    const bound = Boolean(draft.root);
    const chip = element("folder-chip");
    chip.textContent = bound ? `${draft.folderName ?? draft.root} · change` : "Choose folder";
    chip.title = bound ? (draft.root ?? "") : "Use an existing folder";
    const use = element("choose");
    use.textContent = bound ? "+ Change folder" : "+ Use folder";
    use.title = bound ? "Change folder" : "Use an existing folder";
    const footer = element("folder-footer");
    footer.hidden = bound;
    footer.textContent = draft.mode === "scratch" ? "Creates a new project in Documents" : "Pick a folder";
    const empty = draft.mode === "existing" && !bound;
    element("folder-empty").hidden = !empty;
    element("recents-section").hidden = empty || element("recent").childElementCount === 0;
    element("examples-section").hidden = empty;
    this.composer.paint();
  }

  // The recent folders: the native list (which adds the folders it knows)
  // from the stored recents, else the stored list; at most four chips.
  async renderRecents(): Promise<void> {
    const list = element("recent");
    let entries: RecentEntry[];
    let stored: RecentEntry[] = [];
    try {
      stored = await invoke<RecentEntry[]>("chat-store.loadRecents");
    } catch {
      stored = [];
    }
    try {
      entries = await invoke<RecentEntry[]>("recent_sessions", { known: stored.map((e) => e.path) });
    } catch {
      entries = stored;
    }
    const shown = entries.slice(0, 4);
    const times = await Promise.all(
      shown.map((e) => {
        const ms = e.mtime !== undefined ? e.mtime * 1000 : (e.t ?? 0);
        return invoke<string>("chat-utils.relativeTime", { ms }).catch(() => "");
      }),
    );
    list.replaceChildren();
    shown.forEach((entry, i) => {
      const li = make("li");
      const chip = button("", "recent-chip recent-folder", entry.path);
      chip.append(make("span", "recent-name", entry.name || folderNameOf({ path: entry.path })), make("span", "recent-time", times[i]));
      chip.addEventListener("click", () => void this.openRecent(entry));
      li.append(chip);
      list.append(li);
    });
    this.updateFolderUi();
  }

  async openRecent(entry: RecentEntry): Promise<void> {
    if (this.composer.runLocked()) {
      showPromptError("Stop the current run before switching folders.");
      return;
    }
    try {
      const root = entry.rootId
        ? { id: entry.rootId, path: entry.path, name: entry.name ?? "" }
        : await invoke<Root>("workspace_root_for_path", { path: entry.path });
      this.applyWorkspaceRoot(root);
      this.clearUntouchedExample();
      this.focusComposer();
    } catch {
      showPromptError("Choose this folder again so Tavrine can authorize file access.");
    }
  }

  // Opens the folder with the remembered editor, else the first candidate
  // that opens it (remembered from then on), else the system's default
  // handler for folders (`rootId` saves resolving the folder's handle).
  async openFolderInEditor(path: string, rootId?: string | null): Promise<void> {
    const remembered = storedEditor();
    const editors = remembered ? [remembered, ...EDITOR_CANDIDATES.filter((e) => e !== remembered)] : EDITOR_CANDIDATES;
    for (const editor of editors) {
      try {
        await shell.openFolderWith(editor, path);
        rememberEditor(editor);
        return;
      } catch (error) {
        if (message(error) === "command shell.openFolderWith not found") {
          showPromptError(EDITOR_NOT_AVAILABLE);
          return;
        }
      }
    }
    await this.revealFolder(path, rootId);
  }

  // Shows a folder in the file manager through its root handle (resolved
  // from the path when there is none).
  async revealFolder(path: string, rootId?: string | null): Promise<void> {
    try {
      const id = rootId || (await invoke<Root>("workspace_root_for_path", { path })).id;
      await invoke("open_workspace_folder", { rootId: id });
    } catch (error) {
      showPromptError(message(error));
    }
  }

  // Copies a path; the prompt error line says when it could not.
  async copyPath(path: string): Promise<void> {
    if (!(await copyToClipboard(path))) showPromptError("Copy failed");
  }

  async openUrl(url: string): Promise<void> {
    try {
      await shell.openUrl(url);
    } catch (error) {
      showPromptError(message(error));
    }
  }
}
