// The composer and the run lifecycle: a prompt starts a run of the current
// chat in its folder (after a short grace period that Escape cancels), the
// run's events are stored in the chat and shown in the pane, Stop cancels
// it, and its end stores the transcript. The core runs the agent; the page
// only sends intents and shows what comes back.
import { bridge } from "./bridge";
import { LiveTranscript, type RunPayload } from "./live";
import { renderChatTranscript, type ChatMessage } from "./transcript";

const { invoke, listen } = bridge();

export const STARTING_GRACE_MS = 450;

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
  messages?: ChatMessage[];
}

interface RunEvent {
  id: string;
  seq: number;
  kind: string;
  payload: RunPayload;
}

interface ActiveRun {
  id: string | null;
  kind: "local" | "cloud";
  chatId: string;
  rootId: string;
  runId: string | null;
  stopping: boolean;
  reportedStop: boolean;
  pendingApproval: RunPayload | null;
}

export interface Draft {
  mode: "scratch" | "existing";
  root: string | null;
  rootId: string | null;
  folderName: string | null;
  target: "local" | "cloud";
  interaction: "default" | "plan";
  approvalPolicy: "auto" | "supervised";
  approvalPolicyExplicit: boolean;
}

// The three composer choices kept across launches (errors ignored).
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

// Where the run's model calls go: the runner the host hands the page.
function runnerDeployment(): { url: string; password: string } {
  const runner = window.__TAVRINE_RUNNER__ ?? window.__TAVRINE_SELF_TEST__?.run;
  if (!runner) throw new Error("Cloud deployment is not configured.");
  return { url: runner.url, password: runner.password };
}

export class Composer {
  readonly draft: Draft;
  private starting: { cancelled: boolean; cancel: () => void } | null = null;
  private readonly active = new Map<string, ActiveRun>(); // by chat id
  private readonly byRunId = new Map<string, ActiveRun>(); // by run (event) id
  private readonly early = new Map<string, RunEvent[]>();
  private startsInFlight = 0;
  private currentChatId: string | null = null;
  private readonly prompt = element<HTMLTextAreaElement>("prompt");
  private readonly send = element<HTMLButtonElement>("send");
  private readonly error = element("prompt-error");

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
    this.wire();
    this.paint();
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

