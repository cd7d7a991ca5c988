// `tavrine chat --cloud` across hard kills: the runner (its Node process and
// its workerd child) killed with SIGKILL in the middle of the upload, of a
// session step and of the pull and started again on the same state folder,
// and the desktop process killed with SIGKILL while it applies the session's
// changes. Each time `--resume` finishes the run, the folder ends as the
// session left the workspace, and nothing is written twice (no conflict copy,
// no stray file).
// The desktop reaches the runner through a proxy that keeps its address
// across restarts and lets a test act at a chosen request.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { startFakeOpenAI } from "../fake-openai/server.mjs";
import { startRunnerProcess } from "../runner/session-kit.mjs";
import { ROOT, RUNNER_PASSWORD, runTavrine, readTree, tempDir, toolCall, text, userEnv } from "./harness.mjs";

let model;
before(async () => {
  model = await startFakeOpenAI();
});
after(async () => {
  await model?.close();
});

// The runner as a process of its own on `stateDir`, killable by PID.
function startRunner(stateDir) {
  return startRunnerProcess(
    process.execPath,
    [path.join(ROOT, "tests/runner/crash-runner.mjs"), "--state", stateDir, "--model-url", `${model.url}/v1`, "--var", "TAVRINE_MODEL=fake-model"],
    { TAVRINE_PASSWORD: RUNNER_PASSWORD },
  );
}

// Forwards every request to `target` (none: the connection is dropped).
// `onRequest(method, path, forward, drop)` may take a request over: it
// calls `forward()` (answers the runner's response) and `drop()` (closes
// the connection without an answer) as it likes.
function startProxy() {
  const proxy = { target: null, onRequest: null };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      const drop = () => req.socket.destroy();
      const forward = async () => {
        if (!proxy.target) throw new Error("no runner");
        const headers = { ...req.headers };
        delete headers.host;
        const answer = await fetch(`${proxy.target}${req.url}`, {
          method: req.method,
          headers,
          body: req.method === "GET" || req.method === "HEAD" ? undefined : body,
        });
        return { status: answer.status, headers: answer.headers, body: Buffer.from(await answer.arrayBuffer()) };
      };
      try {
        const taken = proxy.onRequest?.(req.method, req.url, forward, drop);
        if (taken) return await taken;
        const answer = await forward();
        const headers = Object.fromEntries(answer.headers);
        for (const name of ["content-encoding", "transfer-encoding", "content-length"]) delete headers[name];
        res.writeHead(answer.status, headers);
        res.end(answer.body);
      } catch {
        drop();
      }
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      proxy.url = `http://127.0.0.1:${server.address().port}`;
      proxy.close = () => new Promise((r) => server.close(r));
      resolve(proxy);
    }),
  );
}

function freshFolder(files) {
  const dir = tempDir("tavrine-cloud-faults-");
  for (const [rel, contents] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), contents);
  }
  return dir;
}

// A folder of `n` files of a few KiB each, plus the ones the sessions edit.
function startingFiles(n) {
  const files = { "a.txt": "alpha\n", "gone.txt": "old\n" };
  for (let i = 0; i < n; i++) files[`src/f${String(i).padStart(2, "0")}.txt`] = `file ${i}\n`.repeat(300 + i * 7);
  return files;
}

// The session's edits, several large enough to make the apply take a while,
// and the folder they leave.
const big = (tag) => `${tag}: ${"0123456789abcdef".repeat(8)}\n`.repeat(300);
const edits = [
  toolCall("write_file", { path: "a.txt", contents: "alpha, edited in the cloud\n" }),
  toolCall("write_file", { path: "big/one.txt", contents: big("one") }),
  toolCall("write_file", { path: "big/two.txt", contents: big("two") }),
  toolCall("delete_file", { path: "gone.txt" }),
  toolCall("write_file", { path: "src/f03.txt", contents: "rewritten\n" }),
  text("Edited a.txt and src/f03.txt, wrote big/, removed gone.txt."),
];
function afterEdits(files) {
  const out = { ...files, "a.txt": "alpha, edited in the cloud\n", "big/one.txt": big("one"), "big/two.txt": big("two"), "src/f03.txt": "rewritten\n" };
  delete out["gone.txt"];
  return out;
}

// One test's world: a runner on its own state folder behind the proxy, a
// user, a folder.
async function world(files) {
  const stateDir = tempDir("tavrine-cloud-faults-runner-");
  const proxy = await startProxy();
  const w = { proxy, stateDir, runner: await startRunner(stateDir), folder: freshFolder(files), env: userEnv().env };
  proxy.target = w.runner.url;
  w.crashRunner = async () => {
    proxy.target = null;
    await w.runner.crash();
  };
  w.restartRunner = async () => {
    w.runner = await startRunner(stateDir);
    proxy.target = w.runner.url;
  };
  w.chat = (args, options) =>
    runTavrine(["chat", "--cloud", "--folder", w.folder, "--runner", proxy.url, ...args], { env: w.env, ...options });
  w.close = async () => {
    proxy.onRequest = null;
    await w.runner.stop().catch(() => {});
    await proxy.close();
    fs.rmSync(stateDir, { recursive: true, force: true });
  };
  return w;
}

async function storedCloud(env) {
  const r = await runTavrine(["--invoke", "chat-store.loadChats", "{}"], { env });
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout)[0].cloud;
}

// Every file of the folder as the runner's workspace holds it now.
async function remoteMatches(w, expected) {
  const { workspaceId } = await storedCloud(w.env);
  for (const [rel, contents] of Object.entries(expected)) {
    const res = await fetch(`${w.runner.url}/api/workspaces/${workspaceId}/files/${rel}`, {
      headers: { authorization: `Bearer ${RUNNER_PASSWORD}` },
    });
    assert.equal(res.status, 200, `remote ${rel}`);
    assert.equal(await res.text(), contents, `remote ${rel}`);
  }
}

