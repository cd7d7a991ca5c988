// The open session: its header, transcript, live updates and status bars.
// Model text is untrusted: it reaches the page only as text nodes or
// through the Markdown renderer that builds its own elements.
import { renderMarkdown, hydrateCodeBlocks } from "../../../app/ui/src/markdown";
import { api, errorText } from "./api";
import type { PushEvent } from "./contracts";
import { toast } from "./dialogs";
import { $, button, collapsible, h, prettyJson, statusLabel } from "./dom";
import { openPushSocket } from "./socket";
import { closeChanges } from "./changes";
import { page, type Json, type OpenSession } from "./state";

const POLL_MS = 2500;
const ENDED = new Set(["done", "failed", "cancelled"]);
export const PLAN_APPROVED =
  "The plan above is approved. Execute it now: follow it step by step, adapting only where the code contradicts it, and finish with the usual reviewable result.";

let onSelect: (id: string | null) => void = () => {};
export function whenSelected(handler: (id: string | null) => void): void {
  onSelect = handler;
}

const transcript = (): HTMLElement => $("transcript");

function stopLive(s: OpenSession | null): void {
  if (!s) return;
  s.socket?.close();
  s.socket = null;
  clearInterval(s.poll);
  s.poll = undefined;
}

export function closeSession(): void {
  stopLive(page.open);
  page.open = null;
  page.selectedId = null;
  page.pendingApprovalId = null;
  $("session").hidden = true;
  $("empty").hidden = false;
  document.body.classList.remove("has-session");
  closeChanges();
  onSelect(null);
}

// Reads a session's state from `since` on, page after page.
async function readAll(id: string, since = 0): Promise<Json> {
  const first = await api<Json>(`/sessions/${id}${since ? `?since=${since}` : ""}`);
  const messages: Json[] = [...(first.messages ?? [])];
  let state = first;
  for (let guard = 0; state.hasMoreMessages && guard < 10000; guard++) {
    state = await api<Json>(`/sessions/${id}?since=${state.lastSeq}`);
    messages.push(...(state.messages ?? []));
  }
  return { ...state, config: first.config, runtime: first.runtime, model: state.model ?? first.model, messages };
}

export async function openSession(id: string): Promise<void> {
  stopLive(page.open);
  page.open = null;
  page.selectedId = id;
  page.pendingApprovalId = null;
  onSelect(id);
  closeChanges();
  document.body.classList.add("has-session");
  $("empty").hidden = true;
  $("session").hidden = false;
  $("bars").replaceChildren();
  transcript().replaceChildren(h("p", { class: "muted" }, "Loading…"));
  let state: Json;
  try {
    state = await readAll(id);
  } catch (err) {
    if (page.selectedId === id) transcript().replaceChildren(h("p", { class: "error" }, errorText(err)));
    return;
  }
  if (page.selectedId !== id) return;
  const config: Json = state.config ?? {};
  const s: OpenSession = {
    id,
    lastSeq: Number(state.lastSeq) || 0,
    lastAssistantText: "",
    resultShown: false,
    runtime: state.runtime === "think" ? "think" : "session",
    config,
    status: String(state.status ?? ""),
    socket: null,
    poll: undefined,
    stream: null,
    toolNames: new Map(),
    transcriptKey: "",
  };
  page.open = s;
  renderHeader(s, state);
  transcript().replaceChildren();
  for (const m of state.messages) appendMessage(s, m);
  s.transcriptKey = transcriptKey(state.messages);
  applyStatus(s, state);
  if (s.runtime === "think") {
    s.poll = setInterval(() => void reload(s), POLL_MS);
  } else {
    s.socket = openPushSocket(
      () => `/api/sessions/${id}/ws?since=${s.lastSeq}`,
      (event) => onEvent(s, event),
      (st) => {
        $("s-conn").className = `conn ${st}`;
        $("s-conn").title = st === "up" ? "Live" : "Reconnecting";
        if (st === "up") {
          clearInterval(s.poll);
          s.poll = undefined;
        } else if (!s.poll) {
          s.poll = setInterval(() => void reload(s), POLL_MS);
        }
      },
    );
  }
}

function renderHeader(s: OpenSession, state: Json): void {
  const c = s.config;
  const name = c.mode === "workspace" ? c.workspaceName || "Workspace" : c.repo || "Session";
  $("s-title").textContent = name;
  $("s-prompt").textContent = c.prompt ?? "";
  $("s-model").textContent = state.model || state.modelId || "";
  const mode = [c.interaction === "plan" ? "plan" : "", c.approvalPolicy === "supervised" ? "supervised" : ""].filter(Boolean).join(" · ");
  $("s-mode").textContent = mode;
  $("s-mode").hidden = !mode;
}

const transcriptKey = (messages: Json[]): string =>
  `${messages.length}:${JSON.stringify(messages.at(-1) ?? null).length}:${JSON.stringify(messages.at(-1)?.content ?? "")}`;

