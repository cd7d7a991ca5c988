// Steering a running cloud session through the deployed runner under
// workerd: cancelling while a model call or a tool call is in flight,
// deleting a running session, pausing on exhausted model credits and
// resuming, two clients approving at once, and a viewer socket that stays
// attached while the session object hibernates.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { startTestRunner, forwardOutbound } from "./harness.mjs";
import { startFakeGitHub } from "../fake-github/server.mjs";
import { LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";
import { PASSWORD, apiClient, firstUserText, openViewer, startScriptedModel, statusIs, toolResults } from "./session-kit.mjs";

let runner;
let model;
let github;
let api;
// GitHub calls matching `held.match` wait for `held.release` (a promise).
let held = null;
const heldCalls = [];
const quotaLeft = new Map();

// The model's answer by task: each prompt names what the session does.
function decide(messages) {
  const prompt = firstUserText(messages);
  const done = toolResults(messages).length;
  // About three seconds of streamed text.
  if (prompt.startsWith("slow")) return { text: "a late answer that nobody should keep".repeat(2), delayMs: 300 };
  if (prompt.startsWith("quota")) {
    const left = quotaLeft.get(prompt) ?? 1;
    quotaLeft.set(prompt, left - 1);
    if (left > 0) return { status: 402, body: { error: { message: "monthly allowance used up" } } };
    return { text: "Finished after the top-up." };
  }
  if (prompt.startsWith("commit")) {
    const plan = [
      { name: "create_branch", arguments: {} },
      { name: "write_file", arguments: { path: "slow.md", content: "slow\n", message: "Add slow" } },
    ];
    if (done < plan.length) return { toolCall: { id: `call_${done}`, ...plan[done] } };
    return { text: "Committed." };
  }
  // "approve ...": one branch to approve, then done.
  if (done === 0) return { toolCall: { id: "call_branch", name: "create_branch", arguments: {} } };
  return { text: `Done: ${prompt}` };
}

before(async () => {
  model = await startScriptedModel({ decide, delayMs: 5 });
  github = await startFakeGitHub();
  runner = await startTestRunner({
    bundle: "runner",
    vars: { TAVRINE_PASSWORD: PASSWORD, GITHUB_TOKEN: "test-token", TAVRINE_MAX_ACTIVE_SESSIONS: "20" },
    wrapped: { AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: `${model.url}/v1` } } },
    outbound: forwardOutbound({
      model,
      github,
      beforeGitHub: async (request, url) => {
        if (!held?.match(request)) return;
        heldCalls.push(`${request.method} ${url.pathname}`);
        await held.release;
      },
    }),
  });
  api = apiClient(runner.url);
});
after(async () => {
  await runner?.close();
  await model?.close();
  await github?.close();
});

const createGitHub = async (prompt, extra = {}) => {
  const r = await api.create({ repo: "octo/demo", prompt, ...extra });
  assert.equal(r.status, 201, r.text);
  return r.body.id;
};
const requestsFor = (prompt) => model.requests.filter((r) => firstUserText(r.messages) === prompt);
const until = async (what, check) => {
  for (let i = 0; i < 400; i++) {
    if (check()) return;
    await sleep(25);
  }
  assert.fail(`never saw ${what}`);
};

test("cancel during a model call: nothing of the step is committed; delete waits for the cancel", async () => {
  const prompt = "slow model call";
  const id = await createGitHub(prompt);
  await until("the model call", () => requestsFor(prompt).length === 1);
  await sleep(300);

  // The first step has not committed yet: the session is still "queued".
  const refused = await api.remove(id);
  assert.deepEqual([refused.status, refused.body.error], [409, "session is queued; cancel it before deleting"]);
  assert.deepEqual((await api.cancel(id)).body, { ok: true });
  assert.equal((await api.state(id)).body.status, "cancelled");
  // The answer, whether it reaches the aborted step or not, is not kept.
  await until("the model answer to end", () => requestsFor(prompt)[0].ended || requestsFor(prompt)[0].closed);
  await sleep(300);
  const after = await api.state(id);
  assert.equal(after.body.status, "cancelled");
  assert.deepEqual(
    after.body.messages.map((m) => m.role),
    ["system", "user"],
  );
  assert.deepEqual((await api.remove(id)).body, { ok: true });
  assert.equal((await api.state(id)).status, 404);
  assert.equal(requestsFor(prompt).length, 1);
});

