// The live side of the chat pane: the thinking indicator, the streamed
// answer bubble (rendered at most once per frame), tool lines as calls run,
// and the cards that ask the user to act (approve a tool call, undo a run's
// file changes). Text from a run only ever becomes text nodes or goes
// through the Markdown renderer.
import {
  appendFeedbackActions,
  buildBubble,
  buildToolLine,
  buildToolSummaryLine,
  buildTransferProgress,
  keepLatestFeedbackActions,
  updateTransferProgress,
  type ToolCallEntry,
  type TransferPayload,
} from "./dom";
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
export function confirmInPage(options: { title: string; message: string; confirmLabel: string; cancelLabel?: string; danger?: boolean }): Promise<boolean> {
  const dialog = make("dialog", "confirm-dialog");
  const confirm = button(options.confirmLabel, "", options.danger ? "danger" : "");
  const cancel = button(options.cancelLabel ?? "Cancel", "", "secondary");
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
  // Whether the run still waits on this call (after a refused decision).
  waiting(): boolean;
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
  rate: HTMLElement;
  // The text already rendered into settled chunks: it ends with a blank
  // line outside a code fence, after which the renderer starts afresh, so
  // only `tail` (the text after it) is rendered again. A long answer costs
  // each frame the size of its last blocks, not of the whole answer.
  settled: string[];
  settledLength: number;
  tail: string;
  // How far `tail` was scanned for line ends, and whether that point lies
  // in a code fence.
  scanned: number;
  inFence: boolean;
  tailNodes: ChildNode[];
  queued: boolean;
  startedAt: number;
  // Set once the stream ended: the renders left work off the rest of the
  // final text, then wire the code blocks.
  finishing: boolean;
  // Waiters for the bubble to show all of its text.
  waiters: (() => void)[];
  // About how many characters fit on one of the body's lines.
  columns: number;
}

export interface GatewayIds {
  aiGatewayLogId?: string | undefined;
  aiGatewayId?: string | undefined;
}

// A render settles text in slices of about SLICE_TEXT, as long as the
// frame's budget lasts; what is left waits for the next frame. A backlog
// (fragments faster than frames on a busy machine, a chat shown again, the
// end of a long answer) so costs the page frames of a bounded length.
const SLICE_TEXT = 1024;
const FRAME_BUDGET_MS = 8;

// A chunk the browser has not laid out yet takes the height its text would
// about need: a line per `columns` characters of a line, half a line for a
// blank one. Once laid out, the browser keeps its real height.
const LINE_EM = 1.2;
const CHAR_EM = 0.55;
const LINE_BREAK = /\r\n?|\n/;

export function estimateLines(text: string, columns: number): number {
  let lines = 0;
  for (const line of text.split(LINE_BREAK)) lines += line.trim() ? Math.ceil(line.length / columns) : 0.5;
  return lines;
}

const FENCE_OPEN = /^ *`{3,}[A-Za-z0-9_+-]*\s*$/;
const FENCE_CLOSE = /^ *`{3,}\s*$/;
const LINE_END = /[\r\n]/g;

