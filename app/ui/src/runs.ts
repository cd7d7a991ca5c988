// The composer and the run lifecycle: a prompt starts a run of the current
// chat in its folder (after a short grace period that Escape cancels), Stop
// cancels it, an interrupted run is picked up when its chat opens and a
// failed one can be tried again. The core runs the agent and records every
// event in the chat before it reaches the page; the page sends intents and
// shows what comes back.
import { bridge } from "./bridge";
import { LiveTranscript, confirmInPage, looksLikeGatewayAuthFailure, type ApprovalHandlers, type GatewayIds, type RunPayload } from "./live";
import { renderChatTranscript, type ChatMessage } from "./transcript";
import { runModelChoice } from "./settings/models-tab";

const { invoke, listen } = bridge();

export const STARTING_GRACE_MS = 450;

// The Run button names the send shortcut as the platform's keyboards do.
const RUN_LABEL = /^Mac/.test(navigator.platform) ? "Run (⌘↵)" : "Run (Ctrl+↵)";

interface Root {
  id: string;
  path: string;
  name: string;
}

export interface Chat {
  id: string;
  root?: string | null;
  rootId?: string | null;
  mode?: string;
  target?: string;
  model?: string;
  messages?: ChatMessage[];
  localSnapshot?: { rootId?: unknown; runId?: unknown; affected?: unknown } | null;
}

interface RunEvent {
  id: string;
  seq: number;
  kind: string;
  payload: RunPayload;
}

type RunKind = "local" | "cloud";

interface ActiveRun {
  id: string | null;
  kind: RunKind;
  chatId: string;
  rootId: string;
  stopping: boolean;
  reportedStop: boolean;
  pendingApproval: RunPayload | null;
  // A cloud run's record as its last "cloud_state" gave it.
  cloud: { status?: unknown; sessionId?: unknown } | null;
}

// What the core says of a run that goes on.
interface RunningRun {
  id: string;
  chatId: string | null;
  rootId: string;
  pendingApproval: RunPayload | null;
  streamed: string;
}

// A chat's answer while it streams, kept for when its chat is shown.
interface StreamDraft {
  parts: string[];
  startedAt: number;
}

export interface Draft {
  mode: "scratch" | "existing";
  root: string | null;
  rootId: string | null;
  folderName: string | null;
  target: RunKind;
  interaction: "default" | "plan";
  approvalPolicy: "auto" | "supervised";
  approvalPolicyExplicit: boolean;
}

const COMMANDS = {
  local: { start: "local-agent.start", resume: "local-agent.resume", retry: "local-agent.retry", cancel: "local-agent.cancel", decide: "local-agent.decide" },
  cloud: {
    start: "cloud-workspace.start",
    resume: "cloud-workspace.resume",
    retry: "cloud-workspace.retry",
    cancel: "cloud-workspace.cancel",
    decide: "cloud-workspace.decide",
  },
} as const;

export const BUSY_TEXT = "Another chat is already running in this workspace.";

// The composer choices kept across launches (errors ignored).
function stored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A full or missing storage only loses the preference.
  }
}

