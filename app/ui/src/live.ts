// The live side of the chat pane: the thinking indicator, the streamed
// answer bubble (rendered at most once per frame), tool lines as calls run,
// and the cards that ask the user to act (approve a tool call, undo a run's
// file changes). Text from a run only ever becomes text nodes or goes
// through the Markdown renderer.
import { buildBubble, buildToolLine, buildToolSummaryLine, type ToolCallEntry } from "./dom";
import { hydrateCodeBlocks, renderMarkdown } from "./markdown";

export interface RunPayload {
  [key: string]: unknown;
  text?: string;
  name?: string;
  args?: string;
  id?: string;
  arguments?: unknown;
  responseRendered?: boolean;
}

function make<K extends keyof HTMLElementTagNameMap>(tag: K, className = "", text = ""): HTMLElementTagNameMap[K] {
  const made = document.createElement(tag);
  if (className) made.className = className;
  if (text) made.textContent = text;
  return made;
}

function button(label: string, title: string, className = ""): HTMLButtonElement {
  const made = make("button", className, label);
  made.type = "button";
  made.title = title;
  return made;
}

// "4.2s" below a minute, then "1m 5s".
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, ms) / 1000;
  if (seconds < 60) return `${(Math.floor(seconds * 10) / 10).toFixed(1)}s`;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

// Asks in the page (never a native dialog): answers true on the confirm
// button, false on cancel or Escape.
export function confirmInPage(options: { title: string; message: string; confirmLabel: string; danger?: boolean }): Promise<boolean> {
  const dialog = make("dialog", "confirm-dialog");
  const confirm = button(options.confirmLabel, "", options.danger ? "danger" : "");
  const cancel = button("Cancel", "", "secondary");
  const actions = make("div", "card-actions");
  actions.append(cancel, confirm);
  dialog.append(make("h3", "", options.title), make("p", "", options.message), actions);
  document.body.append(dialog);
  return new Promise((resolve) => {
    const close = (answer: boolean): void => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    confirm.addEventListener("click", () => close(true));
    cancel.addEventListener("click", () => close(false));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      close(false);
    });
    dialog.showModal();
    confirm.focus();
  });
}

const APPROVAL_ARGS_MAX = 4000;

function approvalArguments(raw: unknown): string {
  let text: string;
  if (typeof raw === "string") {
    try {
      text = JSON.stringify(JSON.parse(raw), null, 2);
    } catch {
      text = raw;
    }
  } else {
    text = JSON.stringify(raw ?? {}, null, 2);
  }
  return text.length > APPROVAL_ARGS_MAX ? text.slice(0, APPROVAL_ARGS_MAX) : text;
}

export interface ApprovalHandlers {
  // Sends the decision; rejects with the core's text.
  decide(decision: "approved" | "denied"): Promise<void>;
  // After a decision went through.
  decided(): void;
}

export interface RestoreHandlers {
  // The folder's run lock: a restore waits until no run holds it.
  locked(): boolean;
  // Puts the files back; answers how many paths were restored.
  restore(): Promise<number>;
  restored(): void;
}

interface LiveBubble {
  element: HTMLElement;
  body: HTMLElement;
  text: string;
  queued: boolean;
  // The text before `frozen` is rendered once and kept: it ends with a
  // blank line outside a code fence, after which the renderer starts afresh.
  // Only the rest is rendered again, so a long answer costs each frame the
  // size of its last blocks, not of the whole answer.
  frozen: number;
  // The text of the last render; a text that does not continue it is
  // rendered from scratch.
  seen: string;
  scanned: number;
  inFence: boolean;
  tail: ChildNode[];
}

const FENCE_OPEN = /^ *`{3,}[A-Za-z0-9_+-]*\s*$/;
const FENCE_CLOSE = /^ *`{3,}\s*$/;