  setRunTarget(target: "local" | "cloud"): void {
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
      this.send.textContent = "Run (⌘↵)";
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

  // Waits out the grace period; answers false when it was cancelled.
  private async grace(): Promise<boolean> {
    let done: (ok: boolean) => void = () => {};
    const waited = new Promise<boolean>((resolve) => (done = resolve));
    const timer = window.setTimeout(() => done(true), STARTING_GRACE_MS);
    this.starting = {
      cancelled: false,
      cancel: () => {
        if (!this.starting) return;
        this.starting.cancelled = true;
        window.clearTimeout(timer);
        done(false);
      },
    };
    this.paint();
    return waited;
  }

  async startSession(): Promise<void> {
    if (!this.loaded || this.runLocked()) return;
    this.showError("");
    const prompt = this.prompt.value.trim();
    if (prompt.length < 4) {
      this.showError("Describe what you'd like the agent to build.");
      return;
    }
    let deployment: { url: string; password: string };
    try {
      deployment = runnerDeployment();
    } catch (error) {
      this.showError(message(error));
      return;
    }
    try {
      if (!(await this.grace())) return;
      if (!this.draft.rootId) {
        if (this.draft.mode === "existing") throw new Error("Choose an existing folder first.");
        const name = await invoke<string>("chat-utils.deriveFolderName", { prompt });
        const root = await invoke<Root>("create_session_folder", { name });
        if (this.starting?.cancelled) return;
        this.draft.root = root.path;
        this.draft.rootId = root.id;
        this.draft.folderName = root.name;
      }
      await invoke("chat-store.rememberFolder", { path: this.draft.root, rootId: this.draft.rootId });
      if (this.starting?.cancelled) return;
      store("tavrine_last_prompt", prompt);
      const chat = await this.bindChat(prompt);
      await this.run(chat, prompt, deployment);
    } catch (error) {
      this.showError(message(error));
    } finally {
      this.starting = null;
      this.paint();
    }
  }

  // The current chat continues when it is in the draft's folder (or still
  // blank); another folder starts a new chat.
  private async bindChat(prompt: string): Promise<Chat> {
    const draft = this.storedDraft();
    const chats = await invoke<Chat[]>("chat-store.loadChats");
    const current = chats.find((chat) => chat.id === this.currentChatId);
    if (current) {
      const blank = await invoke<boolean>("chat-utils.isBlankChat", { chat: current });
      if ((blank && current.mode === draft.mode) || (!blank && current.rootId === draft.rootId)) {
        if (blank) await invoke("chat-store.touchCurrentChat", { draft });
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

  private async run(chat: Chat, prompt: string, deployment: { url: string; password: string }): Promise<void> {
    const prior = chat.messages ?? [];
    const context = (await invoke<boolean>("chat-utils.hasAgentContext", { messages: prior }))
      ? await invoke<ChatMessage[]>("chat-utils.trimIncompleteToolTail", { messages: prior })
      : [];
    const messages = await invoke<ChatMessage[]>("chat-utils.appendUserMessage", { messages: context, prompt });
    const rootId = this.draft.rootId ?? "";
    const kind = this.draft.target;
    const runId = kind === "local" ? await invoke<string>("chat-utils.randomId") : null;
    if (this.starting?.cancelled) return;
    this.starting = null;

    if ([...this.active.values()].some((run) => run.rootId === rootId)) {
      this.showError("Another chat is already running in this workspace.");
      return;
    }
    const run: ActiveRun = { id: null, kind, chatId: chat.id, rootId, runId, stopping: false, reportedStop: false, pendingApproval: null };
    this.active.set(chat.id, run);
    this.currentChatId = chat.id;
    await invoke("chat-store.setCurrentChatId", { id: chat.id });
    this.paint();

    try {
      await invoke("chat-store.touchChat", { id: chat.id });
      await invoke("chat-store.setChatMessages", { id: chat.id, messages, touch: false });
      if (kind === "local") {
        await invoke("chat-store.setChatCloud", { id: chat.id, cloud: null });
        await invoke("chat-store.setChatLocalRun", { id: chat.id, localRun: { runId, rootId, status: "starting", agentState: null }, replace: true });
        await invoke("chat-store.setChatLocalSnapshot", { id: chat.id, snapshot: null });
      }
      if (!this.live.pane.childElementCount && context.length) renderChatTranscript(this.live.pane, context);
      for (const card of this.live.pane.querySelectorAll(".card-restore")) card.remove();
      this.live.addBubble("user", "You", prompt);
      this.prompt.value = "";
      this.live.showThinking("Thinking");

      const session = {
        rootId,
        folderName: this.draft.folderName ?? "",
        fromScratch: this.draft.mode === "scratch",
        prompt,
        messages,
        approvalPolicy: this.selectedApprovalPolicy(),
        id: chat.id,
        ...(kind === "local" ? { runId } : { interaction: this.draft.interaction === "plan" ? "plan" : undefined }),
      };
      if (kind === "cloud" && session.approvalPolicy !== "supervised") delete (session as { approvalPolicy?: string }).approvalPolicy;
      this.startsInFlight++;
      let id: string;
      try {
        ({ id } = await invoke<{ id: string }>(kind === "local" ? "local-agent.start" : "cloud-workspace.start", { session, deployment }));
      } finally {
        this.startsInFlight--;
      }
      run.id = id;
      this.byRunId.set(id, run);
      // Stop was pressed before the run had its id.
      if (run.stopping) void invoke(kind === "local" ? "local-agent.cancel" : "cloud-workspace.cancel", { id });
      const early = this.early.get(id) ?? [];
      if (this.startsInFlight === 0) this.early.clear();
      else this.early.delete(id);
      for (const event of early) this.enqueue(run, event);
    } catch (error) {
      await this.finish(run, { error: message(error) });
    }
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

  // Events are handled one at a time, so store writes keep their order.
  private queue: Promise<void> = Promise.resolve();
  private enqueue(run: ActiveRun, event: RunEvent): void {
    this.queue = this.queue.then(() => this.route(run, event)).catch((error) => console.error(error));
  }

  // One event: stored in its chat, then shown when its chat is on screen.
  private async route(run: ActiveRun, event: RunEvent): Promise<void> {
    const { kind, payload } = event;
    const chatId = run.chatId;
    switch (kind) {
      case "local_state": {
        const localRun: Record<string, unknown> = { runId: payload.runId, rootId: payload.rootId, status: payload.status, agentState: payload.state };
        if (payload.pendingApproval) localRun.pendingApproval = payload.pendingApproval;
        await invoke("chat-store.setChatLocalRun", { id: chatId, localRun });
        return;
      }
      case "messages":
        await invoke("chat-store.setChatMessages", { id: chatId, messages: payload.messages, touch: false });
        return;
      case "cloud_state":
        await invoke("chat-store.setChatCloud", { id: chatId, cloud: payload.cloud });
        return;
      case "restore": {
        const snapshot = { rootId: payload.rootId, runId: payload.runId, affected: payload.affected ?? [] };
        await invoke("chat-store.setChatLocalSnapshot", { id: chatId, snapshot });
        if (chatId === this.currentChatId) this.showRestoreCard(chatId, snapshot);
        return;
      }
      case "end":
        await this.finish(run, payload);
        return;
    }
    if (kind === "approval") run.pendingApproval = payload;
    if (kind === "approval_cancelled" && run.pendingApproval?.id === payload.id) run.pendingApproval = null;
    if (kind === "stopped") run.reportedStop = true;
    if (["done", "credits", "error", "stopped"].includes(kind)) await invoke("chat-store.touchChat", { id: chatId });
    if (chatId !== this.currentChatId) return;
    this.live.renderEvent(kind, payload, {
      decide: async (decision) => {
        if (!run.id) throw new Error("stopped");
        const command = run.kind === "local" ? "local-agent.decide" : "cloud-workspace.decide";
        await invoke(command, { id: run.id, callId: payload.id, decision });
      },
      decided: () => {
        run.pendingApproval = null;
      },
    });
  }

  showRestoreCard(chatId: string, snapshot: { rootId?: unknown; runId?: unknown; affected?: unknown }): void {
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
          const chats = await invoke<(Chat & { localRun?: { runId?: string } })[]>("chat-store.loadChats");
          const chat = chats.find((c) => c.id === chatId);
          if (chat?.localRun?.runId === runId) await invoke("chat-store.setChatLocalRun", { id: chatId, localRun: null, replace: true });
        })().catch((error) => console.error(error));
      },
    });
  }