// Brings the open session up to date from the state route (while its socket
// is down, and always for think sessions).
export async function reload(s: OpenSession): Promise<void> {
  if (page.open !== s) return;
  if (s.runtime === "think") {
    const state = await readAll(s.id).catch(() => null);
    if (!state || page.open !== s) return;
    const key = transcriptKey(state.messages);
    if (key !== s.transcriptKey) {
      s.transcriptKey = key;
      s.lastAssistantText = "";
      s.resultShown = false;
      transcript().replaceChildren();
      for (const m of state.messages) appendMessage(s, m);
    }
    applyStatus(s, state);
    return;
  }
  const since = s.lastSeq;
  const state = await readAll(s.id, since).catch(() => null);
  if (!state || page.open !== s) return;
  const last = Number(state.lastSeq) || since;
  const messages: Json[] = state.messages;
  messages.forEach((m, i) => {
    const seq = last - (messages.length - 1 - i);
    if (seq > s.lastSeq) {
      appendMessage(s, m);
      s.lastSeq = seq;
    }
  });
  applyStatus(s, state);
}

function onEvent(s: OpenSession, event: PushEvent): void {
  if (page.open !== s) return;
  const e = event as Json;
  switch (e.type) {
    case "welcome": {
      for (const row of e.messages ?? []) {
        if (Number(row.seq) > s.lastSeq) {
          appendMessage(s, row.message);
          s.lastSeq = Number(row.seq);
        }
      }
      s.lastSeq = Math.max(s.lastSeq, Number(e.lastSeq) || 0);
      if (e.update) applyStatus(s, e.update);
      if (e.hasMoreMessages) void reload(s);
      break;
    }
    case "message":
      if (Number(e.seq) > s.lastSeq) {
        appendMessage(s, e.message);
        s.lastSeq = Number(e.seq);
      }
      break;
    case "status":
      if (e.update) applyStatus(s, e.update);
      break;
    case "delta":
      appendDelta(s, String(e.text ?? ""));
      break;
  }
}

function scrollToEnd(): void {
  const t = transcript();
  const nearEnd = t.scrollHeight - t.scrollTop - t.clientHeight < 120;
  if (nearEnd) t.scrollTop = t.scrollHeight;
}

function bubble(cls: string, who: string, body: Node): HTMLElement {
  return h("div", { class: `bubble ${cls}` }, h("div", { class: "who" }, who), h("div", { class: "body" }, body));
}

function markdown(text: string): Node {
  const frag = renderMarkdown(text);
  const div = h("div", { class: "md" });
  div.append(frag);
  hydrateCodeBlocks(div);
  return div;
}

function appendDelta(s: OpenSession, text: string): void {
  if (!text) return;
  if (!s.stream) {
    s.stream = bubble("assistant streaming", "Tavrine", h("div", { class: "stream-text" }));
    transcript().append(s.stream);
  }
  const body = s.stream.querySelector(".stream-text");
  if (body) body.textContent += text;
  scrollToEnd();
}

function contentText(content: unknown): string {
  if (typeof content === "string") return content;
  if (Array.isArray(content))
    return content.map((p) => (typeof p === "string" ? p : typeof p?.text === "string" ? p.text : "")).join("");
  return "";
}

export function appendMessage(s: OpenSession, m: Json | null | undefined): void {
  s.stream?.remove();
  s.stream = null;
  if (!m || typeof m !== "object" || m.role === "system") return;
  const t = transcript();
  const text = contentText(m.content);
  if (m.role === "user") {
    t.append(bubble("user", "You", h("div", { class: "plain" }, text)));
  } else if (m.role === "assistant") {
    if (text) {
      const b = bubble("assistant", "Tavrine", markdown(text));
      if (typeof m.ai_gateway_log_id === "string" && m.ai_gateway_log_id)
        b.append(feedbackButtons(s, m.ai_gateway_log_id, typeof m.ai_gateway_id === "string" ? m.ai_gateway_id : ""));
      t.append(b);
      s.lastAssistantText = text;
    }
    for (const call of Array.isArray(m.tool_calls) ? m.tool_calls : []) {
      const name = String(call?.name ?? call?.function?.name ?? "tool");
      if (call?.id) s.toolNames.set(String(call.id), name);
      const args = call?.arguments ?? call?.function?.arguments ?? "{}";
      t.append(collapsible(`→ ${name}`, h("pre", { class: "args" }, prettyJson(args)), "tool-call"));
    }
  } else if (m.role === "tool") {
    const name = (typeof m.name === "string" && m.name) || s.toolNames.get(String(m.tool_call_id ?? "")) || "result";
    t.append(collapsible(`← ${name}`, h("pre", { class: "result" }, text), "tool-result"));
  }
  scrollToEnd();
}

