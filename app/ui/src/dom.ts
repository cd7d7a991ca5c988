// Element builders of the transcript: bubbles, tool lines and tool summary
// rows. Text from a chat only ever becomes text nodes or goes through the
// Markdown renderer.
import { copyIcon, renderMarkdown } from "./markdown";

export interface ToolCallEntry {
  name: string;
  args: string;
  result: string | null;
}

function make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text) made.textContent = text;
  return made;
}

export function bubbleAction(label: string | SVGElement, title: string): HTMLButtonElement {
  const button = make("button", "bubble-action", typeof label === "string" ? label : "");
  if (typeof label !== "string") {
    button.append(label);
    button.setAttribute("aria-label", title);
  }
  button.type = "button";
  button.title = title;
  return button;
}

const COPY_FEEDBACK_MS = 1400;

// A copy button: copies what `text()` gives when pressed and shows ✓ (or !
// when the clipboard refused) for a moment before its icon comes back.
function copyAction(title: string, text: () => string): HTMLButtonElement {
  const button = bubbleAction(copyIcon(), title);
  button.addEventListener("click", async () => {
    let mark = "✓";
    try {
      await navigator.clipboard.writeText(text());
    } catch {
      mark = "!";
    }
    button.textContent = mark;
    setTimeout(() => button.replaceChildren(copyIcon(button.ownerDocument)), COPY_FEEDBACK_MS);
  });
  return button;
}