function element<T extends HTMLElement = HTMLElement>(id: string): T {
  const found = document.getElementById(id);
  if (!found) throw new Error(`the page has no #${id}`);
  return found as T;
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class Composer {
  readonly draft: Draft;
  private starting: { cancelled: boolean; cancel: () => void } | null = null;
  private readonly active = new Map<string, ActiveRun>(); // by chat id
  private readonly byRunId = new Map<string, ActiveRun>(); // by run (event) id
  private readonly early = new Map<string, RunEvent[]>();
  private readonly drafts = new Map<string, StreamDraft>(); // by chat id
  private startsInFlight = 0;
  private currentChatId: string | null = null;
  private readonly prompt = element<HTMLTextAreaElement>("prompt");
  private readonly send = element<HTMLButtonElement>("send");
  private readonly error = element("prompt-error");
  // The runs the core already had when the page opened.
  private readonly attached: Promise<void>;
  private models: { defaultId: string; names: Map<string, string> } = { defaultId: "", names: new Map() };

  constructor(readonly live: LiveTranscript) {
    const approval = stored("tavrine_approval");
    this.draft = {
      mode: "scratch",
      root: null,
      rootId: null,
      folderName: null,
      target: "local",
      interaction: stored("tavrine_interaction") === "plan" ? "plan" : "default",
      approvalPolicy: approval === "supervised" ? "supervised" : "auto",
      approvalPolicyExplicit: approval !== null,
    };
    if (this.draft.interaction === "plan") this.draft.target = "cloud";
    listen<RunEvent>("local-agent.event", (event) => this.onEvent(event));
    listen<RunEvent>("cloud-workspace.event", (event) => this.onEvent(event));
    live.unlock = (kind, payload) => this.showUnlock(kind, payload);
    live.feedback = (feedback, ids) => this.sendFeedback(feedback, ids);
    this.attached = this.attachRunning();
    // "Edit" on a sent prompt puts its text back into the composer.
    document.addEventListener("tavrine:restore-prompt", (event) => {
      const text = (event as CustomEvent<unknown>).detail;
      if (typeof text !== "string") return;
      this.prompt.value = text;
      this.prompt.focus();
    });
    void this.loadModels();
    this.wire();
    this.paint();
  }

  private async loadModels(): Promise<void> {
    try {
      const constants = await invoke<{ MODELS: { id: string; name: string }[]; DEFAULT_MODEL_ID: string }>("models.constants");
      this.models = { defaultId: constants.DEFAULT_MODEL_ID, names: new Map(constants.MODELS.map((m) => [m.id, m.name])) };
    } catch (error) {
      console.error(error);
    }
  }

  // Runs that went on while the page was away (a reload): their events
  // come to this page from now on.
  private async attachRunning(): Promise<void> {
    for (const kind of ["local", "cloud"] as const) {
      let runs: RunningRun[] = [];
      try {
        runs = await invoke<RunningRun[]>(kind === "local" ? "local-agent.runs" : "cloud-workspace.runs");
      } catch (error) {
        console.error(error);
      }
      for (const running of runs) {
        if (!running.chatId || this.byRunId.has(running.id)) continue;
        const run = this.track(running.id, kind, running.chatId, running.rootId);
        run.pendingApproval = running.pendingApproval;
        if (running.streamed) this.drafts.set(running.chatId, { parts: [running.streamed], startedAt: performance.now() });
      }
    }
  }

  // What the runs of this window do, by chat: the rail's pills read it,
  // so they change with the events that change it.
  runState(chatId: string): "running" | "stopping" | null {
    const run = this.active.get(chatId);
    return run ? (run.stopping ? "stopping" : "running") : null;
  }

  // Set by the workspace: repaints what shows the runs (the rail). A run's
  // end waits for it before the composer shows the run as over.
  onRunsChanged: (() => Promise<void>) | null = null;

  private runsChanged(): Promise<void> {
    return this.onRunsChanged?.().catch((error) => console.error(error)) ?? Promise.resolve();
  }

  private track(id: string, kind: RunKind, chatId: string, rootId: string): ActiveRun {
    const run: ActiveRun = { id, kind, chatId, rootId, stopping: false, reportedStop: false, pendingApproval: null, cloud: null };
    this.active.set(chatId, run);
    this.byRunId.set(id, run);
    return run;
  }

  // Until the current chat is loaded the composer takes no folder choice
  // or run, so the loaded chat never overrides what the user chose.
  private loaded = false;

  setCurrentChat(chat: Chat | null): void {
    this.loaded = true;
    this.currentChatId = chat?.id ?? null;
    if (chat?.root && chat.rootId) {
      this.draft.root = chat.root;
      this.draft.rootId = chat.rootId;
      this.draft.folderName = chat.root.split("/").filter(Boolean).at(-1) ?? chat.root;
      this.draft.mode = chat.mode === "existing" ? "existing" : "scratch";
    }
    if (chat?.target === "cloud" || chat?.target === "local") this.draft.target = chat.target;
    this.paint();
  }

  // Shows a chat: its stored transcript, then what its run is doing now
  // (its streamed answer so far and its pending approval), its restore card,
  // or an interrupted run picked up again.
  async openChat(chat: Chat | null): Promise<void> {
    await this.attached;
    this.live.reset();
    this.live.pane.hidden = !renderChatTranscript(this.live.pane, chat?.messages ?? []);
    this.setCurrentChat(chat);
    if (!chat) return;
    const run = this.active.get(chat.id);
    if (chat.localSnapshot && !run) this.showRestoreCard(chat.id, chat.localSnapshot);
    if (run) {
      this.showRunning(run);
      return;
    }
    await this.resumeChat(chat);
  }

  private showRunning(run: ActiveRun): void {
    const draft = this.drafts.get(run.chatId);
    if (run.stopping) this.live.showThinking("Stopping", "stopping");
    else this.live.showThinking(draft ? "Writing" : "Thinking");
    if (draft) this.live.restoreStream(draft.parts.join(""), draft.startedAt);
    if (run.pendingApproval) {
      this.live.hideThinking();
      this.live.renderApprovalCard(run.pendingApproval, this.approvalHandlers(run, run.pendingApproval));
    }
    this.paint();
  }

  // An approved folder chosen by the user: the next run goes there.
  chooseFolder(root: Root): boolean {
    if (this.blockWhileRunning("Stop the current run before switching folders.")) return false;
    this.draft.mode = "existing";
    this.draft.root = root.path;
    this.draft.rootId = root.id;
    this.draft.folderName = root.name;
    this.paint();
    return true;
  }

  // A new folder in Documents, made when the next run starts.
  newFolder(): void {
    if (this.blockWhileRunning("Stop the current run before switching folders.")) return;
    this.draft.mode = "scratch";
    this.draft.root = this.draft.rootId = this.draft.folderName = null;
    this.paint();
  }

  private wire(): void {
    this.prompt.addEventListener("input", () => {
      this.prompt.style.height = "auto";
      this.prompt.style.height = `${Math.min(this.prompt.scrollHeight, 180)}px`;
      this.paint();
    });
    this.prompt.addEventListener("keydown", (event) => {
      if (event.key === "Escape") {
        event.preventDefault();
        if (this.starting) this.cancelStarting();
        else this.stopSession();
      } else if (event.key === "ArrowUp" && !this.prompt.value && !this.runLocked()) {
        const last = stored("tavrine_last_prompt");
        if (last) {
          event.preventDefault();
          this.prompt.value = last;
          this.prompt.setSelectionRange(last.length, last.length);
          this.paint();
        }
      } else if (event.key === "Enter" && (!event.shiftKey || event.metaKey)) {
        event.preventDefault();
        if (this.starting) this.cancelStarting();
        else if (!this.runLocked()) void this.startSession();
      }
    });
    this.send.addEventListener("click", () => {
      if (this.currentRun()) this.stopSession();
      else if (this.starting) this.cancelStarting();
      else void this.startSession();
    });
    element("target-local").addEventListener("click", () => this.setRunTarget("local"));
    element("target-cloud").addEventListener("click", () => this.setRunTarget("cloud"));
    element("mode-plan").addEventListener("click", () => this.toggleRunMode("plan"));
    element("mode-supervised").addEventListener("click", () => this.toggleRunMode("supervised"));
  }

  private currentRun(): ActiveRun | undefined {
    return this.currentChatId ? this.active.get(this.currentChatId) : undefined;
  }

  // The current chat has a run, another chat's run holds the draft's
  // folder, or a run is about to start.
  runLocked(): boolean {
    if (this.starting || this.currentRun()) return true;
    const rootId = this.draft.rootId;
    return rootId !== null && [...this.active.values()].some((run) => run.rootId === rootId);
  }

  private blockWhileRunning(text = "Stop the current run before changing workspace settings."): boolean {
    if (!this.runLocked()) return false;
    this.showError(text);
    return true;
  }

  setRunTarget(target: RunKind): void {
    if (this.draft.target === target) return;
    if (this.blockWhileRunning("Stop the current run before switching run targets.")) return;
    this.draft.target = target;
    this.paint();
  }

  toggleRunMode(kind: "plan" | "supervised"): void {
    if (this.runLocked()) return;
    if (kind === "plan") {
      this.draft.interaction = this.draft.interaction === "plan" ? "default" : "plan";
      if (this.draft.interaction === "plan") this.draft.target = "cloud";
      store("tavrine_interaction", this.draft.interaction);
    } else {
      this.draft.approvalPolicy = this.selectedApprovalPolicy() === "supervised" ? "auto" : "supervised";
      this.draft.approvalPolicyExplicit = true;
      store("tavrine_approval", this.draft.approvalPolicy);
    }
    this.paint();
  }

  // The user's explicit choice, else supervised for a local run in an
  // existing folder.
  selectedApprovalPolicy(): "auto" | "supervised" {
    if (this.draft.approvalPolicyExplicit) return this.draft.approvalPolicy;
    return this.draft.target === "local" && this.draft.mode === "existing" ? "supervised" : "auto";
  }

  private showError(text: string): void {
    this.error.textContent = text;
  }

  paint(): void {
    const run = this.currentRun();
    const locked = this.runLocked();
    const local = this.draft.target === "local";
    if (run) {
      this.send.textContent = run.stopping ? "Stopping…" : "Stop (Esc)";
      this.send.disabled = run.stopping;
      this.send.title = "";
    } else if (this.starting) {
      this.send.textContent = "Cancel (Esc)";
      this.send.disabled = false;
    } else {
      this.send.textContent = RUN_LABEL;
      this.send.disabled = !this.loaded || !this.prompt.value.trim();
      this.send.title = this.send.disabled ? "Describe a task to run" : "";
    }
    this.send.classList.toggle("stop", Boolean(run));
    const pressed = (id: string, on: boolean): void => {
      const chip = element(id);
      chip.setAttribute("aria-pressed", String(on));
      (chip as HTMLButtonElement).disabled = locked;
    };
    pressed("target-local", local);
    pressed("target-cloud", !local);
    pressed("mode-plan", this.draft.interaction === "plan");
    pressed("mode-supervised", this.selectedApprovalPolicy() === "supervised");
    element("mode-plan").hidden = local;
    for (const button of document.querySelectorAll<HTMLButtonElement>(".folder-action")) button.disabled = locked || !this.loaded;
    const state = run ? (run.stopping ? "stopping…" : "working…") : this.starting ? "starting…" : "";
    element("mode-text").textContent = `${local ? "⌂ This Mac" : "☁ Cloudflare"}${state ? ` · ${state}` : ""}`;
    element("folder-label").textContent = this.draft.root
      ? `${this.draft.folderName ?? this.draft.root} — ${this.draft.root}`
      : "A new folder in Documents";
  }

  private cancelStarting(): void {
    this.starting?.cancel();
  }

  // Marks the draft starting (the button becomes Cancel) until the run
  // starts or the start ends; Escape, Enter or the button cancels it.
  private beginStarting(): { cancelled: boolean; cancel: () => void } {
    const starting = {
      cancelled: false,
      cancel: () => {
        starting.cancelled = true;
        this.graceTimer?.();
      },
    };
    this.starting = starting;
    this.paint();
    return starting;
  }
  private graceTimer: (() => void) | null = null;

  // Waits out the grace period; answers false when the start was cancelled.
  private async grace(): Promise<boolean> {
    if (!this.starting || this.starting.cancelled) return false;
    const waited = await new Promise<boolean>((resolve) => {
      const timer = window.setTimeout(() => resolve(true), STARTING_GRACE_MS);
      this.graceTimer = () => {
        window.clearTimeout(timer);
        resolve(false);
      };
    });
    this.graceTimer = null;
    return waited && !this.starting?.cancelled;
  }

  // The runner check before a new turn: a refusal shows its text; a runner
  // without the streaming safeguards is offered an update. Answers whether
  // the turn may go on.
  private async runnerReady(): Promise<boolean> {
    let check: { ok: boolean; error?: string; streaming?: boolean };
    try {
      check = await invoke("connection.check");
    } catch (error) {
      this.showError(message(error));
      return false;
    }
    if (!check.ok) {
      this.showError(check.error ?? "Cloud deployment is not configured.");
      return false;
    }
    if (check.streaming) return true;
    const update = await confirmInPage({
      title: "Update Tavrine worker?",
      message: "This chat needs the latest streaming safeguards. Tavrine will update the Worker in your account, then keep this prompt ready to run.",
      confirmLabel: "Update worker",
      cancelLabel: "Not now",
    });
    if (!update) {
      this.showError("Update the Tavrine Worker before retrying this chat.");
      return false;
    }
    this.showError("Updating the Tavrine Worker…");
    try {
      const updated = await invoke<{ streaming?: boolean }>("connection.updateCurrentWorker");
      if (!updated?.streaming) throw new Error("The updated Worker did not report the required streaming capability.");
    } catch (error) {
      this.showError(`Could not update the Tavrine Worker: ${message(error)}`);
      return false;
    }
    this.showError("");
    return true;
  }

  async startSession(): Promise<void> {
    if (!this.loaded || this.runLocked()) return;
    this.showError("");
    const prompt = this.prompt.value.trim();
    if (prompt.length < 4) {
      this.showError("Describe what you'd like the agent to build.");
      return;
    }
    const starting = this.beginStarting();
    try {
      // A chat whose local run still waits is resolved before a new turn.
      const current = this.currentChatId ? await this.loadChat(this.currentChatId) : null;
      // The draft stays starting meanwhile, so the page never looks ready
      // for another start while this one is still on its way.
      if (current && current.target !== "cloud" && !starting.cancelled && (await this.resumeChat(current))) {
        this.showError("Resolve the pending Local action before starting a new turn.");
        return;
      }
      if (starting.cancelled || !(await this.runnerReady()) || !(await this.grace())) return;
      if (!this.draft.rootId) {
        if (this.draft.mode === "existing") throw new Error("Choose an existing folder first.");
        const name = await invoke<string>("chat-utils.deriveFolderName", { prompt });
        const root = await invoke<Root>("create_session_folder", { name });
        if (starting.cancelled) return;
        this.draft.root = root.path;
        this.draft.rootId = root.id;
        this.draft.folderName = root.name;
      }
      await invoke("chat-store.rememberFolder", { path: this.draft.root, rootId: this.draft.rootId });
      if (starting.cancelled) return;
      store("tavrine_last_prompt", prompt);
      // The composer's model and reasoning (and the account's gateway).
      const choice = await runModelChoice();
      const chat = await this.bindChat(prompt, choice);
      await this.run(chat, prompt, choice);
    } catch (error) {
      this.showError(message(error));
    } finally {
      if (this.starting === starting) this.starting = null;
      this.paint();
    }
  }

  private async loadChat(id: string): Promise<(Chat & Record<string, unknown>) | null> {
    const chats = await invoke<(Chat & Record<string, unknown>)[]>("chat-store.loadChats");
    return chats.find((chat) => chat.id === id) ?? null;
  }

  // The current chat continues when it is in the draft's folder (or still
  // blank); another folder starts a new chat. The chat keeps the run's
  // model and reasoning.
  private async bindChat(prompt: string, choice: Record<string, unknown>): Promise<Chat> {
    const draft = { ...this.storedDraft(), model: choice.model ?? "", reasoning: choice.reasoning ?? "" };
    const current = this.currentChatId ? await this.loadChat(this.currentChatId) : null;
    if (current) {
      const blank = await invoke<boolean>("chat-utils.isBlankChat", { chat: current });
      if ((blank && current.mode === draft.mode) || (!blank && current.rootId === draft.rootId)) {
        if (blank) await invoke("chat-store.touchCurrentChat", { draft });
        else await invoke("chat-store.touchChat", { id: current.id });
        return current;
      }
    }
    const made = await invoke<Chat>("chat-store.createChat", { prompt, draft });
    this.live.reset();
    this.live.pane.replaceChildren();
    return made;
  }

  private storedDraft(): Draft {
    return { ...this.draft, approvalPolicy: this.selectedApprovalPolicy() };
  }

  private async run(chat: Chat, prompt: string, choice: Record<string, unknown>): Promise<void> {
    const prior = chat.messages ?? [];
    const context = (await invoke<boolean>("chat-utils.hasAgentContext", { messages: prior }))
      ? await invoke<ChatMessage[]>("chat-utils.trimIncompleteToolTail", { messages: prior })
      : [];
    const messages = await invoke<ChatMessage[]>("chat-utils.appendUserMessage", { messages: context, prompt });
    const rootId = this.draft.rootId ?? "";
    const kind = this.draft.target;
    if (this.starting?.cancelled) return;
    if ([...this.active.values()].some((run) => run.rootId === rootId)) {
      this.showError(BUSY_TEXT);
      return;
    }
    const policy = this.selectedApprovalPolicy();
    const session: Record<string, unknown> = {
      rootId,
      folderName: this.draft.folderName ?? "",
      fromScratch: this.draft.mode === "scratch",
      prompt,
      messages,
      id: chat.id,
    };
    Object.assign(session, choice);
    if (kind === "local") session.approvalPolicy = policy;
    else {
      if (policy === "supervised") session.approvalPolicy = policy;
      if (this.draft.interaction === "plan") session.interaction = "plan";
    }
    // The core claims the folder and stores the new turn before it answers;
    // the draft stays starting until then.
    const id = await this.startRun(kind, chat.id, rootId, COMMANDS[kind].start, { session, turn: true }, () => {
      this.starting = null;
      this.currentChatId = chat.id;
      if (!this.live.pane.childElementCount && context.length) renderChatTranscript(this.live.pane, context);
      for (const card of this.live.pane.querySelectorAll(".card-restore, .card-unlock")) card.remove();
      this.live.endTransfer();
      this.live.addBubble("user", "You", prompt);
      this.prompt.value = "";
      this.live.showThinking("Thinking");
    });
    if (id) await invoke("chat-store.setCurrentChatId", { id: chat.id });
  }

  // Sends a start, resume or retry; once the core answers with the run's
  // id, `shown` puts the run on screen and the events that came before the
  // answer are handled. Answers the id, or null when nothing started.
  private async startRun(kind: RunKind, chatId: string, rootId: string, command: string, args: object, shown: () => void): Promise<string | null> {
    this.startsInFlight++;
    let answer: { id: string } | null;
    try {
      answer = await invoke<{ id: string } | null>(command, args);
    } catch (error) {
      this.showError(message(error));
      return null;
    } finally {
      this.startsInFlight--;
    }
    if (!answer) return null;
    const run = this.track(answer.id, kind, chatId, rootId);
    if (chatId === this.currentChatId || command === COMMANDS[kind].start) shown();
    this.paint();
    void this.runsChanged();
    const early = this.early.get(answer.id) ?? [];
    if (this.startsInFlight === 0) this.early.clear();
    else this.early.delete(answer.id);
    for (const event of early) this.enqueue(run, event);
    return answer.id;
  }

  // Picks up the chat's interrupted run, if it has one. Answers whether a
  // run started.
  private async resumeChat(chat: Chat): Promise<boolean> {
    if (this.active.has(chat.id)) return false;
    const kind: RunKind = chat.target === "cloud" ? "cloud" : "local";
    const id = await this.startRun(kind, chat.id, chat.rootId ?? "", COMMANDS[kind].resume, { chatId: chat.id }, () =>
      this.live.showThinking(kind === "local" ? "Recovering Local run" : "Resuming cloud run"),
    );
    return id !== null;
  }

  // Runs the chat's failed turn again ("Try again" on its card), with
  // another model when one is named ("Retry with …").
  private retryLocked(chatId: string): boolean {
    return this.active.has(chatId) || (chatId === this.currentChatId && this.runLocked());
  }

  async retryRun(chatId: string, model?: string): Promise<void> {
    if (this.retryLocked(chatId)) return;
    const chat = await this.loadChat(chatId);
    if (!chat) return;
    const kind: RunKind = chat.target === "cloud" ? "cloud" : "local";
    await this.startRun(kind, chatId, chat.rootId ?? "", COMMANDS[kind].retry, model ? { chatId, model } : { chatId }, () => {
      this.live.endTransfer();
      this.live.showThinking("Retrying");
    });
  }

  private onEvent(event: RunEvent): void {
    const run = this.byRunId.get(event.id);
    if (!run) {
      // A start's answer may still be on its way: keep the events of
      // unknown runs only while one is.
      if (!this.startsInFlight) return;
      const list = this.early.get(event.id) ?? [];
      list.push(event);
      this.early.set(event.id, list);
      return;
    }
    this.enqueue(run, event);
  }

  // Events are handled one at a time, in order.
  private queue: Promise<void> = Promise.resolve();
  private enqueue(run: ActiveRun, event: RunEvent): void {
    if (event.kind !== "end") {
      // Shown at once; only the end waits for what came before it.
      try {
        this.route(run, event);
      } catch (error) {
        console.error(error);
      }
      return;
    }
    this.queue = this.queue.then(() => this.finish(run, event.payload)).catch((error) => console.error(error));
  }

  // One event: kept for its chat, and shown when its chat is on screen. The
  // core has already stored what it changes.
  private route(run: ActiveRun, event: RunEvent): void {
    const { kind, payload } = event;
    const chatId = run.chatId;
    const current = chatId === this.currentChatId;
    switch (kind) {
      case "local_state":
        return;
      case "cloud_state":
        run.cloud = (payload.cloud as ActiveRun["cloud"]) ?? null;
        return;
      case "messages":
        this.drafts.delete(chatId);
        return;
      case "restore":
        if (current) this.showRestoreCard(chatId, payload);
        return;
      case "assistant_delta": {
        const piece = typeof payload.text === "string" ? payload.text : "";
        let draft = this.drafts.get(chatId);
        if (!draft) this.drafts.set(chatId, (draft = { parts: [], startedAt: performance.now() }));
        draft.parts.push(piece);
        if (current) {
          this.live.flushToolSummary();
          this.live.appendStream(piece, draft.startedAt);
          this.live.showThinking("Writing");
        }
        return;
      }
      case "assistant_stream_reset":
        this.drafts.set(chatId, { parts: [], startedAt: performance.now() });
        if (current) this.live.resetStream();
        return;
    }
    if (["assistant_stream_done", "assistant", "tool_call", "credits", "error", "stopped"].includes(kind)) this.drafts.delete(chatId);
    if (kind === "approval") run.pendingApproval = payload;
    if (kind === "approval_cancelled" && run.pendingApproval?.id === payload.id) run.pendingApproval = null;
    if (kind === "stopped") run.reportedStop = true;
    if (!current) return;
    this.live.renderEvent(kind, payload, this.approvalHandlers(run, payload));
  }

  private approvalHandlers(run: ActiveRun, payload: RunPayload): ApprovalHandlers {
    const waiting = (): boolean => this.active.get(run.chatId) === run && run.pendingApproval?.id === payload.id;
    return {
      decide: async (decision) => {
        if (!run.id || this.active.get(run.chatId) !== run) throw new Error("stopped");
        await invoke(COMMANDS[run.kind].decide, { id: run.id, callId: payload.id, decision });
      },
      // The run's next approval may have come before this answer.
      decided: () => {
        if (waiting()) run.pendingApproval = null;
      },
      waiting,
    };
  }

  // The unlock card for a credits event, or for an error that reads like a
  // refused AI Gateway key or missing credit; false for other errors.
  private showUnlock(kind: string, payload: RunPayload): boolean {
    const billing = payload.billing === "ai-gateway" ? "ai-gateway" : "workers-ai";
    const text = typeof payload.text === "string" ? payload.text : "";
    if (kind === "error" && !(billing === "ai-gateway" && looksLikeGatewayAuthFailure(text))) return false;
    const chatId = this.currentChatId;
    if (!chatId) return false;
    const defaultModel = this.models.defaultId;
    const model = typeof payload.model === "string" && payload.model ? payload.model : defaultModel;
    const name = (id: string): string => this.models.names.get(id) ?? (id.split("/").at(-1) || id);
    // A cloud session paused for credits stays on the runner until the
    // user resumes or cancels it.
    const cloud = this.active.get(chatId)?.cloud;
    const paused = cloud?.status === "awaiting_credits" && typeof cloud.sessionId === "string" && cloud.sessionId !== "";
    this.live.renderUnlockCard(
      {
        reason: billing === "ai-gateway" ? "gateway-auth" : "workers-ai-quota",
        text,
        model,
        modelName: name(model),
        defaultModel,
        defaultModelName: name(defaultModel),
      },
      {
        retry: (switchTo) => {
          if (this.retryLocked(chatId)) return false;
          void this.retryRun(chatId, switchTo);
          return true;
        },
        ...(paused ? { stopCloudRun: () => this.stopPausedCloudRun(chatId) } : {}),
      },
    );
    return true;
  }

  // Cancels a cloud session paused for credits, as the sessions dashboard
  // does: the chat's record turns "cancellation_pending" and the core's
  // next run of the chat cancels the session and confirms it, at once.
  private async stopPausedCloudRun(chatId: string): Promise<void> {
    if (this.retryLocked(chatId)) throw new Error("Stop the current run before changing workspace settings.");
    const chat = await invoke<Chat | null>("chat-store.updateChatCloud", { id: chatId, patch: { status: "cancellation_pending" } });
    if (!chat) throw new Error("The chat is gone.");
    if (!(await this.resumeChat(chat))) throw new Error(BUSY_TEXT);
  }

  showRestoreCard(chatId: string, snapshot: { [key: string]: unknown; rootId?: unknown; runId?: unknown; affected?: unknown }): void {
    const rootId = String(snapshot.rootId ?? "");
    const runId = String(snapshot.runId ?? "");
    const affected = Array.isArray(snapshot.affected) ? snapshot.affected.map(String) : [];
    this.live.renderRestoreCard(affected, {
      locked: () => [...this.active.values()].some((run) => run.rootId === rootId),
      restore: async () => {
        const answer = await invoke<{ restored?: unknown }>("local-agent.restoreLocalRun", { rootId, runId });
        const restored = answer?.restored;
        return Array.isArray(restored) ? restored.length : typeof restored === "number" ? restored : 0;
      },
      restored: () => {
        void (async () => {
          await invoke("chat-store.setChatLocalSnapshot", { id: chatId, snapshot: null });
          const chat = (await this.loadChat(chatId)) as { localRun?: { runId?: string } } | null;
          if (chat?.localRun?.runId === runId) await invoke("chat-store.setChatLocalRun", { id: chatId, localRun: null, replace: true });
        })().catch((error) => console.error(error));
      },
    });
  }

  // The run's end: a stop or a failure shown, the indicator hidden and the
  // folder released. The core stored the transcript before the end came.
  private async finish(run: ActiveRun, end: RunPayload): Promise<void> {
    if (this.active.get(run.chatId) !== run) return;
    const result = end.result as { type?: string; status?: string } | undefined;
    const failure = typeof end.error === "string" ? end.error : null;
    const stopped = result?.type === "stopped" || end.name === "AbortError" || failure === "stopped";
    const current = run.chatId === this.currentChatId;
    this.drafts.delete(run.chatId);
    if (current) {
      if (stopped && !run.reportedStop) this.live.renderEvent("stopped", {});
      else if (failure !== null && !stopped) this.live.renderEvent("error", { text: failure });
      this.live.finishStream();
      this.live.hideThinking();
      for (const card of this.live.pane.querySelectorAll(".card-approval")) card.remove();
    }
    this.active.delete(run.chatId);
    if (run.id) this.byRunId.delete(run.id);
    await this.runsChanged();
    this.paint();
    this.live.pane.dispatchEvent(new CustomEvent("run-end", { bubbles: true, detail: { chatId: run.chatId, kind: run.kind } }));
  }

  stopSession(): void {
    const run = this.currentRun();
    if (!run || run.stopping) return;
    run.stopping = true;
    this.paint();
    void this.runsChanged();
    this.live.showThinking("Stopping", "stopping");
    if (!run.id) return;
    invoke(COMMANDS[run.kind].cancel, { id: run.id }).catch((error) => this.showError(message(error)));
  }

  // Sends a thumb for an answer through the core (which holds the runner).
  async sendFeedback(feedback: 1 | -1, ids: GatewayIds): Promise<void> {
    await invoke("connection.logFeedback", { logId: ids.aiGatewayLogId, gatewayId: ids.aiGatewayId ?? null, feedback, chatId: this.currentChatId ?? "unknown" });
  }
}