// The end of the last complete blank line outside a fence in `text` from
// `live.scanned` on (advancing the scan over complete lines), or -1.
function lastBoundary(live: LiveBubble, text: string): number {
  let boundary = -1;
  let at = live.scanned;
  for (;;) {
    const lf = text.indexOf("\n", at);
    const cr = text.indexOf("\r", at);
    let end: number;
    let next: number;
    if (cr >= 0 && (lf < 0 || cr < lf)) {
      // "\r" or "\r\n"; a "\r" at the very end may still get its "\n".
      if (cr + 1 >= text.length) break;
      end = cr;
      next = text[cr + 1] === "\n" ? cr + 2 : cr + 1;
    } else if (lf >= 0) {
      end = lf;
      next = lf + 1;
    } else {
      break;
    }
    const line = text.slice(at, end);
    if (live.inFence) {
      if (FENCE_CLOSE.test(line)) live.inFence = false;
    } else if (FENCE_OPEN.test(line)) {
      live.inFence = true;
    } else if (!line.trim()) {
      boundary = next;
    }
    at = next;
  }
  live.scanned = at;
  return boundary;
}

export class LiveTranscript {
  private indicator: HTMLElement | null = null;
  private indicatorLabel: HTMLElement | null = null;
  private indicatorTime: HTMLElement | null = null;
  private indicatorStarted = 0;
  private indicatorTimer: number | undefined;
  private live: LiveBubble | null = null;
  private pending: ToolCallEntry[] = [];
  private pendingLines: HTMLElement[] = [];
  // Counts renders of the streamed bubble, for the page's own checks.
  renders = 0;

  constructor(readonly pane: HTMLElement) {}

  // Appends at the bottom, keeping the indicator last; follows the bottom
  // only when the reader was already there.
  append(element: HTMLElement): void {
    const scroller = document.scrollingElement ?? document.documentElement;
    const atBottom = scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
    this.pane.hidden = false;
    this.pane.append(element);
    if (this.indicator) this.pane.append(this.indicator);
    if (atBottom) scroller.scrollTop = scroller.scrollHeight;
  }

  // Starts over for a replayed transcript or a new chat.
  reset(): void {
    this.hideThinking();
    this.live = null;
    this.pending = [];
    this.pendingLines = [];
  }

  showThinking(label = "Thinking", tone: "working" | "stopping" = "working"): void {
    if (!this.indicator) {
      const indicator = make("div", "thinking");
      indicator.setAttribute("role", "status");
      const squares = make("span", "thinking-squares");
      for (let i = 0; i < 9; i++) squares.append(make("i"));
      this.indicatorLabel = make("span", "thinking-label");
      this.indicatorTime = make("span", "thinking-time");
      indicator.append(squares, this.indicatorLabel, this.indicatorTime);
      this.indicator = indicator;
      this.indicatorStarted = performance.now();
      this.indicatorTimer = window.setInterval(() => this.tick(), 100);
      this.append(indicator);
    }
    this.indicator.classList.toggle("stopping", tone === "stopping");
    if (this.indicatorLabel) this.indicatorLabel.textContent = label;
    this.tick();
  }

  hideThinking(): void {
    window.clearInterval(this.indicatorTimer);
    this.indicatorTimer = undefined;
    this.indicator?.remove();
    this.indicator = null;
  }

  thinkingLabel(): string | null {
    return this.indicator ? (this.indicatorLabel?.textContent ?? "") : null;
  }

  private tick(): void {
    if (this.indicatorTime) this.indicatorTime.textContent = formatElapsed(performance.now() - this.indicatorStarted);
  }

  addBubble(cls: string, who: string, text: string, markdown = false): HTMLElement {
    const bubble = buildBubble(cls, who, text, { markdown });
    if (markdown) hydrateCodeBlocks(bubble);
    this.append(bubble);
    return bubble;
  }

  addToolLine(label: string, detail = "", isResult = false): void {
    this.append(buildToolLine(label, detail, isResult));
  }

  // A call shows as a line while it runs; the calls since the last visible
  // text fold into one summary row when text follows.
  recordToolCall(name: string, args: string): void {
    this.pending.push({ name, args, result: null });
    const line = buildToolLine(name, args);
    line.classList.add("running");
    this.pendingLines.push(line);
    this.append(line);
  }