export function formatBubbleTime(date = new Date()): string {
  const two = (n: number): string => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

// A bubble of class "bubble {cls}": user bubbles show `who` and their two
// actions; the body is Markdown or preformatted text; assistant bubbles get
// a footer with a copy button and the local time.
// `copyText`, when given, is what the copy button copies (a streamed
// answer's whole text so far, shown or not).
export function buildBubble(cls: string, who: string, text: string, options: { markdown?: boolean; copyText?: () => string } = {}): HTMLElement {
  const bubble = make("div", `bubble ${cls}`);
  if (cls.split(" ").includes("user")) {
    const head = make("div", "bubble-head");
    const edit = bubbleAction("Edit", "Restore this prompt");
    // The composer takes the prompt back (it listens for this event).
    edit.addEventListener("click", () =>
      document.dispatchEvent(new CustomEvent("tavrine:restore-prompt", { detail: text })),
    );
    head.append(make("span", "bubble-who", who), copyAction("Copy prompt", () => text), edit);
    bubble.append(head);
  }
  const body = make(options.markdown ? "div" : "pre", options.markdown ? "bubble-body markdown" : "bubble-body plain");
  const shown = options.copyText ?? ((): string => text || (body.innerText ?? body.textContent ?? ""));
  if (options.markdown) body.append(renderMarkdown(text));
  else body.textContent = text;
  bubble.append(body);
  if (cls.split(" ").includes("assistant")) {
    const foot = make("div", "bubble-foot");
    foot.append(copyAction("Copy assistant output", shown), make("span", "bubble-time", formatBubbleTime()));
    bubble.append(foot);
  }
  return bubble;
}

function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

// A chip with the label and, when given, the detail on one line, cut to 80
// characters for results and 120 otherwise.
export function buildToolLine(label: string, detail = "", isResult = false): HTMLElement {
  const line = make("div", "tool-line");
  line.append(make("span", "tool-chip", label));
  const flat = detail.replace(/\s+/g, " ").trim();
  if (flat) line.append(make("span", "tool-detail", cut(flat, isResult ? 80 : 120)));
  return line;
}

const PHRASES: Record<string, (n: number) => string> = {
  list_files: (n) => (n === 1 ? "listed files" : `listed files ${n} times`),
  read_file: (n) => `read ${n} file${n === 1 ? "" : "s"}`,
  write_file: (n) => `wrote ${n} file${n === 1 ? "" : "s"}`,
  delete_file: (n) => `deleted ${n} file${n === 1 ? "" : "s"}`,
  fetch_url: (n) => `fetched ${n} URL${n === 1 ? "" : "s"}`,
  fetch_url_rendered: (n) => `rendered ${n} URL${n === 1 ? "" : "s"}`,
  crawl_site: (n) => `crawled ${n} site${n === 1 ? "" : "s"}`,
  search_index: (n) => `searched index ${n} time${n === 1 ? "" : "s"}`,
  create_branch: (n) => (n === 1 ? "created a branch" : `created ${n} branches`),
  open_pull_request: (n) => (n === 1 ? "opened a pull request" : `opened ${n} pull requests`),
  get_pr_checks: (n) => (n === 1 ? "checked PR status" : `checked PR status ${n} times`),
  deploy_worker: (n) => (n === 1 ? "deployed a worker" : `deployed ${n} workers`),
};

// "Read 3 files, wrote 2 files, and ran lint 1 time": one phrase per tool,
// in order of first appearance.
export function summarizeToolCalls(calls: readonly { name: string }[]): string {
  if (!calls.length) return "No tool calls";
  const counts = new Map<string, number>();
  for (const call of calls) counts.set(call.name, (counts.get(call.name) ?? 0) + 1);
  const phrases = [...counts].map(([name, n]) => PHRASES[name]?.(n) ?? `ran ${name} ${n} time${n === 1 ? "" : "s"}`);
  let text: string;
  if (phrases.length === 1) text = phrases[0] ?? "";
  else if (phrases.length === 2) text = phrases.join(" and ");
  else text = `${phrases.slice(0, -1).join(", ")}, and ${phrases.at(-1)}`;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const SUMMARY_FIELD_MAX = 1600;

function summaryField(text: string): string {
  return text.length > SUMMARY_FIELD_MAX ? `${text.slice(0, SUMMARY_FIELD_MAX)}\n…[truncated]` : text;
}

// A collapsed row headed by the summary; opened, each call's name,
// arguments and result.
export function buildToolSummaryLine(calls: readonly ToolCallEntry[]): HTMLElement {
  const row = make("details", "tool-summary");
  row.append(make("summary", "", summarizeToolCalls(calls)));
  for (const call of calls) {
    const entry = make("div", "tool-summary-call");
    entry.append(make("div", "tool-summary-name", call.name));
    if (call.args) entry.append(make("pre", "tool-summary-args", summaryField(call.args)));
    if (call.result) entry.append(make("pre", "tool-summary-result", summaryField(call.result)));
    row.append(entry);
  }
  return row;
}

// The answer's feedback thumbs, before the time in its footer; `send`
// receives 1 or -1 and the button pressed.
export function appendFeedbackActions(bubble: HTMLElement, send: (feedback: 1 | -1, button: HTMLButtonElement) => void): void {
  const foot = bubble.querySelector(".bubble-foot");
  if (!foot || foot.querySelector(".feedback")) return;
  const group = make("span", "feedback");
  const up = bubbleAction("👍", "Mark this response helpful");
  const down = bubbleAction("👎", "Mark this response unhelpful");
  up.addEventListener("click", () => send(1, up));
  down.addEventListener("click", () => send(-1, down));
  group.append(up, down);
  foot.insertBefore(group, foot.querySelector(".bubble-time"));
}

export function removeFeedbackActions(bubble: HTMLElement): void {
  bubble.querySelector(".bubble-foot .feedback")?.remove();
}

// Only the latest answer keeps its thumbs.
export function keepLatestFeedbackActions(pane: HTMLElement, latest: HTMLElement): void {
  for (const group of pane.querySelectorAll(".bubble-foot .feedback")) if (!latest.contains(group)) group.remove();
}

export interface TransferPayload {
  direction?: unknown;
  text?: unknown;
  progress?: unknown;
  completed?: unknown;
  total?: unknown;
}

// A transfer row: "Local" and "Tavrine" at its ends, a bar and a caption.
export function buildTransferProgress(): HTMLElement {
  const row = make("div", "transfer");
  const ends = make("div", "transfer-ends");
  ends.append(make("span", "transfer-from"), make("span", "transfer-percent"), make("span", "transfer-to"));
  const bar = make("div", "transfer-bar");
  bar.append(make("div", "transfer-fill"));
  row.append(ends, bar, make("div", "transfer-caption"));
  return row;
}

// The fraction is `progress` (a percentage when above 1), else completed /
// total, else 0; clamped to 0..1.
export function transferFraction(payload: TransferPayload): number {
  let fraction = 0;
  if (typeof payload.progress === "number" && Number.isFinite(payload.progress)) {
    fraction = payload.progress > 1 ? payload.progress / 100 : payload.progress;
  } else if (typeof payload.total === "number" && payload.total > 0 && typeof payload.completed === "number") {
    fraction = payload.completed / payload.total;
  }
  return Math.min(1, Math.max(0, fraction || 0));
}

export function updateTransferProgress(row: HTMLElement, payload: TransferPayload): void {
  const down = payload.direction === "cloud-to-local";
  const fraction = transferFraction(payload);
  const percent = Math.floor(fraction * 100);
  const set = (selector: string, text: string): void => {
    const found = row.querySelector(selector);
    if (found) found.textContent = text;
  };
  set(".transfer-from", down ? "Tavrine" : "Local");
  set(".transfer-to", down ? "Local" : "Tavrine");
  set(".transfer-percent", `${percent}%`);
  const fill = row.querySelector<HTMLElement>(".transfer-fill");
  if (fill) fill.style.width = `${percent}%`;
  const caption =
    typeof payload.text === "string" && payload.text
      ? payload.text
      : fraction >= 1
        ? down
          ? "Synced to Local"
          : "Synced to Tavrine"
        : down
          ? "Syncing from Tavrine"
          : "Syncing to Tavrine";
  set(".transfer-caption", caption);
  row.dataset.direction = down ? "cloud-to-local" : "local-to-cloud";
}
