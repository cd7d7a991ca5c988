// What the session proofs share (session-crash, session-races, session-load
// and bench/session-steps): a model server that answers from the transcript
// it is sent, a client of the session routes, viewer sockets, and a runner
// process that can be killed and started again on the same state folder.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import WebSocket from "ws";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PASSWORD = "session-proofs-password";

// ---------------------------------------------------------------- model

function chunk(delta, finish = null) {
  return { id: "chatcmpl-kit", object: "chat.completion.chunk", created: 1700000000, model: "kit", choices: [{ index: 0, delta, finish_reason: finish }] };
}

// The events of one streamed answer: text, or one tool call.
function answerEvents(answer) {
  if (answer.toolCall) {
    const { id, name, arguments: args } = answer.toolCall;
    const text = JSON.stringify(args);
    const events = [chunk({ role: "assistant", tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: "" } }] })];
    for (let i = 0; i < text.length; i += 16) events.push(chunk({ tool_calls: [{ index: 0, function: { arguments: text.slice(i, i + 16) } }] }));
    events.push(chunk({}, "tool_calls"));
    return events;
  }
  const events = [chunk({ role: "assistant", content: "" })];
  for (let i = 0; i < answer.text.length; i += 8) events.push(chunk({ content: answer.text.slice(i, i + 8) }));
  events.push(chunk({}, "stop"));
  return events;
}

// An OpenAI-compatible chat-completions server whose answer is a function of
// the request: `decide(messages, request)` returns {text} or {toolCall: {id,
// name, arguments}}, or {status, body} for an error answer. The same
// transcript always gets the same answer, so a model call repeated after a
// crash continues the same plan. `delayMs` spaces the streamed events (an
// answer's own `delayMs` replaces it). `hooks.request(record)` runs when a
// request arrives, `hooks.event(record, index, count)` after each event is
// written (either may stop the answer there by returning "stop"), and
// `hooks.end(record)` after the answer ended.
export async function startScriptedModel({ decide, delayMs = 0, hooks = {} } = {}) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
    let body = null;
    try {
      body = JSON.parse(Buffer.concat(parts).toString("utf8"));
    } catch {}
    const record = { at: Date.now(), body, messages: body?.messages ?? [], closed: false, ended: false };
    requests.push(record);
    res.on("close", () => (record.closed = !res.writableFinished));
    if (hooks.request?.(record) === "stop") return;
    const answer = decide(record.messages, record);
    if (answer.status) {
      res.writeHead(answer.status, { "content-type": "application/json" });
      res.end(JSON.stringify(answer.body ?? {}));
      return;
    }
    if (!body?.stream) {
      const message = answer.toolCall
        ? { role: "assistant", content: null, tool_calls: [{ id: answer.toolCall.id, type: "function", function: { name: answer.toolCall.name, arguments: JSON.stringify(answer.toolCall.arguments) } }] }
        : { role: "assistant", content: answer.text ?? "" };
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ id: "chatcmpl-kit", object: "chat.completion", model: "kit", choices: [{ index: 0, message, finish_reason: answer.toolCall ? "tool_calls" : "stop" }] }));
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    res.flushHeaders();
    const events = answerEvents(answer);
    for (let i = 0; i < events.length; i++) {
      if (record.closed) return;
      res.write(`data: ${JSON.stringify(events[i])}\n\n`);
      if (hooks.event?.(record, i, events.length) === "stop") return;
      const delay = answer.delayMs ?? delayMs;
      if (delay) await sleep(delay);
    }
    res.end("data: [DONE]\n\n");
    record.ended = true;
    hooks.end?.(record);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// The tool results and assistant turns of a transcript, for deciding.
export const toolResults = (messages) => messages.filter((m) => m.role === "tool");
export const firstUserText = (messages) => String(messages.find((m) => m.role === "user")?.content ?? "");

// ---------------------------------------------------------------- routes

let clientCounter = 0;
// A client address per request keeps polling clear of the per-client limit.
const newClient = () => `198.19.${(++clientCounter >> 8) & 255}.${clientCounter & 255}`;
let keyCounter = 0;
export const newKey = (prefix) => `${prefix}-${process.pid}-${Date.now()}-${++keyCounter}`;

