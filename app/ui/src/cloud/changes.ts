// The changes panel of one cloud session: a GitHub session's compare view,
// or a workspace session's checkpoints with their diffs and a revert to any
// of them. Everything the runner sends becomes text nodes; every answer is
// dropped once `isCurrent()` says the user moved on.
import type { RunnerJson } from "./runner-json";

export interface ChangesPanelOptions {
  runnerJson: RunnerJson;
  sessionId: string;
  // Asks the user; true goes ahead.
  confirm: (message: string) => boolean | Promise<boolean>;
  isCurrent: () => boolean;
}

// Shared with the runner's browser viewer (same keys, same values).
const WRAP_KEY = "tavrine_diff_wrap";
const WS_KEY = "tavrine_diff_ws";

function readPref(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writePref(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage refused: the toggle lasts until the panel reloads.
  }
}

// Long diff lines wrap unless the user turned wrapping off.
export function diffWrapPref(): boolean {
  return readPref(WRAP_KEY) !== "off";
}

// "ignore" hides whitespace-only differences; anything else shows them.
export function diffWsPref(): "ignore" | "show" {
  return readPref(WS_KEY) === "ignore" ? "ignore" : "show";
}

type Rec = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const list = (v: unknown): Rec[] =>
  Array.isArray(v) ? v.filter((x): x is Rec => typeof x === "object" && x !== null) : [];
const plural = (n: number, noun: string): string => `${n} ${noun}${n === 1 ? "" : "s"}`;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

function status(text: string): HTMLElement {
  return el("div", "cloud-changes-status", text);
}

