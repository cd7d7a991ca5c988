// Twenty cloud sessions at once on one runner under workerd, each followed by
// its own viewer socket, against a scripted model and the fake GitHub server.
// Every session finishes; every event a viewer receives belongs to its own
// session; the list route holds exactly these sessions with their final
// statuses; each session made its branch and its commit once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startTestRunner, forwardOutbound } from "./harness.mjs";
import { startFakeGitHub } from "../fake-github/server.mjs";
import { LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";
import { PASSWORD, apiClient, firstUserText, openViewer, startScriptedModel, statusIs, toolResults } from "./session-kit.mjs";

const SESSIONS = 20;
const tag = (i) => `[load-${String(i).padStart(2, "0")}]`;
const tagOf = (prompt) => prompt.match(/\[load-\d\d\]/)?.[0];

let runner;
let model;
let github;
let api;

// Each session's model answers carry its own tag: a branch, a file named
// after the tag, a final text with the tag.
function decide(messages) {
  const t = tagOf(firstUserText(messages));
  const done = toolResults(messages).length;
  if (done === 0) return { toolCall: { id: "call_branch", name: "create_branch", arguments: {} } };
  if (done === 1) {
    const file = `load/${t.slice(1, -1)}.md`;
    return { toolCall: { id: "call_write", name: "write_file", arguments: { path: file, content: `${t}\n`, message: `Add ${t}` } } };
  }
  return { text: `Finished ${t} after two calls.` };
}

before(async () => {
  model = await startScriptedModel({ decide, delayMs: 2 });
  github = await startFakeGitHub();
  runner = await startTestRunner({
    bundle: "runner",
    // Every session admitted and every model call let through at once.
    vars: {
      TAVRINE_PASSWORD: PASSWORD,
      GITHUB_TOKEN: "test-token",
      TAVRINE_MAX_ACTIVE_SESSIONS: String(SESSIONS),
      TAVRINE_MAX_CONCURRENT_COMPLETIONS: String(SESSIONS),
    },
    wrapped: { AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: `${model.url}/v1` } } },
    outbound: forwardOutbound({ model, github }),
  });
  api = apiClient(runner.url);
});
after(async () => {
  await runner?.close();
  await model?.close();
  await github?.close();
});

test("twenty sessions with a viewer each: all finish, no event reaches another session's viewer", { timeout: 120000 }, async (t) => {
  const started = Date.now();
  // Created at once; each viewer attaches as soon as its session exists.
  const sessions = await Promise.all(
    Array.from({ length: SESSIONS }, async (_, i) => {
      const created = await api.create({ repo: "octo/demo", prompt: `Load task ${tag(i)}: add one file.` });
      assert.equal(created.status, 201, created.text);
      const id = created.body.id;
      return { i, id, viewer: await openViewer(runner.url, id) };
    }),
  );
  await Promise.all(sessions.map((s) => s.viewer.next(statusIs("done"), `done of ${tag(s.i)}`, 90000)));
  t.diagnostic(`${SESSIONS} sessions finished in ${Date.now() - started} ms`);

  const ids = sessions.map((s) => s.id);
  for (const { i, id, viewer } of sessions) {
    const mine = tag(i);
    const others = sessions.filter((s) => s.i !== i).flatMap((s) => [tag(s.i), s.id.slice(0, 8)]);
    const welcome = viewer.events[0];
    assert.deepEqual([welcome.type, welcome.sessionId], ["welcome", id]);
    for (const event of viewer.events) {
      const text = JSON.stringify(event);
      const stranger = others.find((o) => text.includes(o));
      assert.equal(stranger, undefined, `viewer of ${mine} received ${text.slice(0, 300)}`);
    }
    // Messages in sequence order, each once, and the whole transcript.
    const rows = [...welcome.messages, ...viewer.events.filter((e) => e.type === "message")];
    const seqs = rows.map((r) => r.seq);
    assert.deepEqual(seqs, [...new Set(seqs)].sort((a, b) => a - b));
    assert.deepEqual(
      rows.map((r) => r.message),
      await api.transcript(id),
    );
    assert.equal(rows[1].message.content, `Load task ${mine}: add one file.`);
    // The final turn's streamed text is the final message.
    const final = `Finished ${mine} after two calls.`;
    const lastTurn = viewer.events.filter((e) => e.type === "delta").at(-1).turn;
    const streamed = viewer.events.filter((e) => e.type === "delta" && e.turn === lastTurn).map((e) => e.text).join("");
    assert.equal(streamed, final);
    assert.equal(viewer.events.at(-1).update.finalMessage, final);
    viewer.close();
  }

  const listed = (await api.json("/api/sessions")).body;
  assert.equal(listed.total, SESSIONS);
  assert.deepEqual(listed.sessions.map((s) => s.id).sort(), [...ids].sort());
  assert.ok(listed.sessions.every((s) => s.status === "done" && s.turns === 3), JSON.stringify(listed.sessions.map((s) => [s.status, s.turns])));

  const records = await (await fetch(`${github.url}/__fake/records`)).json();
  const calls = records.filter((r) => r.applied).map((r) => `${r.method} ${r.path}`);
  assert.equal(calls.length, 2 * SESSIONS);
  assert.equal(new Set(calls.filter((c) => c.startsWith("PUT"))).size, SESSIONS);
  const state = await (await fetch(`${github.url}/__fake/state`)).json();
  for (const { i, id } of sessions) assert.equal(state.branches[`tavrine/${id.slice(0, 8)}`].files[`load/load-${String(i).padStart(2, "0")}.md`], `${tag(i)}\n`);
});
