// Crash safety of cloud sessions: the runner process (Node and its workerd)
// is killed with SIGKILL at seeded random moments of a running session and
// started again on the same state folder, in workspace mode and in GitHub
// mode (the fake GitHub server behind api.github.com). The runner runs as
// the local runner does (crash-runner.mjs), with one change: a model call cut
// off by a kill keeps its concurrency lease with the owner-usage object for
// its fifteen minutes, so the concurrent-completion limit is raised above the
// number of kills. The session continues from its persisted alarm after
// every restart (nothing else wakes it: the watchdog would wait minutes).
// Each session still finishes, its transcript holds every step exactly once,
// viewers that reconnect with `since` see the same transcript, and the
// workspace or the repository received every change exactly once.
//
// The kills land while the runner is in a model step (when the request
// arrives, in the middle of the streamed answer, right after it) or shortly
// after a tool step's commit reached a viewer. A kill inside a tool's
// execution is the one place left out of the random schedule: the claimed
// run then waits for its ten-minute lease before it may run again. The last
// test kills there on purpose and shows that the tool is not run twice.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startFakeGitHub } from "../fake-github/server.mjs";
import {
  ROOT,
  apiClient,
  openViewer,
  startRunnerProcess,
  startScriptedModel,
  toolResults,
} from "./session-kit.mjs";

const CRASH_RUNNER = path.join(ROOT, "tests/runner/crash-runner.mjs");

// Starts the runner on `stateDir` with the model at `model` (and GitHub at
// `github`), its concurrent-completion limit above `kills`.
const launcher = (kills, github = null) => (stateDir, model) =>
  startRunnerProcess(
    process.execPath,
    [
    CRASH_RUNNER,
    "--state",
    stateDir,
    "--model-url",
    `${model.url}/v1`,
    ...(github ? ["--github-url", github.url] : []),
    "--var",
    `TAVRINE_MAX_CONCURRENT_COMPLETIONS=${kills + 3}`,
    ],
    { GITHUB_TOKEN: "test-token" },
  );

// A small seeded generator, so that a failing schedule can be replayed.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The model's plan: the tool calls in order, then the final answer.
function planned(plan, final) {
  return (messages) => {
    const done = toolResults(messages).length;
    if (done < plan.length) return { toolCall: { id: `call_${done}`, ...plan[done] } };
    return { text: final };
  };
}

// Runs one session under `kills` crashes. `launch(stateDir, model)` starts a
// runner; `create(api)` creates the session and answers its id. Answers what
// the checks need.
async function crashRun({ seed, kills, plan, final, launch, create }) {
  const rand = random(seed);
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-crash-"));
  let runner = null;
  let trigger = null; // {kind, count, event, fired}
  let crashing = null;
  const schedule = [];
  const crashNow = (why) => {
    if (crashing || !runner) return;
    schedule.push(why);
    trigger = null;
    crashing = runner.crash();
  };
  const armed = (kind) => trigger && trigger.kind === kind && --trigger.count <= 0;
  const model = await startScriptedModel({
    decide: planned(plan, final),
    // A model call takes over 100 ms, so that a crash armed after a tool
    // step's commit lands before the next tool step begins.
    delayMs: 25,
    hooks: {
      request: () => {
        if (armed("request")) {
          crashNow("model request arrived");
          return "stop";
        }
      },
      event: (_record, i, n) => {
        if (trigger?.kind === "stream" && trigger.count <= 1 && i === Math.min(trigger.event, n - 2)) {
          crashNow(`model answer after event ${i + 1}/${n}`);
          return "stop";
        }
      },
      end: () => {
        if (trigger?.kind === "stream") trigger.count--;
        if (armed("end")) crashNow("model answer ended");
      },
    },
  });
  const api = apiClient(() => runner.url);
  const seen = new Map(); // seq -> message, from every viewer
  const conflicts = [];
  const watch = async () => {
    const since = seen.size ? Math.max(...seen.keys()) : 0;
    const viewer = await openViewer(runner.url, id, since).catch(() => null);
    if (!viewer) return;
    viewer.ws.on("message", (data) => {
      const e = JSON.parse(data.toString());
      const rows = e.type === "message" ? [{ seq: e.seq, message: e.message }] : e.type === "welcome" ? e.messages : [];
      for (const row of rows) {
        const before = seen.get(row.seq);
        if (before && JSON.stringify(before) !== JSON.stringify(row.message)) conflicts.push(row.seq);
        seen.set(row.seq, row.message);
        // A tool step's commit reached a viewer: crash a little later.
        if (row.message.role === "tool" && e.type === "message" && trigger?.kind === "tool-commit" && --trigger.count <= 0) {
          const delay = trigger.delay;
          trigger = null;
          setTimeout(() => crashNow(`${delay} ms after a tool step's commit`), delay);
        }
      }
    });
  };
  const arm = () => {
    const kinds = ["request", "stream", "end", "tool-commit"];
    const kind = kinds[Math.floor(rand() * kinds.length)];
    trigger = { kind, count: 1 + Math.floor(rand() * 2), event: Math.floor(rand() * 12), delay: Math.floor(rand() * 30) };
  };

  let id;
  try {
    runner = await launch(stateDir, model);
    id = await create(api);
    await watch();
    let done = 0;
    let final = null;
    let progress = { at: Date.now(), mark: "" };
    while (!final) {
      if (done < kills && !trigger && !crashing) arm();
      if (crashing) {
        await crashing;
        crashing = null;
        done++;
        runner = await launch(stateDir, model);
        await watch();
        continue;
      }
      const s = await api.state(id).catch(() => null);
      if (s?.status === 200 && ["done", "failed", "cancelled"].includes(s.body.status)) final = s.body;
      else await sleep(50);
      // A session that stops moving fails here rather than at the test's
      // time limit (a kill inside a tool would leave it waiting on a lease).
      const mark = `${s?.body?.lastSeq}:${s?.body?.status}:${model.requests.length}:${done}`;
      if (mark !== progress.mark) progress = { at: Date.now(), mark };
      else if (Date.now() - progress.at > 30000) throw new Error(`no progress for 30 s at ${mark}`);
    }
    // A crash armed but not fired by the end is not counted.
    const transcript = await api.transcript(id);
    const stop = async () => {
      await runner.stop();
      await model.close();
      fs.rmSync(stateDir, { recursive: true, force: true });
    };
    return { id, api, final, transcript, seen, conflicts, kills: done, schedule, model, stop };
  } catch (err) {
    err.message += `\nkills so far: ${JSON.stringify(schedule)}\nrunner log: ${runner?.log().slice(-2000)}`;
    await runner?.stop().catch(() => {});
    await model.close();
    fs.rmSync(stateDir, { recursive: true, force: true });
    throw err;
  }
}