function button(text: string, onClick: () => void): HTMLButtonElement {
  const b = el("button", "settings-mini-btn", text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// One line per patch line, classed by its first characters.
export function renderPatch(patch: string): HTMLElement {
  const pre = el("pre", "cloud-diff");
  for (const line of patch.split("\n")) {
    const row = el("div", "", line);
    if (line.startsWith("+++") || line.startsWith("---")) row.className = "meta";
    else if (line.startsWith("@@")) row.className = "hunk";
    else if (line.startsWith("+")) row.className = "add";
    else if (line.startsWith("-")) row.className = "del";
    pre.append(row);
  }
  return pre;
}

// A collapsible file entry: its patch, or why there is none.
function fileEntry(title: string, file: Rec): HTMLElement {
  const details = el("details", "cloud-change-file");
  details.append(el("summary", "", title));
  const patch = str(file["patch"]);
  if (patch) details.append(renderPatch(patch));
  else
    details.append(
      status(file["whitespaceOnly"] === true ? "Whitespace-only change." : "Binary or no content diff available."),
    );
  return details;
}

export async function loadChangesPanel(host: HTMLElement, options: ChangesPanelOptions): Promise<void> {
  const { runnerJson, sessionId, isCurrent } = options;
  host.replaceChildren(status("Loading changes…"));
  host.classList.toggle("nowrap", !diffWrapPref());
  let changes: Rec;
  try {
    changes = await runnerJson(`/api/sessions/${encodeURIComponent(sessionId)}/changes`);
  } catch (error) {
    if (isCurrent()) host.replaceChildren(status(errorText(error)));
    return;
  }
  if (!isCurrent()) return;
  host.replaceChildren();
  const mode = str(changes["mode"]);
  const reload = () => void loadChangesPanel(host, options);

  const tools = el("div", "cloud-changes-tools");
  const wrap = diffWrapPref();
  tools.append(
    button(wrap ? "Wrap: on" : "Wrap: off", () => {
      writePref(WRAP_KEY, wrap ? "off" : "on");
      reload();
    }),
  );
  const hideWs = diffWsPref() === "ignore";
  if (mode === "workspace")
    tools.append(
      button(hideWs ? "Whitespace: hidden" : "Whitespace: shown", () => {
        writePref(WS_KEY, hideWs ? "show" : "ignore");
        reload();
      }),
    );
  host.append(tools);

  if (mode === "github") {
    showGitHub(host, changes);
    return;
  }
  if (mode !== "workspace") {
    host.append(status("No change information available."));
    return;
  }
  await showCheckpoints(host, options, str(changes["workspaceId"]), hideWs);
}

function showGitHub(host: HTMLElement, changes: Rec): void {
  host.append(
    el("div", "cloud-changes-meta", `${str(changes["baseBranch"]) || "default"} ← ${str(changes["branch"])}`),
    el("div", "cloud-changes-meta", plural(list(changes["commits"]).length, "commit")),
  );
  const pr = str(changes["prUrl"]);
  if (pr) host.append(el("div", "cloud-changes-pr", pr));
  const reason = str(changes["reason"]);
  const files = list(changes["files"]);
  if (reason) host.append(status(reason));
  else if (files.length === 0) host.append(status("No file changes on the work branch."));
  else
    for (const f of files)
      host.append(
        fileEntry(
          `${str(f["path"])} (${str(f["status"])}) +${num(f["additions"])} \u2212${num(f["deletions"])}`,
          f,
        ),
      );
}

async function showCheckpoints(
  host: HTMLElement,
  options: ChangesPanelOptions,
  workspaceId: string,
  hideWs: boolean,
): Promise<void> {
  const { runnerJson, sessionId, isCurrent } = options;
  const base = `/api/workspaces/${encodeURIComponent(workspaceId)}/checkpoints`;
  let answer: Rec;
  try {
    answer = await runnerJson(`${base}?sessionId=${encodeURIComponent(sessionId)}`);
  } catch (error) {
    if (isCurrent()) host.append(status(errorText(error)));
    return;
  }
  if (!isCurrent()) return;
  const checkpoints = list(answer["checkpoints"]);
  if (checkpoints.length === 0) {
    host.append(status("No checkpoints yet — they appear once the agent edits files."));
    return;
  }
  for (const cp of checkpoints) {
    const id = encodeURIComponent(str(cp["id"]));
    const turn = num(cp["turn"]);
    const label = str(cp["label"]);
    const row = el("div", "cloud-cp-row");
    const info = el(
      "div",
      "cloud-cp-info",
      `Turn ${turn}${label ? ` \u00b7 ${label}` : ""} — ${plural(num(cp["fileCount"]), "file")}`,
    );
    const actions = el("div", "cloud-cp-actions");
    row.append(info, actions);
    if (label !== "baseline") {
      let shown: HTMLElement | null = null;
      const view = button("View diff", async () => {
        if (shown) {
          shown.remove();
          shown = null;
          view.textContent = "View diff";
          return;
        }
        const diff = el("div", "cloud-cp-diff", "Loading diff…");
        shown = diff;
        row.append(diff);
        view.textContent = "Hide diff";
        try {
          const answer = await runnerJson(`${base}/${id}/diff${hideWs ? "?whitespace=ignore" : ""}`);
          if (!isCurrent() || shown !== diff) return;
          const files = list(answer["files"]);
          diff.replaceChildren();
          if (files.length === 0) diff.append(status("No file changes."));
          for (const f of files) diff.append(fileEntry(`${str(f["path"])} (${str(f["status"])})`, f));
          const total = num(answer["totalFiles"]);
          if (total > files.length) diff.append(status(`…and ${total - files.length} more files.`));
        } catch (error) {
          if (isCurrent() && shown === diff) diff.replaceChildren(status(errorText(error)));
        }
      });
      actions.append(view);
    }
    actions.append(
      button("Revert to here", async () => {
        const question = `Restore the workspace to turn ${turn}${label ? ` (${label})` : ""}? Later changes are rolled back and will sync to your Mac.`;
        if (!(await options.confirm(question)) || !isCurrent()) return;
        let text: string;
        try {
          const answer = await runnerJson(`${base}/${id}/revert`, { method: "POST", body: {} });
          const n = Array.isArray(answer["changed"]) ? answer["changed"].length : 0;
          text = `Reverted ${plural(n, "file")}. Open the chat to sync the rollback locally.`;
        } catch (error) {
          text = errorText(error);
        }
        if (isCurrent()) row.append(status(text));
      }),
    );
    host.append(row);
  }
}
