// The changes panel: a GitHub session's comparison with its base branch, or
// a workspace session's checkpoints with their diffs and revert.
import { api, errorText } from "./api";
import { confirmAction, toast } from "./dialogs";
import { $, button, collapsible, h } from "./dom";
import { page, type Json } from "./state";

const WRAP_KEY = "tavrine_diff_wrap";
const WS_KEY = "tavrine_diff_ws";

const wrapOn = (): boolean => localStorage.getItem(WRAP_KEY) !== "off";
const hideWhitespace = (): boolean => localStorage.getItem(WS_KEY) === "ignore";

let loadedFor: string | null = null;
let reloadOpenDiffs: () => void = () => {};

export function closeChanges(): void {
  loadedFor = null;
  const panel = $("changes");
  panel.hidden = true;
  panel.replaceChildren();
  $("changes-toggle").setAttribute("aria-pressed", "false");
}

export function toggleChanges(): void {
  const panel = $("changes");
  if (!panel.hidden) {
    closeChanges();
    return;
  }
  panel.hidden = false;
  $("changes-toggle").setAttribute("aria-pressed", "true");
  void loadChanges();
}

// A unified diff, one styled line per line of the patch.
export function patchView(patch: string): HTMLElement {
  const pre = h("pre", { class: "patch" });
  const lines = patch.split("\n");
  if (lines.length > 1 && lines.at(-1) === "") lines.pop();
  for (const line of lines) {
    let cls = "ctx";
    if (line.startsWith("+++") || line.startsWith("---")) cls = "meta";
    else if (line.startsWith("@@")) cls = "hunk";
    else if (line.startsWith("+")) cls = "add";
    else if (line.startsWith("-")) cls = "del";
    pre.append(h("span", { class: `line ${cls}` }, line), "\n");
  }
  return pre;
}

function header(workspace: boolean): HTMLElement {
  const wrap = h("label", { class: "toggle" }, h("input", { type: "checkbox", checked: wrapOn() }), " Wrap");
  wrap.querySelector("input")!.addEventListener("change", (ev) => {
    localStorage.setItem(WRAP_KEY, (ev.target as HTMLInputElement).checked ? "on" : "off");
    $("changes").classList.toggle("nowrap", !wrapOn());
  });
  const bar = h("div", { class: "changes-head" }, h("strong", null, "Changes"), wrap);
  if (workspace) {
    const ws = h("label", { class: "toggle" }, h("input", { type: "checkbox", checked: hideWhitespace() }), " Hide whitespace");
    ws.querySelector("input")!.addEventListener("change", (ev) => {
      localStorage.setItem(WS_KEY, (ev.target as HTMLInputElement).checked ? "ignore" : "show");
      reloadOpenDiffs();
    });
    bar.append(ws);
  }
  return bar;
}

export async function loadChanges(): Promise<void> {
  const s = page.open;
  const panel = $("changes");
  if (!s) return;
  loadedFor = s.id;
  panel.classList.toggle("nowrap", !wrapOn());
  panel.replaceChildren(h("p", { class: "muted" }, "Loading changes…"));
  let changes: Json;
  try {
    changes = await api<Json>(`/sessions/${s.id}/changes`);
  } catch (err) {
    if (loadedFor === s.id) panel.replaceChildren(h("p", { class: "error" }, errorText(err)));
    return;
  }
  if (loadedFor !== s.id) return;
  if (changes.mode === "workspace") await renderCheckpoints(s.id, String(changes.workspaceId ?? ""));
  else renderGitHub(changes);
}