function feedbackButtons(s: OpenSession, logId: string, gatewayId: string): HTMLElement {
  const send = async (b: HTMLButtonElement, value: 1 | -1): Promise<void> => {
    const label = b.textContent ?? "";
    b.disabled = true;
    b.textContent = "Sending";
    try {
      await api("/ai-gateway/log-feedback", {
        method: "POST",
        body: {
          logId,
          gatewayId: gatewayId || s.config.gatewayId || "default",
          feedback: value,
          metadata: { surface: "browser", session: page.selectedId ?? "unknown" },
        },
      });
      b.textContent = "Sent";
    } catch (err) {
      b.textContent = label;
      b.disabled = false;
      toast(errorText(err));
    }
  };
  const up: HTMLButtonElement = button("👍", () => void send(up, 1), { class: "feedback", title: "Mark this response helpful" });
  const down: HTMLButtonElement = button("👎", () => void send(down, -1), { class: "feedback", title: "Mark this response unhelpful" });
  return h("div", { class: "feedback-row" }, up, down);
}

export function applyStatus(s: OpenSession, update: Json): void {
  if (page.open !== s) return;
  const status = String(update.status ?? s.status ?? "");
  s.status = status;
  const label = $("s-status");
  label.textContent = statusLabel(status);
  label.dataset.status = status;
  $("cancel").hidden = ENDED.has(status);
  const bars = $("bars");
  bars.replaceChildren();
  page.pendingApprovalId = null;
  const pending = update.pendingApproval;
  if (status === "awaiting_approval" && pending && typeof pending === "object") {
    page.pendingApprovalId = String(pending.id ?? "");
    bars.append(
      h(
        "div",
        { class: "bar approval" },
        h("div", null, "Approval needed: ", h("strong", null, String(pending.name ?? "tool"))),
        h("pre", { class: "args" }, prettyJson(pending.arguments ?? "{}")),
        h(
          "div",
          { class: "bar-buttons" },
          button("Approve", () => void decide(s, "approved"), { class: "primary" }),
          button("Deny", () => void decide(s, "denied"), { class: "danger" }),
        ),
      ),
    );
  } else if (status === "awaiting_credits") {
    bars.append(
      h(
        "div",
        { class: "bar credits" },
        h("div", null, "Out of free Workers AI allocation."),
        h(
          "div",
          { class: "bar-buttons" },
          button("Retry free tier", () => void act(s, `/sessions/${s.id}/resume`, { provider: "workers-ai" })),
          button("Continue with BYOK", () => void act(s, `/sessions/${s.id}/resume`, { provider: "byok" }), { class: "primary" }),
        ),
      ),
    );
  } else if (status === "failed") {
    bars.append(
      h(
        "div",
        { class: "bar failed" },
        h("div", null, h("strong", null, "Session failed:"), " ", String(update.error || "unknown error")),
        h("div", { class: "bar-buttons" }, button("Retry", () => void act(s, `/sessions/${s.id}/resume`, {}), { class: "primary" })),
      ),
    );
  } else if (status === "done" && s.config.interaction === "plan") {
    bars.append(
      h(
        "div",
        { class: "bar plan" },
        h("div", null, "Plan complete."),
        h("div", { class: "bar-buttons" }, button("Execute this plan", (ev) => void executePlan(s, ev.currentTarget as HTMLButtonElement), { class: "primary" })),
      ),
    );
  }
  const final = typeof update.finalMessage === "string" ? update.finalMessage : "";
  if (status === "done" && final && final !== s.lastAssistantText && !s.resultShown) {
    s.resultShown = true;
    s.stream?.remove();
    s.stream = null;
    transcript().append(bubble("assistant result", "Result", markdown(final)));
    scrollToEnd();
  }
}

async function act(s: OpenSession, path: string, body: unknown): Promise<void> {
  try {
    await api(path, { method: "POST", body });
  } catch (err) {
    toast(errorText(err));
  }
  if (page.open === s && !s.socket?.isOpen()) await reload(s);
}

function decide(s: OpenSession, decision: "approved" | "denied"): Promise<void> {
  const toolCallId = page.pendingApprovalId;
  if (!toolCallId) return Promise.resolve();
  for (const b of $("bars").querySelectorAll("button")) b.disabled = true;
  return act(s, `/sessions/${s.id}/approval`, { decision, toolCallId });
}

export function cancelOpen(): void {
  const s = page.open;
  if (s) void act(s, `/sessions/${s.id}/cancel`, {});
}

// Starts a build session seeded with a finished plan session's transcript.
async function executePlan(s: OpenSession, b: HTMLButtonElement): Promise<void> {
  b.disabled = true;
  try {
    const state = await readAll(s.id);
    const c: Json = state.config ?? s.config;
    const messages = (state.messages as Json[]).filter((m) => m?.role !== "system");
    messages.push({ role: "user", content: PLAN_APPROVED });
    const body: Json = { prompt: c.prompt, provider: c.provider, messages };
    if (c.model) body.model = c.model;
    if (c.gatewayId) body.gatewayId = c.gatewayId;
    if (c.approvalPolicy === "supervised") body.approvalPolicy = "supervised";
    if (c.mode === "workspace") {
      body.mode = "workspace";
      body.workspaceId = c.workspaceId;
      body.workspaceName = c.workspaceName;
    } else {
      body.repo = c.repo;
    }
    const created = await api<{ id: string }>("/sessions", { method: "POST", body });
    await openSession(created.id);
  } catch (err) {
    toast(errorText(err));
    b.disabled = false;
  }
}