// The transcript a plan must leave: the seed, one assistant turn and one tool
// result per call, the final answer; each exactly once and in order.
function checkTranscript(run, plan, final) {
  const roles = run.transcript.map((m) => m.role + (m.tool_calls ? `:${m.tool_calls.map((c) => c.id)}` : m.tool_call_id ? `:${m.tool_call_id}` : ""));
  const expected = ["system", "user"];
  plan.forEach((_, i) => expected.push(`assistant:call_${i}`, `tool:call_${i}`));
  expected.push("assistant");
  assert.deepEqual(roles, expected, `kills: ${JSON.stringify(run.schedule)}`);
  assert.equal(run.transcript.at(-1).content, final);
  assert.deepEqual([run.final.status, run.final.finalMessage, run.final.turns], ["done", final, plan.length + 1]);
  // Viewers that reconnected with `since` saw the same transcript, each
  // sequence number with one message.
  assert.deepEqual(run.conflicts, []);
  const viewed = [...run.seen.keys()].sort((a, b) => a - b).map((seq) => run.seen.get(seq));
  assert.deepEqual(viewed, run.transcript);
  // A model call is repeated only when a crash cut it off.
  assert.ok(run.model.requests.length <= plan.length + 1 + run.kills, `${run.model.requests.length} model calls for ${plan.length + 1} turns and ${run.kills} kills`);
}

test("a workspace session killed again and again finishes with each write made once", { timeout: 180000 }, async (t) => {
  const plan = Array.from({ length: 6 }, (_, i) => ({ name: "write_file", arguments: { path: `notes/${i}.txt`, contents: `note ${i}\n` } }));
  const final = "Wrote six notes.";
  let workspaceId;
  const run = await crashRun({
    seed: 20261216,
    kills: 8,
    plan,
    final,
    launch: launcher(8),
    create: async (api) => {
      workspaceId = await api.newWorkspace("Crash");
      const r = await api.create({ mode: "workspace", workspaceId, prompt: "write six notes" });
      assert.equal(r.status, 201, r.text);
      return r.body.id;
    },
  });
  t.diagnostic(`kills: ${JSON.stringify(run.schedule)}`);
  try {
    checkTranscript(run, plan, final);
    assert.ok(run.kills >= 7, `only ${run.kills} kills landed: ${JSON.stringify(run.schedule)}`);
    // Each write made one workspace version: versions 1..6 in plan order.
    const changes = (await run.api.json(`/api/workspaces/${workspaceId}/changes?sinceVersion=0`)).body;
    assert.equal(changes.version, plan.length, JSON.stringify(changes));
    assert.deepEqual(
      changes.changes.map((c) => [c.path, c.version]),
      plan.map((p, i) => [p.arguments.path, i + 1]),
    );
    for (const p of plan) {
      const file = await run.api.json(`/api/workspaces/${workspaceId}/files/${p.arguments.path}`);
      assert.equal(file.text, p.arguments.contents);
    }
    // One checkpoint per turn at most: the baseline, the writes, the final.
    const checkpoints = (await run.api.json(`/api/workspaces/${workspaceId}/checkpoints?sessionId=${run.id}`)).body.checkpoints;
    const turns = checkpoints.map((c) => c.turn);
    assert.equal(new Set(turns).size, turns.length, JSON.stringify(checkpoints));
  } finally {
    await run.stop();
  }
});