// The end of the last complete blank line outside a fence in `live.tail`
// from `live.scanned` on (advancing the scan over complete lines), or -1.
// Once one is found, the scan stops at `limit`.
function lastBoundary(live: LiveBubble, limit = Infinity): number {
  const text = live.tail;
  let boundary = -1;
  let at = live.scanned;
  for (;;) {
    if (boundary >= 0 && at >= limit) break;
    // The next line end only: searching "\n" and "\r" apart would scan
    // to the end of the text for the one that is absent, once per line.
    LINE_END.lastIndex = at;
    const found = LINE_END.exec(text);
    if (!found) break;
    const end = found.index;
    let next: number;
    if (text[end] === "\r") {
      // "\r" or "\r\n"; a "\r" at the very end may still get its "\n".
      if (end + 1 >= text.length) break;
      next = text[end + 1] === "\n" ? end + 2 : end + 1;
    } else {
      next = end + 1;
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

// Resolves whoever waits for `live` to show all of its text.
function release(live: LiveBubble): void {
  for (const resolve of live.waiters.splice(0)) resolve();
}

// The speed read-out's setting, for every read-out at once.
export const STREAM_RATE_KEY = "tavrine_show_stream_rate";
export function applyStreamRateSetting(): void {
  let on = false;
  try {
    on = window.localStorage.getItem(STREAM_RATE_KEY) === "1";
  } catch {
    // No storage: the read-out stays hidden.
  }
  document.documentElement.classList.toggle("show-stream-rate", on);
}

// "≈{rate} tok/s" for `length` UTF-16 units streamed since `startedAt`.
export function streamRate(length: number, startedAt: number, now = performance.now()): string {
  const tokens = Math.max(1, Math.ceil(length / 4));
  const seconds = Math.max(0.1, (now - startedAt) / 1000);
  return `≈${Math.max(1, Math.round(tokens / seconds))} tok/s`;
}

export interface UnlockOptions {
  reason: "gateway-auth" | "workers-ai-quota";
  text?: string;
  model: string;
  modelName: string;
  defaultModel: string;
  defaultModelName: string;
}

export interface UnlockHandlers {
  // Runs the chat again; `model` when it switches to another model first.
  // Answers false, doing nothing, while the chat's folder is locked.
  retry(model?: string): boolean;
  // Given for a cloud run paused for credits: cancels its session. Rejects
  // with the reason it could not.
  stopCloudRun?: () => Promise<void>;
}

const LINKS = {
  gatewayDashboard: "https://dash.cloudflare.com/?to=/:account/ai/ai-gateway",
  workersAiDashboard: "https://dash.cloudflare.com/?to=/:account/ai/workers-ai",
  gatewayBillingDocs: "https://developers.cloudflare.com/ai-gateway/features/unified-billing/",
  workersAiPricing: "https://developers.cloudflare.com/workers-ai/platform/pricing/",
};

function link(label: string, title: string, href: string, className = ""): HTMLAnchorElement {
  const made = make("a", className, label);
  made.href = href;
  made.title = title;
  made.target = "_blank";
  made.rel = "noreferrer noopener";
  return made;
}

// A text that reads like a refused provider key or missing credit.
const GATEWAY_FAILURE = /authenticat|unauthor|api key|provider key|payment required|\bbilling\b|insufficient|\bcredits?\b|quota|\b40[123]\b/i;
export function looksLikeGatewayAuthFailure(text: string): boolean {
  return GATEWAY_FAILURE.test(text);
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
  // Whether the view keeps to the bottom as the streamed bubble grows: until
  // the reader scrolls up, and again once they are back at the bottom.
  private following = true;
  private lastTop = 0;
  // Watches the streamed bubble (and the last one that ended, whose chunks
  // take their real heights only once laid out): while following, any
  // change of its size goes back to the bottom before it is painted.
  private sizes: ResizeObserver;
  // Counts renders of the streamed bubble, for the page's own checks.
  renders = 0;

  constructor(readonly pane: HTMLElement) {
    applyStreamRateSetting();
    window.addEventListener("storage", (event) => {
      if (event.key === STREAM_RATE_KEY || event.key === null) applyStreamRateSetting();
    });
    (LiveTranscript.scroller() as HTMLElement).style.overflowAnchor = "none";
    window.addEventListener("scroll", () => this.noteScroll(), { passive: true });
    this.sizes = new ResizeObserver((entries) => {
      for (const entry of entries) {
        const live = this.live?.element === entry.target ? this.live : this.ended?.element === entry.target ? this.ended : null;
        if (live && entry.contentRect.width > 0) live.columns = this.columnsOf(live, entry.contentRect.width);
      }
      if (!entries.some((entry) => entry.target.isConnected)) return;
      // A scroll of this frame may not have had its event yet.
      this.noteScroll();
      if (this.following) this.toBottom();
    });
  }

  private fontPx = 0;

  private columnsOf(live: LiveBubble, width: number): number {
    if (!this.fontPx) this.fontPx = parseFloat(getComputedStyle(live.body).fontSize) || 16;
    return Math.max(20, Math.floor(width / (this.fontPx * CHAR_EM)));
  }

  private static scroller(): Element {
    return document.scrollingElement ?? document.documentElement;
  }

  private toBottom(): void {
    const scroller = LiveTranscript.scroller();
    scroller.scrollTop = scroller.scrollHeight;
    this.lastTop = scroller.scrollTop;
  }

  // A scroll up leaves the bottom; reaching the bottom follows it again.
  // While following, the browser's scroll anchoring is off: it would move
  // the view up when a chunk in view takes a smaller real height, which
  // would read as the reader scrolling up.
  private noteScroll(): void {
    const scroller = LiveTranscript.scroller();
    const top = scroller.scrollTop;
    if (scroller.scrollHeight - top - scroller.clientHeight <= 2) this.follow(true);
    else if (top < this.lastTop) this.follow(false);
    this.lastTop = top;
  }

  private follow(on: boolean): void {
    if (this.following === on) return;
    this.following = on;
    (LiveTranscript.scroller() as HTMLElement).style.overflowAnchor = on ? "none" : "";
  }

  // Appends at the bottom, keeping the indicator last; follows the bottom
  // only when the reader was already there.
  append(element: HTMLElement): void {
    const scroller = LiveTranscript.scroller();
    const atBottom = this.following || scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 80;
    this.pane.hidden = false;
    this.pane.append(element);
    if (this.indicator) this.pane.append(this.indicator);
    if (atBottom) {
      this.follow(true);
      this.toBottom();
    }
  }

  // Starts over for a replayed transcript or a new chat.
  reset(): void {
    this.hideThinking();
    if (this.live) release(this.live);
    this.sizes.disconnect();
    this.live = null;
    this.ended = null;
    this.transfer = null;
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
      this.tick();
      this.append(indicator);
    }
    // Called for every streamed fragment: the DOM is touched only when the
    // label or tone changes (the timer keeps the elapsed time).
    if (this.indicator.classList.contains("stopping") !== (tone === "stopping")) this.indicator.classList.toggle("stopping");
    if (this.indicatorLabel && this.indicatorLabel.textContent !== label) this.indicatorLabel.textContent = label;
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

  addBubble(cls: string, who: string, text: string, markdown = false, ids: GatewayIds = {}): HTMLElement {
    const bubble = buildBubble(cls, who, text, { markdown });
    if (markdown) hydrateCodeBlocks(bubble);
    this.append(bubble);
    this.offerFeedback(bubble, ids);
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

  // Streamed text: each fragment is added to the bubble, which renders at
  // most once per animation frame however many fragments arrive.
  appendStream(piece: string, startedAt = performance.now()): void {
    const live = this.liveBubble(startedAt);
    if (!live) return;
    live.tail += piece;
    this.queueRender(live);
  }

  // Shows a chat's streamed text so far (returning to a chat that is still
  // streaming), with its code blocks wired: at once, or over the next
  // frames when it is long.
  restoreStream(text: string, startedAt: number): void {
    this.live = null;
    const live = this.liveBubble(startedAt);
    if (!live) return;
    live.tail = text;
    hydrateCodeBlocks(live.body);
    this.renderLive(live);
  }

  // A retried model attempt: the bubble starts over, empty.
  resetStream(): void {
    const live = this.live;
    if (!live) return;
    this.restart(live, "");
    live.startedAt = performance.now();
    this.renderLive(live);
  }

  private liveBubble(startedAt: number): LiveBubble | null {
    if (this.live) return this.live;
    // Copy takes the whole text so far, also what is not shown yet.
    const whole = (): string => made.settled.join("") + made.tail;
    const element = buildBubble("assistant streaming", "", "", { markdown: true, copyText: whole });
    const body = element.querySelector<HTMLElement>(".bubble-body");
    if (!body) return null;
    const rate = make("span", "stream-rate", "streaming…");
    element.querySelector(".bubble-foot")?.insertBefore(rate, element.querySelector(".bubble-time"));
    const made: LiveBubble = {
      element,
      body,
      rate,
      settled: [],
      settledLength: 0,
      tail: "",
      scanned: 0,
      inFence: false,
      tailNodes: [],
      queued: false,
      startedAt,
      finishing: false,
      waiters: [],
      columns: 80,
    };
    this.live = made;
    this.append(element);
    // The bubble that ended before this one takes its real size by now.
    this.sizes.disconnect();
    this.sizes.observe(element);
    return made;
  }

  private queueRender(live: LiveBubble): void {
    if (live.queued) return;
    live.queued = true;
    requestAnimationFrame(() => {
      live.queued = false;
      // A bubble no longer streaming renders on only to finish, and only
      // while it is shown.
      if (live.finishing ? !live.element.isConnected : this.live !== live) {
        release(live);
        return;
      }
      this.renderLive(live);
    });
  }

  private restart(live: LiveBubble, text: string): void {
    live.body.replaceChildren();
    live.settled = [];
    live.settledLength = 0;
    live.tail = text;
    live.scanned = 0;
    live.inFence = false;
    live.tailNodes = [];
  }

  private renderLive(live: LiveBubble): void {
    this.renders++;
    const deadline = performance.now() + FRAME_BUDGET_MS;
    let more = false;
    // Each slice of settled blocks goes in a chunk of its own, which the
    // browser may skip laying out and painting while it is off screen: a
    // view that follows the bottom lays out the last few slices, not all
    // that a frame settled. A chunk is never changed once the browser has
    // styled it: adding to one costs more style work than the new blocks
    // alone.
    const first = live.tailNodes[0] ?? null;
    for (;;) {
      const boundary = lastBoundary(live, SLICE_TEXT);
      if (boundary <= 0) break;
      const settled = live.tail.slice(0, boundary);
      const chunk = document.createElement("div");
      chunk.className = "md-chunk";
      chunk.style.containIntrinsicSize = `auto ${(estimateLines(settled, live.columns) * LINE_EM).toFixed(1)}em`;
      chunk.append(renderMarkdown(settled));
      live.body.insertBefore(chunk, first);
      live.settled.push(settled);
      live.settledLength += settled.length;
      live.tail = live.tail.slice(boundary);
      live.scanned -= boundary;
      if (performance.now() >= deadline) {
        // The rest of the settled text, and the tail after it, show over
        // the next frames. The old tail is inside the chunks by now.
        more = true;
        break;
      }
    }
    for (const node of live.tailNodes) node.remove();
    live.tailNodes = [];
    if (!more) {
      const tail = renderMarkdown(live.tail);
      live.tailNodes = [...tail.childNodes];
      live.body.append(tail);
    }
    if (!live.finishing) {
      const length = live.settledLength + live.tail.length;
      if (length) live.rate.textContent = streamRate(length, live.startedAt);
    }
    if (more) {
      this.queueRender(live);
      return;
    }
    release(live);
  }

  // Resolves once the streamed bubble and the last one that ended show all
  // of their text (or are gone).
  async rendered(): Promise<void> {
    for (const live of [this.live, this.ended]) {
      if (live?.queued) await new Promise<void>((resolve) => live.waiters.push(resolve));
    }
  }

  // The last bubble whose stream ended: its final renders may still go on.
  private ended: LiveBubble | null = null;

  // Ends the streamed bubble with the final text when one is given (and the
  // answer's gateway ids); without a live bubble a non-blank final text
  // becomes a bubble of its own. What the bubble already shows stays: only
  // the rest of the final text is rendered, over several frames when long.
  finishStream(finalText?: string, ids: GatewayIds = {}): void {
    const live = this.live;
    this.live = null;
    if (!live) {
      if (finalText?.trim()) this.addBubble("assistant", "", finalText, true, ids);
      return;
    }
    if (finalText?.trim()) this.takeFinalText(live, finalText);
    const length = live.settledLength + live.tail.length;
    if (length) live.rate.textContent = streamRate(length, live.startedAt);
    live.finishing = true;
    this.ended = live;
    // The body's one listener serves the code blocks rendered later too.
    hydrateCodeBlocks(live.body);
    live.element.classList.remove("streaming");
    this.offerFeedback(live.element, ids);
    this.renderLive(live);
  }

  // Keeps the settled chunks when the final text begins with their text;
  // otherwise the bubble starts over with it.
  private takeFinalText(live: LiveBubble, text: string): void {
    let at = 0;
    for (const piece of live.settled) {
      if (!text.startsWith(piece, at)) {
        this.restart(live, text);
        return;
      }
      at += piece.length;
    }
    const rest = text.slice(at);
    if (rest === live.tail) return;
    live.tail = rest;
    live.scanned = 0;
    live.inFence = false;
  }

  hasLiveBubble(): boolean {
    return this.live !== null;
  }

  // Sends a thumb for an answer; set by the composer.
  feedback: ((feedback: 1 | -1, ids: GatewayIds) => Promise<void>) | null = null;

  private offerFeedback(bubble: HTMLElement, ids: GatewayIds): void {
    if (!ids.aiGatewayLogId) return;
    appendFeedbackActions(bubble, (value, pressed) => void this.sendFeedback(value, pressed, ids));
    keepLatestFeedbackActions(this.pane, bubble);
  }

  private async sendFeedback(value: 1 | -1, pressed: HTMLButtonElement, ids: GatewayIds): Promise<void> {
    if (!this.feedback) {
      pressed.title = "Tavrine deployment is not configured for AI Gateway feedback.";
      return;
    }
    pressed.disabled = true;
    pressed.title = "Sending…";
    try {
      await this.feedback(value, ids);
      pressed.classList.add("sent");
      pressed.title = "Feedback sent";
    } catch (error) {
      pressed.disabled = false;
      pressed.title = `Feedback failed: ${error instanceof Error ? error.message : String(error)} — click to retry`;
    }
  }

  private transfer: HTMLElement | null = null;

  // One row per run, updated in place.
  renderTransferProgress(payload: TransferPayload): void {
    if (!this.transfer || !this.transfer.isConnected) {
      this.transfer = buildTransferProgress();
      this.append(this.transfer);
    }
    updateTransferProgress(this.transfer, payload);
  }

  // A new run's transfers get a row of their own.
  endTransfer(): void {
    this.transfer = null;
  }

  // Asks the user to fix billing for a model that could not run.
  renderUnlockCard(options: UnlockOptions, handlers: UnlockHandlers): HTMLElement {
    for (const old of this.pane.querySelectorAll(".card-unlock")) old.remove();
    const card = make("div", "run-card card-unlock");
    const actions = make("div", "card-actions");
    const more = make("details", "card-more");
    more.append(make("summary", "", "More options"));
    const retry = (model?: string): void => {
      if (handlers.retry(model)) card.remove();
    };
    let title: string;
    let body: string;
    let learnMore: string;
    if (options.reason === "gateway-auth") {
      title = "This model needs AI Gateway setup";
      body = "Add credits (Unified Billing) for the simplest path, or bring your own API keys. It's a one-time setup in the Cloudflare dashboard.";
      actions.append(link("Add credits (Unified Billing)", "Open AI Gateway in the Cloudflare dashboard to add credits", LINKS.gatewayDashboard, "button primary"));
      const again = button("Try again", "Continue the run after setting up provider authentication", "secondary");
      again.addEventListener("click", () => retry());
      actions.append(again);
      more.append(link("Add your own API keys", "Store provider API keys (BYOK) on the selected AI Gateway", `${LINKS.gatewayDashboard}/provider-keys`));
      learnMore = LINKS.gatewayBillingDocs;
    } else {
      const isDefault = options.model === options.defaultModel;
      title = `Couldn't run ${options.modelName}`;
      body = `${options.modelName} runs on Workers AI. Cloudflare rejected the request before it finished — try a Free-tier default model, shorten the prompt, or check Workers AI usage.`;
      if (!isDefault) {
        const other = button(`Retry with ${options.defaultModelName}`, `Switch to ${options.defaultModel} and retry`, "primary");
        other.addEventListener("click", () => retry(options.defaultModel));
        actions.append(other);
      }
      const again = button("Try again", "Retry with the current model", isDefault ? "primary" : "secondary");
      again.addEventListener("click", () => retry());
      actions.append(again);
      more.append(
        link("Choose AI Gateway model", "Open Settings to choose a model billed through AI Gateway (needs credits or API keys)", "#settings/models"),
        link("View Workers AI usage", "Open the Workers AI dashboard for quota and usage", LINKS.workersAiDashboard),
      );
      learnMore = LINKS.workersAiPricing;
    }
    const bodyText = make("p", "card-body", body);
    const stopCloudRun = handlers.stopCloudRun;
    if (stopCloudRun) {
      const stop = button("Stop cloud run", "Cancel this paused cloud session before deleting it", "secondary");
      stop.addEventListener("click", async () => {
        stop.disabled = true;
        try {
          await stopCloudRun();
        } catch (error) {
          stop.disabled = false;
          bodyText.textContent = `Could not stop the cloud run: ${error instanceof Error ? error.message : String(error)}`;
          return;
        }
        card.remove();
      });
      actions.append(stop);
    }
    card.append(make("h3", "card-title", title), bodyText, actions, more);
    if (options.text) {
      const details = make("details", "card-details");
      details.append(make("summary", "", "Error details"), make("pre", "card-args", options.text));
      card.append(details);
    }
    card.append(link("Learn more ↗", "", learnMore, "card-learn"));
    this.append(card);
    return card;
  }

  // Set by the composer: shows the unlock card for a credits or billing
  // error event of the current chat, answering false when the event is
  // not about billing.
  unlock: ((kind: string, payload: RunPayload) => boolean) | null = null;

  // One event of the current chat's run.
  renderEvent(kind: string, payload: RunPayload, approval?: ApprovalHandlers): void {
    const text = typeof payload.text === "string" ? payload.text : "";
    const ids: GatewayIds = {
      aiGatewayLogId: typeof payload.aiGatewayLogId === "string" ? payload.aiGatewayLogId : undefined,
      aiGatewayId: typeof payload.aiGatewayId === "string" ? payload.aiGatewayId : undefined,
    };
    switch (kind) {
      case "assistant_delta":
        this.flushToolSummary();
        this.appendStream(text);
        this.showThinking("Writing");
        break;
      case "assistant_stream_reset":
        this.resetStream();
        break;
      case "assistant_stream_done":
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream(text, ids);
        break;
      case "assistant":
        if (!text.trim()) {
          this.finishStream();
          break;
        }
        this.flushToolSummary();
        this.hideThinking();
        this.finishStream(text, ids);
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
        if (!this.unlock?.(kind, payload)) this.addBubble("assistant error", "", text || "Something went wrong.");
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
      case "transfer":
        this.renderTransferProgress(payload);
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
    // The run goes on as soon as the core has the decision, so its next
    // events (its end among them) may arrive before the answer does: the
    // decision takes the card's place at once, and a refused one gives it
    // back while the run still waits.
    const send = async (decision: "approved" | "denied"): Promise<void> => {
      approve.disabled = deny.disabled = true;
      const line = buildToolLine(decision === "approved" ? "✓ Approved" : "✗ Denied", name);
      card.replaceWith(line);
      this.showThinking("Thinking");
      try {
        await handlers.decide(decision);
      } catch (error) {
        if (!line.isConnected || !handlers.waiting()) {
          line.remove();
          return;
        }
        approve.disabled = deny.disabled = false;
        body.textContent = `Could not submit the decision: ${error instanceof Error ? error.message : String(error)}`;
        line.replaceWith(card);
        this.hideThinking();
        return;
      }
      handlers.decided();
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