// A client of one runner's API: `base` is its address (a function, so that a
// restarted runner's new address is used).
export function apiClient(base) {
  const address = typeof base === "function" ? base : () => base;
  const json = async (p, { method = "GET", body, headers = {} } = {}) => {
    const res = await fetch(address() + p, {
      method,
      headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": newClient(), ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {}
    return { status: res.status, body: parsed, text, headers: res.headers };
  };
  const api = {
    json,
    create: (body, key = newKey("create")) => json("/api/sessions", { method: "POST", body, headers: { "idempotency-key": key } }),
    state: (id, since = 0) => json(`/api/sessions/${id}?since=${since}`),
    approve: (id, toolCallId, decision = "approved") => json(`/api/sessions/${id}/approval`, { method: "POST", body: { decision, toolCallId } }),
    cancel: (id) => json(`/api/sessions/${id}/cancel`, { method: "POST" }),
    resume: (id, body = {}) => json(`/api/sessions/${id}/resume`, { method: "POST", body }),
    remove: (id) => json(`/api/sessions/${id}`, { method: "DELETE" }),
    newWorkspace: async (name = "Proofs") => {
      const r = await json("/api/workspaces", { method: "POST", body: { name }, headers: { "idempotency-key": newKey("ws") } });
      if (r.status !== 201) throw new Error(`workspace create answered ${r.status}: ${r.text}`);
      return r.body.id;
    },
    // The whole transcript, read page by page with `since` the way a
    // client does.
    transcript: async (id) => {
      const messages = [];
      let since = 0;
      for (let pages = 0; pages < 1000; pages++) {
        const r = await api.state(id, since);
        if (r.status !== 200) throw new Error(`state answered ${r.status}: ${r.text}`);
        messages.push(...r.body.messages);
        if (!r.body.hasMoreMessages) return messages;
        if (r.body.lastSeq <= since) throw new Error("a transcript page did not advance");
        since = r.body.lastSeq;
      }
      throw new Error("transcript never ended");
    },
    // Polls the state route until `done(state)` holds.
    waitFor: async (id, done, what, { timeoutMs = 60000, intervalMs = 100 } = {}) => {
      const deadline = Date.now() + timeoutMs;
      let last = null;
      while (Date.now() < deadline) {
        try {
          last = await api.state(id);
          if (last.status === 200 && done(last.body)) return last.body;
        } catch (err) {
          last = { text: String(err) };
        }
        await sleep(intervalMs);
      }
      throw new Error(`session ${id} never reached ${what}; last: ${String(last?.text).slice(0, 600)}`);
    },
  };
  return api;
}

// ---------------------------------------------------------------- sockets

export const bearerProtocol = (pw) => "bearer." + Buffer.from(pw, "utf8").toString("base64url");

// A viewer on a session's push socket: every event it received, in order,
// and `next(match, what)` resolving with the first event that matches.
export function openViewer(base, id, since = 0) {
  return new Promise((resolve, reject) => {
    const url = base.replace(/^http/, "ws") + `/api/sessions/${id}/ws?since=${since}`;
    const ws = new WebSocket(url, ["tavrine", bearerProtocol(PASSWORD)], { headers: { "cf-connecting-ip": newClient() } });
    const events = [];
    const waiters = new Set();
    let closed = null;
    ws.on("message", (data) => {
      events.push(JSON.parse(data.toString()));
      for (const w of [...waiters]) w();
    });
    ws.on("close", (code, reason) => {
      closed = { code, reason: reason.toString() };
      for (const w of [...waiters]) w();
    });
    const next = (match, what, timeoutMs = 30000) =>
      new Promise((res, rej) => {
        const check = () => {
          const found = events.find(match);
          if (found) {
            clearTimeout(timer);
            waiters.delete(check);
            res(found);
          } else if (closed) {
            clearTimeout(timer);
            waiters.delete(check);
            rej(new Error(`socket closed (${closed.code}) before ${what}`));
          }
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          rej(new Error(`no ${what} event; got ${JSON.stringify(events).slice(0, 800)}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    ws.on("open", () => resolve({ ws, events, next, closed: () => closed, close: () => ws.close() }));
    ws.on("error", reject);
  });
}

export const statusIs = (status) => (e) => (e.type === "status" || e.type === "welcome") && e.update?.status === status;

// ---------------------------------------------------------------- runner processes

// The process ids whose parent is `pid` (from /proc).
function childPids(pid) {
  const out = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}

// Starts a runner process: `command` and `args` (the state folder among
// them). Resolves with {url, pid, child, crash(), stop(), log()} once it
// listens.
// `crash()` kills it with SIGKILL, and its workerd child with it: a killed
// Node process leaves workerd running, which would keep serving the state
// folder.
export async function startRunnerProcess(command, args, env = {}) {
  const child = spawn(command, args, {
    env: { ...process.env, TAVRINE_PASSWORD: PASSWORD, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (d) => (log += d));
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`runner exited ${code}: ${log}`)));
  });
  const runtimes = childPids(child.pid);
  return {
    url,
    pid: child.pid,
    child,
    log: () => log,
    crash: async () => {
      for (const pid of [...childPids(child.pid), ...runtimes]) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      child.kill("SIGKILL");
      await exited;
      // Wait until the runtime is gone too (or only a zombie is left), so
      // that nothing holds the state folder.
      const alive = (pid) => {
        try {
          const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
          return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
        } catch {
          return false;
        }
      };
      for (let i = 0; i < 200 && runtimes.some(alive); i++) await sleep(10);
    },
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}