// Counts the fake GitHub server's mutating calls by method and path.
async function githubCalls(github) {
  const records = await (await fetch(`${github.url}/__fake/records`)).json();
  const counts = {};
  for (const r of records) {
    const key = `${r.method} ${r.path.replace("/repos/octo/demo", "")}${r.applied ? "" : " (not applied)"}`;
    counts[key] = (counts[key] ?? 0) + 1;
  }
  return counts;
}

test("a GitHub session killed again and again finishes with each commit made once", { timeout: 180000 }, async (t) => {
  const github = await startFakeGitHub();
  const plan = [
    { name: "create_branch", arguments: {} },
    ...Array.from({ length: 4 }, (_, i) => ({ name: "write_file", arguments: { path: `docs/${i}.md`, content: `# Doc ${i}\n`, message: `Add doc ${i}` } })),
  ];
  const final = "Committed four docs.";
  const run = await crashRun({
    seed: 4242,
    kills: 8,
    plan,
    final,
    launch: launcher(8, github),
    create: async (api) => {
      const r = await api.create({ repo: "octo/demo", prompt: "add four docs" });
      assert.equal(r.status, 201, r.text);
      return r.body.id;
    },
  });
  t.diagnostic(`kills: ${JSON.stringify(run.schedule)}`);
  try {
    checkTranscript(run, plan, final);
    assert.ok(run.kills >= 7, `only ${run.kills} kills landed: ${JSON.stringify(run.schedule)}`);
    const expected = { "POST /git/refs": 1 };
    for (let i = 0; i < 4; i++) expected[`PUT /contents/docs/${i}.md`] = 1;
    assert.deepEqual(await githubCalls(github), expected);
    const state = await (await fetch(`${github.url}/__fake/state`)).json();
    const branch = state.branches[`tavrine/${run.id.slice(0, 8)}`];
    for (let i = 0; i < 4; i++) assert.equal(branch.files[`docs/${i}.md`], `# Doc ${i}\n`);
  } finally {
    await run.stop();
    await github.close();
  }
});

test("a kill inside a tool's execution: the change is made once, the call waits for its lease, cancel ends it", { timeout: 120000 }, async () => {
  const github = await startFakeGitHub();
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-crash-"));
  let runner = null;
  let crashed = null;
  // In front of the fake GitHub server: the commit goes through, and the
  // runner is killed before the answer reaches it.
  const proxy = http.createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
    const answer = await fetch(github.url + req.url, { method: req.method, headers: req.headers, body: parts.length ? Buffer.concat(parts) : undefined });
    const body = Buffer.from(await answer.arrayBuffer());
    if (req.method === "PUT" && !crashed) {
      crashed = runner.crash();
      return;
    }
    res.writeHead(answer.status, { "content-type": answer.headers.get("content-type") ?? "application/json" });
    res.end(body);
  });
  await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));
  const model = await startScriptedModel({
    decide: planned(
      [
        { name: "create_branch", arguments: {} },
        { name: "write_file", arguments: { path: "once.md", content: "once\n", message: "Add once" } },
      ],
      "Done.",
    ),
  });
  const launch = launcher(0, { url: `http://127.0.0.1:${proxy.address().port}` });
  try {
    runner = await launch(stateDir, model);
    const api = apiClient(() => runner.url);
    const created = await api.create({ repo: "octo/demo", prompt: "write it once" });
    assert.equal(created.status, 201, created.text);
    const id = created.body.id;
    for (let i = 0; i < 600 && !crashed; i++) await sleep(50);
    assert.ok(crashed, "the commit was never attempted");
    await crashed;
    runner = await launch(stateDir, model);
    // The claimed run is waited for: nothing runs it again meanwhile.
    await sleep(3000);
    const once = { "POST /git/refs": 1, "PUT /contents/once.md": 1 };
    assert.deepEqual(await githubCalls(github), once);
    const waiting = await api.state(id);
    assert.equal(waiting.body.status, "running");
    assert.deepEqual(
      waiting.body.messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id),
      ["call_0"],
    );
    assert.deepEqual((await api.cancel(id)).body, { ok: true });
    await api.waitFor(id, (s) => s.status === "cancelled", "cancelled");
    await sleep(600);
    assert.deepEqual(await githubCalls(github), once);
  } finally {
    await runner?.stop();
    await model.close();
    await github.close();
    proxy.closeAllConnections();
    proxy.close();
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
});