// The runner killed once, at the `nth` request that `kind` picks: it handles
// the request and is killed before its answer reaches the desktop.
// `resumed(stdout)` checks what the run picked up with did. `scripts`, when
// given, replaces the model's answers.
const FILES = 30;
// The fifth answer (the rewrite of src/f03.txt) streams slowly, so the
// session object is inside that step for seconds; the step a restarted
// runner runs again gets the same edit at full speed.
const SLOW_STEP = 4;
const slowStepEdits = [
  ...edits.slice(0, SLOW_STEP),
  { ...edits[SLOW_STEP], delayMs: 600 },
  ...edits.slice(SLOW_STEP),
];
const isPoll = (m, p) => m === "GET" && /^\/api\/sessions\/[^/?]+(\?|$)/.test(p);
const runnerKills = [
  {
    name: "during the upload, after the 12th file reached it",
    kind: (m, p) => m === "PUT" && p.includes("/files/"),
    nth: 12,
    // Only what the runner did not take yet is sent again.
    resumed: (out) => assert.match(out, new RegExp(`Uploading 0/${FILES + 2 - 12} files`), out),
  },
  {
    name: "during the session, while the session object runs a step",
    scripts: slowStepEdits,
    // A poll while the model is still answering that step's request.
    kind: (m, p) =>
      isPoll(m, p) && model.requests.length === SLOW_STEP + 1 && !model.requests[SLOW_STEP].finished,
    nth: 1,
    resumed: (out) => {
      assert.doesNotMatch(out, /Uploading/, out);
      assert.equal(model.requests.length, slowStepEdits.length, "the step cut short is asked again, nothing else");
    },
  },
  {
    name: "during the pull, at the second download",
    kind: (m, p) => m === "GET" && p.includes("/files/"),
    nth: 2,
    resumed: (out) => assert.doesNotMatch(out, /Uploading/, out),
  },
];

for (const kill of runnerKills) {
  test(`the runner killed with SIGKILL ${kill.name}: --resume after a restart finishes the run`, { timeout: 180000 }, async () => {
    const files = startingFiles(FILES);
    const w = await world(files);
    try {
      model.reset();
      model.queue(...(kill.scripts ?? edits));
      let seen = 0;
      let killed = false;
      w.proxy.onRequest = (method, url, forward, drop) => {
        if (killed || !kill.kind(method, url) || ++seen < kill.nth) return null;
        killed = true;
        return forward().then(async () => {
          await w.crashRunner();
          drop();
        });
      };
      const cut = await w.chat(["tidy", "the", "folder"]);
      assert.ok(killed, `the runner was not killed:\n${cut.stdout}`);
      assert.equal(cut.code, 1, `${cut.stdout}\n${cut.stderr}`);
      assert.match(cut.stderr, /Tavrine is offline or unreachable/);
      assert.deepEqual(readTree(w.folder), files, "nothing applied before the run ends");

      await w.restartRunner();
      const resumed = await w.chat(["--resume"]);
      assert.equal(resumed.code, 0, `${resumed.stdout}\n${resumed.stderr}`);
      kill.resumed(resumed.stdout);
      const expected = afterEdits(files);
      assert.deepEqual(readTree(w.folder), expected);
      assert.equal((await storedCloud(w.env)).status, "done");
      await remoteMatches(w, expected);
    } finally {
      await w.close();
    }
  });
}

// The desktop killed once while it applies: when it reports the apply, and
// once the apply is done but before the runner hears which changes landed.
const desktopKills = [
  { name: "as it starts applying the changes", onStdout: (out) => out.includes("Applying changes locally") },
  { name: "after applying, as it marks the changes synced", onRequest: (m, p) => m === "POST" && p.endsWith("/mark-synced") },
];

for (const kill of desktopKills) {
  test(`the desktop killed with SIGKILL ${kill.name}: --resume applies each change once`, { timeout: 180000 }, async () => {
    const files = startingFiles(5);
    const w = await world(files);
    try {
      model.reset();
      model.queue(...edits);
      let child = null;
      let killed = false;
      const killDesktop = () => {
        if (killed) return;
        killed = true;
        child.kill("SIGKILL");
      };
      if (kill.onRequest)
        w.proxy.onRequest = (method, url, forward, drop) => {
          if (!kill.onRequest(method, url)) return null;
          if (killed) return null;
          killDesktop();
          drop();
          return Promise.resolve(true);
        };
      const running = w.chat(["tidy", "the", "folder"], { onStdout: (out) => kill.onStdout?.(out) && killDesktop() });
      child = running.child;
      const cut = await running;
      assert.ok(killed, `the desktop was not killed:\n${cut.stdout}`);
      assert.equal(cut.signal, "SIGKILL");
      w.proxy.onRequest = null;

      const resumed = await w.chat(["--resume"]);
      assert.equal(resumed.code, 0, `${resumed.stdout}\n${resumed.stderr}`);
      assert.match(resumed.stdout, /Cloud session finished\. Applied \d+ changes? to your folder\./);
      const expected = afterEdits(files);
      assert.deepEqual(readTree(w.folder), expected);
      assert.equal((await storedCloud(w.env)).status, "done");
      await remoteMatches(w, expected);
      // Synced: the next turn finds nothing to bring down.
      model.reset();
      model.queue(text("Nothing to do."));
      const next = await w.chat(["--continue", "again"]);
      assert.equal(next.code, 0, `${next.stdout}\n${next.stderr}`);
      assert.match(next.stdout, /No cloud changes to download/);
      assert.deepEqual(readTree(w.folder), expected);
    } finally {
      await w.close();
    }
  });
}