test("cancel during a tool call: the session ends cancelled and the call is not run again", async () => {
  let release;
  held = { match: (r) => r.method === "PUT", release: new Promise((resolve) => (release = resolve)) };
  try {
    const prompt = "commit slowly";
    const id = await createGitHub(prompt);
    await until("the commit", () => heldCalls.length === 1);
    assert.deepEqual((await api.cancel(id)).body, { ok: true });
    assert.equal((await api.state(id)).body.status, "cancelled");
    release();
    // The step that was cut off commits nothing, and no alarm runs it again.
    await sleep(1500);
    const after = await api.state(id);
    assert.equal(after.body.status, "cancelled");
    assert.deepEqual(
      after.body.messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id),
      ["call_0"],
    );
    assert.equal(heldCalls.length, 1);
    assert.equal(requestsFor(prompt).length, 2);
  } finally {
    held = null;
  }
});

test("exhausted credits pause the session; resume continues it to the end", async () => {
  const prompt = "quota runs out first";
  const id = await createGitHub(prompt);
  const paused = await api.waitFor(id, (s) => s.status === "awaiting_credits", "awaiting_credits");
  assert.match(paused.error, /402/);
  assert.equal(paused.turns, 0);
  // Not a failure: the session keeps its slot and waits.
  assert.equal((await api.remove(id)).status, 409);
  const resumed = await api.resume(id);
  assert.deepEqual([resumed.status, resumed.body], [200, { ok: true }]);
  const done = await api.waitFor(id, (s) => s.status === "done", "done");
  assert.deepEqual([done.finalMessage, done.turns, done.error], ["Finished after the top-up.", 1, null]);
  // Resuming a finished session is refused with the object's message.
  const again = await api.resume(id);
  assert.deepEqual([again.status, again.body.error], [409, "Session is done; resume applies to awaiting_credits/failed"]);
  assert.equal(requestsFor(prompt).length, 2);
});

test("two clients approving at once: one wins, the other is told the session is no longer waiting", async () => {
  const cases = [
    ["approved", "approved"],
    ["approved", "denied"],
    ["denied", "approved"],
  ];
  await Promise.all(
    cases.map(async (decisions, i) => {
      const prompt = `approve race ${i}`;
      const id = await createGitHub(prompt, { approvalPolicy: "supervised" });
      const waiting = await api.waitFor(id, (s) => s.status === "awaiting_approval", "awaiting_approval");
      const answers = await Promise.all(decisions.map((d) => api.approve(id, waiting.pendingApproval.id, d)));
      const statuses = answers.map((a) => a.status).sort();
      assert.deepEqual(statuses, [200, 409], JSON.stringify(answers.map((a) => a.body)));
      const loser = answers.find((a) => a.status === 409);
      assert.equal(loser.body.error, "Session is running, not awaiting approval");
      const winner = decisions[answers.findIndex((a) => a.status === 200)];
      const done = await api.waitFor(id, (s) => s.status === "done", "done");
      const result = done.messages.find((m) => m.role === "tool");
      // The winner's decision is the one the call got.
      if (winner === "approved") assert.match(result.content, /^Created branch /);
      else assert.doesNotMatch(result.content, /^Created branch /);
    }),
  );
});

test("a viewer stays attached while the session object hibernates and sees the rest after the approval", { timeout: 60000 }, async () => {
  const prompt = "approve after hibernation";
  const id = await createGitHub(prompt, { approvalPolicy: "supervised" });
  const viewer = await openViewer(runner.url, id);
  const waiting = await viewer.next(statusIs("awaiting_approval"), "awaiting_approval");
  // workerd evicts an object after ten seconds without events (the bridge
  // suite shows a new instance answering after such a pause); a session
  // waiting for a decision has no alarm, and its socket is hibernatable.
  // Nothing may reach the object meanwhile (no polling).
  await sleep(12000);
  assert.equal(viewer.closed(), null);
  const before = viewer.events.length;
  assert.equal((await api.approve(id, waiting.update.pendingApproval.id)).status, 200);
  const done = await viewer.next(statusIs("done"), "done");
  assert.equal(done.update.finalMessage, `Done: ${prompt}`);
  const later = viewer.events.slice(before).filter((e) => e.type === "message").map((e) => e.message.role);
  assert.deepEqual(later, ["tool", "assistant"]);
  viewer.close();
});
