// The think runtime through the local runner (the deployed bundle under
// crash-runner.mjs, the AI binding over a scripted OpenAI-compatible model):
// a session is configured and fed through its /agents/ routes, and the
// session routes serve it (read, cancel, delete, resume refused). A runner
// killed in the middle of a model call finishes the submission after its
// restart with the conversation intact.
import { test, before, after } from "node:test";
import http from "node:http";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { setTimeout as sleep } from "node:timers/promises";
import { ROOT, apiClient, startRunnerProcess } from "./session-kit.mjs";

const CRASH_RUNNER = path.join(ROOT, "tests/runner/crash-runner.mjs");

const launch = (stateDir, model) =>
  startRunnerProcess(process.execPath, [CRASH_RUNNER, "--state", stateDir, "--model-url", `${model.url}/v1`]);

const lastUser = (messages) => String([...messages].reverse().find((m) => m.role === "user")?.content ?? "");

// An OpenAI-compatible chat-completions server answering whole (unstreamed)
// completions with `await answer(messages)`; `requests` logs each request's
// messages. An answer of null leaves the request unanswered.
async function startModel(answer) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
    const body = JSON.parse(Buffer.concat(parts).toString("utf8") || "{}");
    const messages = body.messages ?? [];
    requests.push(messages);
    const text = await answer(messages);
    if (text === null || res.destroyed) return;
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ id: "chatcmpl-think", object: "chat.completion", model: "think", choices: [{ index: 0, message: { role: "assistant", content: text }, finish_reason: "stop" }] }));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A latch the model waits on for "slow" questions.
function latch() {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  return { wait: () => opened, open: () => open() };
}

function thinkClient(api) {
  const agent = (id) => `/agents/tavrine-think-agent/${id}`;
  return {
    configure: (id, extra = {}) =>
      api.json(`${agent(id)}/config`, { method: "POST", body: { id, mode: "github", repo: "o/r", prompt: "Think", createdAt: Date.now(), ...extra } }),
    submit: (id, text) => api.json(`${agent(id)}/submit`, { method: "POST", body: { messages: [{ role: "user", parts: [{ type: "text", text }] }] } }),
    agentState: (id) => api.json(agent(id)),
  };
}

let model;
let runner;
let stateDir;
let api;
let think;
const slow = latch();

before(async () => {
  model = await startModel(async (messages) => {
    const question = lastUser(messages);
    if (question.startsWith("slow")) await slow.wait();
    return `Answer to ${question}`;
  });
  stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-think-"));
  runner = await launch(stateDir, model);
  api = apiClient(() => runner.url);
  think = thinkClient(api);
});

after(async () => {
  await runner?.stop();
  await model?.close();
  fs.rmSync(stateDir, { recursive: true, force: true });
});

test("a configured session answers its submission and the session routes serve it", async () => {
  const id = randomUUID();
  assert.equal((await api.state(id)).status, 404);
  assert.equal((await think.configure(id)).status, 200);
  const queued = await api.state(id);
  assert.equal(queued.status, 200);
  assert.equal(queued.body.status, "queued");
  assert.equal(queued.body.runtime, "think");

  const submitted = await think.submit(id, "first question");
  assert.equal(submitted.status, 202, submitted.text);
  assert.ok(submitted.body.submissionId);
  const done = await api.waitFor(id, (s) => s.status === "done", "done");
  assert.deepEqual(done.messages, [
    { role: "user", content: "first question" },
    { role: "assistant", content: "Answer to first question" },
  ]);
  assert.equal(done.finalMessage, "Answer to first question");
  assert.equal(done.lastSeq, 0);
  assert.equal(done.turns, 1);
  assert.ok(!("pendingApproval" in done));
  const sent = model.requests.at(-1);
  assert.equal(sent[0].role, "system");
  assert.match(sent[0].content, /You are working on the GitHub repository "o\/r"\./);

  const listed = await api.json("/api/sessions");
  assert.equal(listed.body.sessions.find((s) => s.id === id)?.status, "done");
  const resumed = await api.resume(id);
  assert.equal(resumed.status, 409);
  assert.equal(resumed.body.error, "Think runtime resume is not implemented yet");
  const refused = await think.submit(id, "again");
  assert.equal(refused.status, 409);
  assert.equal(refused.body.error, "session is terminal; configure a new session before submitting");

  assert.equal((await api.remove(id)).status, 200);
  assert.equal((await api.state(id)).status, 404);
  assert.equal((await api.json("/api/sessions")).body.sessions.some((s) => s.id === id), false);
});

test("a submission in flight blocks deletion until the session is cancelled", async () => {
  const id = randomUUID();
  await think.configure(id);
  const asked = model.requests.length;
  assert.equal((await think.submit(id, "slow one")).status, 202);
  for (let i = 0; i < 600 && model.requests.length === asked; i++) await sleep(50);
  const running = await api.state(id);
  assert.equal(running.body.status, "running");
  const refused = await api.remove(id);
  assert.equal(refused.status, 409);
  assert.equal(refused.body.error, "session is running; cancel it before deleting");

  assert.equal((await api.cancel(id)).status, 200);
  const cancelled = await api.state(id);
  assert.equal(cancelled.body.status, "cancelled");
  assert.equal((await api.json("/api/sessions")).body.sessions.find((s) => s.id === id)?.status, "cancelled");
  assert.equal((await think.agentState(id)).body.submissions[0].status, "aborted");
  slow.open(); // the model answers after the cancellation: nothing is added
  await sleep(300);
  const still = await api.state(id);
  assert.equal(still.body.status, "cancelled");
  assert.deepEqual(still.body.messages, [{ role: "user", content: "slow one" }]);

  assert.equal((await api.remove(id)).status, 200);
  assert.equal((await api.state(id)).status, 404);
  const afterDelete = await think.submit(id, "late");
  assert.equal(afterDelete.status, 409);
  assert.equal(afterDelete.body.error, "session was deleted; configure a new session before submitting");
});

test("the agents routes need the runner password", async () => {
  const id = randomUUID();
  const res = await fetch(`${runner.url}/agents/tavrine-think-agent/${id}`, { headers: { authorization: "Bearer wrong", "cf-connecting-ip": "198.18.9.9" } });
  assert.equal(res.status, 401);
  const unknown = await api.json(`/agents/someone-else/${id}`);
  assert.equal(unknown.status, 404);
  assert.equal(unknown.text, "Agent not found");
});

test("a runner killed during a model call finishes the submission after its restart", async () => {
  let kills = 0;
  let crashing = null;
  const crashModel = await startModel(async (messages) => {
    if (kills++ === 0) {
      crashing = crashRunner.crash();
      return null;
    }
    return `Survived: ${lastUser(messages)}`;
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-think-crash-"));
  let crashRunner = await launch(dir, crashModel);
  try {
    const crashApi = apiClient(() => crashRunner.url);
    const crashThink = thinkClient(crashApi);
    const id = randomUUID();
    assert.equal((await crashThink.configure(id)).status, 200);
    assert.equal((await crashThink.submit(id, "keep going")).status, 202);
    for (let i = 0; i < 600 && !crashing; i++) await sleep(50);
    assert.ok(crashing, "the model call never arrived");
    await crashing;
    crashRunner = await launch(dir, crashModel);
    const done = await crashApi.waitFor(id, (s) => s.status === "done", "done after the restart");
    assert.deepEqual(done.messages, [
      { role: "user", content: "keep going" },
      { role: "assistant", content: "Survived: keep going" },
    ]);
    assert.equal(crashModel.requests.length, 2);
  } finally {
    await crashRunner.stop();
    await crashModel.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