  recordToolResult(name: string, text: string): void {
    const index = this.pending.findLastIndex((entry) => entry.name === name && entry.result === null);
    if (index < 0) {
      this.pending.push({ name, args: "", result: text });
      return;
    }
    const entry = this.pending[index];
    if (entry) entry.result = text;
    this.pendingLines[index]?.classList.remove("running");
  }

  flushToolSummary(): void {
    if (!this.pending.length) return;
    const row = buildToolSummaryLine(this.pending);
    const first = this.pendingLines.find((line) => line.isConnected);
    if (first) first.replaceWith(row);
    else this.append(row);
    for (const line of this.pendingLines) line.remove();
    this.pending = [];
    this.pendingLines = [];
  }

  // Streamed text: the bubble takes the whole text so far and renders once
  // per animation frame however many fragments arrive.
  streamText(text: string): void {
    if (!this.live) {
      const element = buildBubble("assistant streaming", "", "", { markdown: true });
      const body = element.querySelector<HTMLElement>(".bubble-body");
      if (!body) return;
      this.live = { element, body, text: "", queued: false, frozen: 0, seen: "", scanned: 0, inFence: false, tail: [] };
      this.append(element);
    }
    const live = this.live;
    live.text = text;
    if (live.queued) return;
    live.queued = true;
    requestAnimationFrame(() => {
      live.queued = false;
      if (this.live !== live) return;
      this.renderLive(live, false);
    });
  }

  private renderLive(live: LiveBubble, final: boolean): void {
    this.renders++;
    const text = live.text;
    if (!text.startsWith(live.seen)) {
      // Not a continuation (a reset or a different final text): start over.
      live.body.replaceChildren();
      live.frozen = live.scanned = 0;
      live.inFence = false;
      live.tail = [];
    }
    const boundary = lastBoundary(live, text);
    if (boundary > live.frozen) {
      // Settled blocks go in a chunk the browser may skip laying out and
      // painting while it is off screen.
      const settled = document.createElement("div");
      settled.className = "md-chunk";
      settled.append(renderMarkdown(text.slice(live.frozen, boundary)));
      const first = live.tail[0];
      if (first) first.before(settled);
      else live.body.append(settled);
      live.frozen = boundary;
    }
    live.seen = text;
    for (const node of live.tail) node.remove();
    const tail = renderMarkdown(text.slice(live.frozen));
    live.tail = [...tail.childNodes];
    live.body.append(tail);
    if (final) hydrateCodeBlocks(live.body);
  }

  // Ends the streamed bubble with the final text when one is given; without
  // a live bubble a non-blank final text becomes a bubble of its own.
  finishStream(finalText?: string): void {
    const live = this.live;
    this.live = null;
    if (!live) {
      if (finalText?.trim()) this.addBubble("assistant", "", finalText, true);
      return;
    }
    if (finalText?.trim()) live.text = finalText;
    this.renderLive(live, true);
    live.element.classList.remove("streaming");
  }

  hasLiveBubble(): boolean {
    return this.live !== null;
  }

  // One event of the current chat's run.
  renderEvent(kind: string, payload: RunPayload, approval?: ApprovalHandlers): void {
    const text = typeof payload.text === "string" ? payload.text : "";
    switch (kind) {
      case "assistant_delta":
        this.flushToolSummary();
        this.streamText(typeof payload.total === "string" ? payload.total : text);
        this.showThinking("Writing");
        break;
      case "assistant_stream_reset":
        if (this.live) this.streamText("");
        break;
      case "assistant_stream_done":
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream(text);
        break;
      case "assistant":
        if (!text.trim()) {
          this.finishStream();
          break;
        }
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream(text);
        break;
      case "tool_call": {
        this.finishStream();
        const name = payload.name || "tool";
        this.recordToolCall(name, typeof payload.args === "string" ? payload.args : JSON.stringify(payload.args ?? ""));
        this.showThinking(`Running ${name}`);
        break;
      }
      case "tool_result":
        this.recordToolResult(payload.name || "tool", text);
        this.showThinking("Thinking");
        break;
      case "done":
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream();
        if (!payload.responseRendered) this.addBubble("assistant final", "", text || "Finished.", true);
        break;
      case "credits":
      case "error":
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream();
        this.addBubble("assistant error", "", text || "Something went wrong.");
        break;
      case "stopped":
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream();
        this.addToolLine("■ Stopped by you");
        break;
      case "status":
        this.addToolLine("· Cloud", text || "Working");
        this.showThinking(text || "Working");
        break;
      case "approval":
        // The paused call stays a running line above its card until the
        // answer's text folds it into the summary.
        this.hideThinking();
        this.finishStream();
        if (approval) this.renderApprovalCard(payload, approval);
        break;
      case "approval_cancelled":
        this.removeApprovalCard(String(payload.id ?? ""));
        break;
    }
  }