function renderGitHub(c: Json): void {
  const panel = $("changes");
  const commits: Json[] = Array.isArray(c.commits) ? c.commits : [];
  const files: Json[] = Array.isArray(c.files) ? c.files : [];
  const branch = h("div", { class: "branch" }, h("code", null, String(c.baseBranch || "default")), " ← ", h("code", null, String(c.branch ?? "")));
  const body: Node[] = [branch];
  if (typeof c.prUrl === "string" && /^https:\/\//i.test(c.prUrl))
    body.push(h("a", { href: c.prUrl, target: "_blank", rel: "noopener noreferrer", class: "pr-link" }, "Pull request ↗"));
  body.push(h("div", { class: "muted" }, `${commits.length} commit${commits.length === 1 ? "" : "s"}`));
  if (c.reason) body.push(h("p", { class: "muted" }, String(c.reason)));
  if (commits.length) {
    body.push(h("h3", null, "Commits"));
    body.push(
      h(
        "ul",
        { class: "commits" },
        ...commits.map((m) => h("li", null, h("code", null, String(m.sha ?? "").slice(0, 7)), " — ", String(m.message ?? "").split("\n")[0] ?? "")),
      ),
    );
  }
  for (const f of files) {
    const title = h(
      "span",
      null,
      `${f.path} (${f.status}) `,
      h("span", { class: "adds" }, `+${Number(f.additions) || 0}`),
      " ",
      h("span", { class: "dels" }, `−${Number(f.deletions) || 0}`),
    );
    const content = typeof f.patch === "string" && f.patch ? patchView(f.patch) : h("p", { class: "muted" }, "No content diff available.");
    body.push(collapsible(title, content, "file"));
  }
  panel.replaceChildren(header(false), ...body);
}

function checkpointLine(cp: Json): string {
  const when = new Date(Number(cp.createdAt) || 0).toLocaleString();
  return `Turn ${cp.turn} · ${cp.label || "step"} — ${Number(cp.fileCount) || 0} file(s) · ${when}`;
}

async function renderCheckpoints(sessionId: string, workspaceId: string): Promise<void> {
  const panel = $("changes");
  let list: Json[];
  try {
    const r = await api<Json>(`/workspaces/${workspaceId}/checkpoints?sessionId=${encodeURIComponent(sessionId)}`);
    list = Array.isArray(r.checkpoints) ? r.checkpoints : [];
  } catch (err) {
    if (loadedFor === sessionId) panel.replaceChildren(header(true), h("p", { class: "error" }, errorText(err)));
    return;
  }
  if (loadedFor !== sessionId) return;
  const openDiffs = new Map<string, () => Promise<void>>();
  reloadOpenDiffs = () => {
    for (const load of openDiffs.values()) void load();
  };
  if (!list.length) {
    panel.replaceChildren(header(true), h("p", { class: "muted" }, "No checkpoints yet — they appear once the agent starts editing files."));
    return;
  }
  const rows = list.map((cp) => {
    const id = String(cp.id);
    const diff = h("div", { class: "cp-diff", hidden: true });
    const load = async (): Promise<void> => {
      diff.replaceChildren(h("p", { class: "muted" }, "Loading diff…"));
      try {
        const q = hideWhitespace() ? "?whitespace=ignore" : "";
        const d = await api<Json>(`/workspaces/${workspaceId}/checkpoints/${id}/diff${q}`);
        diff.replaceChildren(...fileDiffs(d));
      } catch (err) {
        diff.replaceChildren(h("p", { class: "error" }, errorText(err)));
      }
    };
    const actions = h("div", { class: "cp-actions" });
    if (cp.label !== "baseline") {
      actions.append(
        button("View diff", () => {
          diff.hidden = !diff.hidden;
          if (diff.hidden) openDiffs.delete(id);
          else {
            openDiffs.set(id, load);
            void load();
          }
        }),
      );
    }
    actions.append(button("Revert to here", (ev) => void revert(workspaceId, cp, ev.currentTarget as HTMLButtonElement)));
    return h("li", { class: "checkpoint" }, h("div", { class: "cp-line" }, checkpointLine(cp)), actions, diff);
  });
  panel.replaceChildren(header(true), h("ul", { class: "checkpoints" }, ...rows));
}

function fileDiffs(d: Json): Node[] {
  const files: Json[] = Array.isArray(d.files) ? d.files : [];
  const out: Node[] = files.map((f) => {
    let body: Node;
    if (f.binary) body = h("p", { class: "muted" }, "Binary or too large to diff.");
    else if (f.whitespaceOnly) body = h("p", { class: "muted" }, "Whitespace-only change.");
    else if (typeof f.patch === "string" && f.patch) body = patchView(f.patch);
    else body = h("p", { class: "muted" }, "No content diff available.");
    const d = collapsible(`${f.path} (${f.status})`, body, "file");
    d.open = true;
    return d;
  });
  const more = (Number(d.totalFiles) || 0) - files.length;
  if (more > 0) out.push(h("p", { class: "muted" }, `…and ${more} more files.`));
  if (!out.length) out.push(h("p", { class: "muted" }, "No changes."));
  return out;
}

async function revert(workspaceId: string, cp: Json, b: HTMLButtonElement): Promise<void> {
  const ok = await confirmAction(
    "Revert workspace?",
    `The workspace will be restored to turn ${cp.turn} (${cp.label || "step"}). Files changed after this point are rolled back and will sync to your machine.`,
    "Revert",
    true,
  );
  if (!ok) return;
  b.disabled = true;
  try {
    const r = await api<Json>(`/workspaces/${workspaceId}/checkpoints/${cp.id}/revert`, { method: "POST", body: {} });
    const n = Array.isArray(r.changed) ? r.changed.length : 0;
    toast(`Reverted ${n} file(s).`, "info");
    await loadChanges();
  } catch (err) {
    toast(errorText(err));
    b.disabled = false;
  }
}
