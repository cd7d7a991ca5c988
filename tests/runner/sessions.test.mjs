// Cloud sessions through the deployed runner under workerd: the real session
// objects run the agent loop against a scripted model (the AI binding over
// the fake OpenAI-compatible server) and the fake GitHub server (every
// request for api.github.com is handed to it). Covers a supervised workspace
// session followed over its socket, a GitHub session and its changes, the
// admission limit, and the refusals of the session routes.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import WebSocket from "ws";
import { startTestRunner, forwardOutbound } from "./harness.mjs";
import { startFakeOpenAI } from "../fake-openai/server.mjs";
import { startFakeGitHub } from "../fake-github/server.mjs";
import { LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";

const PASSWORD = "sessions-test-password";
const bearerProtocol = (pw) => "bearer." + Buffer.from(pw, "utf8").toString("base64url");
let keyCounter = 0;
const newKey = (prefix) => `${prefix}-${Date.now()}-${++keyCounter}`;
// A client address per request keeps the polling clear of the per-client
// request limit.
let clientCounter = 0;
const newClient = () => `198.18.${(++clientCounter >> 8) & 255}.${clientCounter & 255}`;

describe("cloud sessions", () => {
  let runner;
  let model;
  let github;
  before(async () => {
    model = await startFakeOpenAI();
    github = await startFakeGitHub();
    runner = await startTestRunner({
      bundle: "runner",
      vars: { TAVRINE_PASSWORD: PASSWORD, GITHUB_TOKEN: "test-token" },
      wrapped: { AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: `${model.url}/v1` } } },
      outbound: forwardOutbound({ model, github }),
    });
  });
  after(async () => {
    await runner?.close();
    await model?.close();
    await github?.close();
  });

  const json = async (path, { method = "GET", body, headers = {} } = {}) => {
    const res = await runner.fetch(path, {
      method,
      headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": newClient(), ...headers },
      body: typeof body === "string" || body === undefined ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed = null;
    try {
      parsed = JSON.parse(text);
    } catch {}
    return { status: res.status, headers: res.headers, body: parsed, text };
  };
  const create = (body, key = newKey("create")) =>
    json("/api/sessions", { method: "POST", body, headers: key ? { "idempotency-key": key } : {} });
  const state = (id) => json(`/api/sessions/${id}`);
  const cancel = (id, key) => json(`/api/sessions/${id}/cancel`, { method: "POST", headers: key ? { "idempotency-key": key } : {} });
  const checkpoints = async (workspaceId, sessionId) =>
    (await json(`/api/workspaces/${workspaceId}/checkpoints?sessionId=${sessionId}`)).body.checkpoints;
  const newWorkspace = async (name = "Demo") => {
    const res = await json("/api/workspaces", { method: "POST", body: { name }, headers: { "idempotency-key": newKey("ws") } });
    assert.equal(res.status, 201);
    return res.body.id;
  };
  // Polls the state route until `done(state)` holds (the session runs from
  // its alarm, so its progress is only observable this way or on its socket).
  const waitFor = async (id, done, what) => {
    let last;
    for (let i = 0; i < 400; i++) {
      last = await state(id);
      if (last.status === 200 && done(last.body)) return last.body;
      await sleep(50);
    }
    assert.fail(`session ${id} never reached ${what}; last: ${last.text.slice(0, 500)}`);
  };
  const openSocket = (id, since = 0) =>
    new Promise((resolve, reject) => {
      const url = runner.url.replace(/^http/, "ws") + `/api/sessions/${id}/ws?since=${since}`;
      const ws = new WebSocket(url, ["tavrine", bearerProtocol(PASSWORD)], { headers: { "cf-connecting-ip": newClient() } });
      const events = [];
      const waiters = [];
      ws.on("message", (data) => {
        events.push(JSON.parse(data.toString()));
        for (const w of [...waiters]) w();
      });
      // Resolves with the first event (from the start) that satisfies `match`.
      const next = (match, what) =>
        new Promise((res, rej) => {
          const timer = setTimeout(() => rej(new Error(`no ${what} event; got ${JSON.stringify(events).slice(0, 800)}`)), 20000);
          const check = () => {
            const found = events.find(match);
            if (!found) return false;
            clearTimeout(timer);
            waiters.splice(waiters.indexOf(check), 1);
            res(found);
            return true;
          };
          waiters.push(check);
          check();
        });
      ws.on("open", () => resolve({ ws, events, next, close: () => ws.close() }));
      ws.on("error", reject);
    });
  const statusEvent = (status) => (e) => (e.type === "status" || e.type === "welcome") && e.update?.status === status;

  test("a supervised workspace session: followed over its socket, approved, finished; its checkpoints go with it", async () => {
    model.reset();
    model.queue(
      { kind: "toolCall", name: "write_file", arguments: { path: "notes.txt", contents: "hello\n" }, content: "Writing." },
      { kind: "text", text: "All done." },
    );
    const workspaceId = await newWorkspace();
    const created = await create({ mode: "workspace", workspaceId, workspaceName: " Demo ", prompt: "write the notes", approvalPolicy: "supervised" });
    assert.equal(created.status, 201, created.text);
    const id = created.body.id;

    const socket = await openSocket(id);
    const waiting = await socket.next(statusEvent("awaiting_approval"), "awaiting_approval");
    const pending = waiting.update.pendingApproval;
    assert.equal(pending.name, "write_file");
    assert.deepEqual(JSON.parse(pending.arguments), { path: "notes.txt", contents: "hello\n" });
    assert.equal((await state(id)).body.pendingApproval.id, pending.id);

    // A decision for another call is refused with the object's message.
    const wrong = await json(`/api/sessions/${id}/approval`, { method: "POST", body: { decision: "approved", toolCallId: "call_other" } });
    assert.equal(wrong.status, 409);
    assert.match(wrong.body.error, /^Approval is for call_other, but pending tool call is /);
    const approved = await json(`/api/sessions/${id}/approval`, { method: "POST", body: { decision: "approved", toolCallId: ` ${pending.id} ` } });
    assert.deepEqual([approved.status, approved.body], [200, { ok: true }]);

    const done = await socket.next(statusEvent("done"), "done");
    assert.equal(done.update.finalMessage, "All done.");
    const seqs = socket.events.filter((e) => e.type === "message").map((e) => e.seq);
    assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
    assert.equal(new Set(seqs).size, seqs.length);
    const toolResult = socket.events.find((e) => e.type === "message" && e.message.role === "tool");
    assert.equal(toolResult.message.tool_call_id, pending.id);
    socket.close();

    const finished = await state(id);
    assert.equal(finished.body.status, "done");
    assert.equal(finished.body.config.workspaceName, "Demo");
    assert.equal(finished.body.messages.at(-1).content, "All done.");
    // A page after the last message is empty.
    const after = await json(`/api/sessions/${id}?since=${finished.body.lastSeq}`);
    assert.deepEqual([after.body.messages, after.body.hasMoreMessages], [[], false]);

    const changes = await json(`/api/sessions/${id}/changes`);
    assert.deepEqual(changes.body, { mode: "workspace", workspaceId, workspaceName: "Demo" });
    const taken = await checkpoints(workspaceId, id);
    assert.ok(taken.length >= 1, JSON.stringify(taken));
    const listed = (await json("/api/sessions")).body.sessions.find((s) => s.id === id);
    assert.deepEqual([listed.status, listed.repo, listed.mode, listed.workspaceId], ["done", "Demo", "workspace", workspaceId]);
    const file = await runner.fetch(`/api/workspaces/${workspaceId}/files/notes.txt`, { headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": newClient() } });
    assert.equal(await file.text(), "hello\n");

    const deleted = await json(`/api/sessions/${id}`, { method: "DELETE" });
    assert.deepEqual([deleted.status, deleted.body], [200, { ok: true }]);
    assert.deepEqual(await checkpoints(workspaceId, id), []);
    assert.equal((await state(id)).status, 404);
    assert.equal((await json("/api/sessions")).body.sessions.some((s) => s.id === id), false);
  });

  test("a GitHub session: no work branch yet, then its commit on the branch as changes", async () => {
    model.reset();
    model.queue(
      { kind: "toolCall", id: "call_branch", name: "create_branch", arguments: {} },
      { kind: "toolCall", id: "call_write", name: "write_file", arguments: { path: "docs/new.md", content: "# New\n", message: "Add docs" } },
      { kind: "text", text: "Committed." },
    );
    const created = await create({ repo: "octo/demo", prompt: "add the docs", approvalPolicy: "supervised" });
    assert.equal(created.status, 201, created.text);
    const id = created.body.id;
    const branch = `tavrine/${id.slice(0, 8)}`;
    const waiting = await waitFor(id, (s) => s.status === "awaiting_approval", "awaiting_approval");
    assert.equal(waiting.pendingApproval.name, "create_branch");

    const before = await json(`/api/sessions/${id}/changes`);
    assert.equal(before.status, 200);
    assert.deepEqual(before.body, {
      mode: "github",
      repo: "octo/demo",
      branch,
      baseBranch: "main",
      reason: "The work branch has not been created yet \u2014 nothing committed so far.",
      commits: [],
      files: [],
    });

    const approve = async (s) =>
      json(`/api/sessions/${id}/approval`, { method: "POST", body: { decision: "approved", toolCallId: s.pendingApproval.id } });
    assert.equal((await approve(waiting)).status, 200);
    const second = await waitFor(id, (s) => s.status === "awaiting_approval" && s.pendingApproval.name === "write_file", "the write");
    assert.equal((await approve(second)).status, 200);
    await waitFor(id, (s) => s.status === "done", "done");

    const changes = (await json(`/api/sessions/${id}/changes`)).body;
    assert.equal(changes.branch, branch);
    assert.equal(changes.reason, undefined);
    assert.equal(changes.prUrl, undefined);
    assert.deepEqual(changes.commits.map((c) => c.message), ["Add docs"]);
    assert.deepEqual(changes.files.map((f) => [f.path, f.status, f.additions, f.deletions]), [["docs/new.md", "added", 1, 0]]);
    assert.equal((await json(`/api/sessions/${id}`, { method: "DELETE" })).status, 200);
  });

  test("four active sessions fill the admission limit; a fifth is refused until one ends", async () => {
    model.reset();
    // Each session stops at its first call, awaiting a decision.
    for (let i = 0; i < 4; i++) model.queue({ kind: "toolCall", name: "create_branch", arguments: {} });
    const ids = [];
    for (let i = 0; i < 4; i++) {
      const r = await create({ repo: "octo/demo", prompt: `task number ${i}`, approvalPolicy: "supervised" });
      assert.equal(r.status, 201, r.text);
      ids.push(r.body.id);
    }
    const fifthKey = newKey("fifth");
    const refused = await create({ repo: "octo/demo", prompt: "one too many" }, fifthKey);
    assert.equal(refused.status, 429);
    assert.equal(refused.body.error, "active session limit reached");
    assert.equal(refused.headers.get("retry-after"), "30");

    // Cancelling twice with one key answers the same; the slot is free.
    for (let i = 0; i < 2; i++) assert.deepEqual((await cancel(ids[0], "cancel-key-0001")).body, { ok: true });
    assert.equal((await state(ids[0])).body.status, "cancelled");
    const admitted = await create({ repo: "octo/demo", prompt: "one too many" }, fifthKey);
    assert.equal(admitted.status, 201, admitted.text);
    ids.push(admitted.body.id);

    for (const id of ids) {
      assert.equal((await cancel(id)).status, 200);
      assert.equal((await json(`/api/sessions/${id}`, { method: "DELETE" })).status, 200);
    }
  });

  test("a running session cannot be deleted; once cancelled it is, with its checkpoints", async () => {
    model.reset();
    model.queue(
      { kind: "toolCall", name: "write_file", arguments: { path: "a.txt", contents: "a\n" } },
      // The next model call never ends: the session stays running.
      { kind: "stream", events: [{}], hangAfter: 0 },
    );
    const workspaceId = await newWorkspace("Busy");
    const created = await create({ mode: "workspace", workspaceId, prompt: "keep working" });
    assert.equal(created.status, 201, created.text);
    const id = created.body.id;
    await waitFor(id, (s) => s.status === "running" && s.messages.some((m) => m.role === "tool"), "the tool result");
    // The second model call is in flight.
    for (let i = 0; i < 200 && model.requests.length < 2; i++) await sleep(25);
    assert.ok((await checkpoints(workspaceId, id)).length >= 1);

    const refused = await json(`/api/sessions/${id}`, { method: "DELETE" });
    assert.equal(refused.status, 409);
    assert.equal(refused.body.error, "session is running; cancel it before deleting");
    // The workspace is held by the session.
    const other = await create({ mode: "workspace", workspaceId, prompt: "second session" });
    assert.equal(other.status, 409);
    assert.equal(other.body.error, "workspace is busy");

    assert.equal((await cancel(id, "cancel-key-0002")).status, 200);
    assert.equal((await state(id)).body.status, "cancelled");
    assert.equal((await json(`/api/sessions/${id}`, { method: "DELETE" })).status, 200);
    assert.deepEqual(await checkpoints(workspaceId, id), []);
  });

  test("refusals: keys, workspace ids, repository names, unknown ids, titles", async () => {
    const missingKey = await create({ repo: "octo/demo", prompt: "valid otherwise" }, null);
    assert.deepEqual([missingKey.status, missingKey.body.error], [400, "idempotency key is required"]);
    const malformed = await create({ mode: "workspace", workspaceId: "../etc", prompt: "do it" });
    assert.deepEqual([malformed.status, malformed.body.error], [400, "workspaceId must be a Tavrine workspace id"]);
    const unknownWs = await create({ mode: "workspace", workspaceId: "3f2b6a1e-8c4d-4e5f-9a6b-7c8d9e0f1a2b", prompt: "do it" });
    assert.deepEqual([unknownWs.status, unknownWs.body.error], [404, "workspace not found"]);
    const extra = await create({ repo: "owner/name/extra", prompt: "do it" });
    assert.deepEqual([extra.status, extra.body.error], [400, 'repo must be "owner/name"']);
    const invalid = await create({ repo: "octo/demo", prompt: "do it", approvalPolicy: "sometimes" });
    assert.equal(invalid.status, 400);
    assert.match(invalid.body.error, /^invalid request: approvalPolicy: /);

    const unknown = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    for (let i = 0; i < 2; i++) {
      const r = await cancel(unknown, "cancel-key-0003");
      assert.deepEqual([r.status, r.body.error], [404, "not found"]);
    }
    assert.equal((await state(unknown)).status, 404);
    assert.equal((await json(`/api/sessions/${unknown}/resume`, { method: "POST", body: {} })).status, 404);
    assert.equal((await json("/api/sessions/not-an-id")).body.error, "invalid session id");

    model.reset();
    const created = await create({ repo: "octo/demo", prompt: "name me" });
    const id = created.body.id;
    await waitFor(id, (s) => s.status === "done", "done");
    const patch = (body) => json(`/api/sessions/${id}`, { method: "PATCH", body });
    const summary = async () => (await json("/api/sessions")).body.sessions.find((s) => s.id === id);
    assert.equal((await patch({ title: "x".repeat(501) })).status, 400);
    assert.equal((await patch({ title: "  Named  ", pinned: true })).status, 200);
    assert.deepEqual([(await summary()).title, (await summary()).pinned], ["Named", true]);
    assert.equal((await patch({ title: "  " })).status, 200);
    assert.equal((await summary()).title, undefined);
    // A session that has ended cancels as a no-op.
    assert.equal((await cancel(id)).status, 200);
    assert.equal((await state(id)).body.status, "done");
    assert.equal((await json(`/api/sessions/${id}`, { method: "DELETE" })).status, 200);
  });
});