  // The run's end: its transcript stored, a stop or a failure shown, the
  // indicator hidden and the folder released.
  private async finish(run: ActiveRun, end: RunPayload): Promise<void> {
    if (!this.active.has(run.chatId) || this.active.get(run.chatId) !== run) return;
    const result = end.result as { type?: string; messages?: ChatMessage[] } | undefined;
    try {
      if (result?.messages) await invoke("chat-store.setChatMessages", { id: run.chatId, messages: result.messages, touch: true });
    } catch (error) {
      console.error(error);
    }
    const failure = typeof end.error === "string" ? end.error : null;
    const stopped = result?.type === "stopped" || end.name === "AbortError" || failure === "stopped";
    const current = run.chatId === this.currentChatId;
    if (stopped && !run.reportedStop && current) this.live.renderEvent("stopped", {});
    else if (failure !== null && !stopped && current) this.live.renderEvent("error", { text: failure });
    if (current) {
      this.live.hideThinking();
      for (const card of this.live.pane.querySelectorAll(".card-approval")) card.remove();
    }
    this.active.delete(run.chatId);
    if (run.id) this.byRunId.delete(run.id);
    try {
      await invoke("chat-store.touchChat", { id: run.chatId });
    } catch (error) {
      console.error(error);
    }
    this.paint();
    this.live.pane.dispatchEvent(new CustomEvent("run-end", { bubbles: true }));
  }

  stopSession(): void {
    const run = this.currentRun();
    if (!run || run.stopping) return;
    run.stopping = true;
    this.paint();
    this.live.showThinking("Stopping", "stopping");
    if (!run.id) return;
    const command = run.kind === "local" ? "local-agent.cancel" : "cloud-workspace.cancel";
    invoke(command, { id: run.id }).catch((error) => this.showError(message(error)));
  }
}