  private removeApprovalCard(callId: string): void {
    for (const card of this.pane.querySelectorAll<HTMLElement>(".card-approval")) {
      if (card.dataset.callId === callId) card.remove();
    }
  }

  renderApprovalCard(payload: RunPayload, handlers: ApprovalHandlers): HTMLElement {
    const callId = String(payload.id ?? "");
    this.removeApprovalCard(callId);
    const name = payload.name || "tool";
    const card = make("div", "run-card card-approval");
    card.dataset.callId = callId;
    const body = make(
      "p",
      "card-body",
      payload.local === false || payload.sessionId
        ? "The cloud session is paused until you approve this action. It stays paused even if you close the app."
        : "This Mac run is paused before changing files. Approve to run this exact action, or deny to leave its bytes unchanged.",
    );
    const approve = button("Approve", "Run this action and continue", "primary");
    const deny = button("Deny", "Skip this action; the agent continues without it", "secondary");
    const actions = make("div", "card-actions");
    actions.append(approve, deny);
    card.append(make("h3", "card-title", `Approval required: ${name}`), body, make("pre", "card-args", approvalArguments(payload.arguments)), actions);
    const send = async (decision: "approved" | "denied"): Promise<void> => {
      approve.disabled = deny.disabled = true;
      try {
        await handlers.decide(decision);
      } catch (error) {
        approve.disabled = deny.disabled = false;
        body.textContent = `Could not submit the decision: ${error instanceof Error ? error.message : String(error)}`;
        return;
      }
      handlers.decided();
      this.addToolLine(decision === "approved" ? "✓ Approved" : "✗ Denied", name);
      card.remove();
      this.showThinking("Thinking");
    };
    approve.addEventListener("click", () => void send("approved"));
    deny.addEventListener("click", () => void send("denied"));
    this.append(card);
    return card;
  }

  renderRestoreCard(affected: readonly string[], handlers: RestoreHandlers): HTMLElement {
    for (const old of this.pane.querySelectorAll(".card-restore")) old.remove();
    const card = make("div", "run-card card-restore");
    const n = affected.length;
    const body = make(
      "p",
      "card-body",
      n ? `Tavrine kept the pre-run version of ${n} affected path${n === 1 ? "" : "s"}.` : "Tavrine kept a recoverable pre-run snapshot.",
    );
    const undo = button("Undo / Restore files", "Restore the affected paths to their pre-run state", "secondary");
    const actions = make("div", "card-actions");
    actions.append(undo);
    card.append(make("h3", "card-title", "Local changes can be restored"), body, actions);
    undo.addEventListener("click", async () => {
      if (handlers.locked()) {
        body.textContent = "Stop the active run in this workspace before restoring files.";
        return;
      }
      const confirmed = await confirmInPage({
        title: "Restore pre-run files?",
        message: "This replaces the paths changed by that Local run with their saved pre-run versions.",
        confirmLabel: "Restore files",
        danger: true,
      });
      if (!confirmed) return;
      undo.disabled = true;
      let count: number;
      try {
        count = await handlers.restore();
      } catch (error) {
        undo.disabled = false;
        body.textContent = `Could not restore files: ${error instanceof Error ? error.message : String(error)}`;
        return;
      }
      handlers.restored();
      card.remove();
      this.addToolLine("✓ Restored local files", `${count || n} path(s)`);
    });
    this.append(card);
    return card;
  }
}
