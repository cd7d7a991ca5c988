// `tavrine chat --cloud` end to end: the real binary uploads a folder to the
// real local runner (workerd), whose session runs the scripted fake model
// over the workspace; the session's changes come back into the folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useStack, folderWith, startLocalRunner, userEnv, runTavrine, readTree, tempDir, toolCall, text } from "./harness.mjs";

const stack = useStack();

function cloudChat(env, folder, args, options = {}) {
  return runTavrine(["chat", "--cloud", "--folder", folder, "--runner", stack.runner.url, ...args], { env, ...options });
}

async function storedChats(env) {
  const r = await runTavrine(["--invoke", "chat-store.loadChats", "{}"], { env });
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// Answers every approval question with "y"; `onAsk(n)` runs before the
// n-th answer (from 1).
function approveAll(onAsk) {
  let answered = 0;
  return (out, child) => {
    const asked = out.split("[y/N]").length - 1;
    while (answered < asked) {
      answered++;
      onAsk?.(answered, child);
      if (!child.killed) child.stdin.write("y\n");
    }
  };
}

const cloudEdits = [
  toolCall("write_file", { path: "a.txt", contents: "alpha, edited in the cloud\n" }),
  toolCall("write_file", { path: "src/new.txt", contents: "brand new\n" }),
  toolCall("delete_file", { path: "gone.txt" }),
  toolCall("write_file", { path: "mine.txt", contents: "cloud version\n" }),
  text("Edited a.txt and mine.txt, added src/new.txt, removed gone.txt."),
];

test("a cloud run's edits, additions and deletions land; a local edit meanwhile is kept beside a conflict copy", async () => {
  const folder = folderWith({
    "a.txt": "alpha\n",
    "gone.txt": "old\n",
    "mine.txt": "base\n",
    "keep/untouched.md": "# stays\n",
  });
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(...cloudEdits);
  const r = await cloudChat(env, folder, ["--supervised", "tidy", "the", "folder"], {
    // While the cloud session waits for its first approval, the user edits
    // a file on this machine that the cloud will change too.
    onStdout: approveAll((n) => n === 1 && fs.writeFileSync(path.join(folder, "mine.txt"), "my local edit\n")),
  });
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
  assert.deepEqual(readTree(folder), {
    "a.txt": "alpha, edited in the cloud\n",
    "src/new.txt": "brand new\n",
    "mine.txt": "my local edit\n",
    "mine.txt.tavrine-conflict": "cloud version\n",
    "keep/untouched.md": "# stays\n",
  });
  for (const line of [
    "Uploading 0/4 files to Tavrine",
    "Synced to Tavrine",
    "Running in Cloudflare",
    "▸ write_file",
    "Cloud session finished. Applied 3 changes and saved 1 conflict file.",
  ]) {
    assert.ok(r.stdout.includes(line), `missing ${line} in:\n${r.stdout}`);
  }
  const [stored] = await storedChats(env);
  assert.equal(stored.cloud.status, "done");
  assert.ok(stored.cloud.workspaceId && stored.cloud.sessionId);
  assert.equal(typeof stored.cloud.appliedAt, "number");
  assert.equal(stored.messages.at(-1).content, "Edited a.txt and mine.txt, added src/new.txt, removed gone.txt.");

  // A follow-up turn in the same chat uploads only the file changed since
  // (the kept local edit) and starts a new session on the same workspace.
  fs.rmSync(path.join(folder, "mine.txt.tavrine-conflict"));
  stack.model.reset();
  stack.model.queue(text("Nothing to change."));
  const next = await cloudChat(env, folder, ["--continue", "look", "again"]);
  assert.equal(next.code, 0, `${next.stdout}\n${next.stderr}`);
  assert.ok(next.stdout.includes("Uploading 0/1 files to Tavrine"), next.stdout);
  assert.ok(next.stdout.includes("Cloud session finished. Applied 0 changes to your folder."), next.stdout);
  const [after] = await storedChats(env);
  assert.equal(after.cloud.workspaceId, stored.cloud.workspaceId);
  assert.deepEqual(after.cloud.previousSessionIds, [stored.cloud.sessionId]);
  assert.notEqual(after.cloud.sessionId, stored.cloud.sessionId);
});

test("a cloud answer streams into the terminal through the session's socket, and is printed once", async () => {
  const folder = folderWith({ "a.txt": "alpha\n" });
  const { env } = userEnv();
  stack.model.reset();
  const answer = "Preview words: quokka zephyr marmot lantern pebble orchid.";
  // The text starts after a pause, long enough for the socket to be open
  // before its first fragment (a preview that misses the start is followed
  // by the whole message).
  const chunk = (delta, finish = null) => ({ object: "chat.completion.chunk", choices: [{ index: 0, delta, finish_reason: finish }] });
  const pieces = answer.match(/.{1,5}/g).map((p) => chunk({ content: p }));
  stack.model.queue({
    kind: "stream",
    events: [chunk({ role: "assistant", content: "" }), ...pieces, chunk({}, "stop")],
    pauseAfter: 1,
    pauseMs: 1500,
    delayMs: 250,
    done: true,
  });
  // Polling brings only whole messages: output that holds the middle of the
  // answer without its end came through the socket.
  let previewed = false;
  const r = await cloudChat(env, folder, ["say", "something"], {
    onStdout: (out) => (previewed ||= out.includes("lantern") && !out.includes("orchid.")),
  });
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
  assert.ok(previewed, r.stdout);
  assert.equal(r.stdout.split("quokka").length - 1, 1, r.stdout);
  assert.ok(r.stdout.includes(answer), r.stdout);
});

test("Ctrl-C detaches without cancelling; --resume follows the run to its end; --stop cancels one", async () => {
  const folder = folderWith({ "a.txt": "alpha\n", "gone.txt": "old\n", "mine.txt": "base\n" });
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(...cloudEdits);
  const detached = await cloudChat(env, folder, ["--supervised", "tidy the folder"], {
    onStdout: (out, child) => out.includes("[y/N]") && !child.killed && child.kill("SIGINT"),
  });
  assert.equal(detached.code, 0, `${detached.stdout}\n${detached.stderr}`);
  assert.match(detached.stdout + detached.stderr, /it is not cancelled\. Pick it up with: .* --resume/);
  assert.deepEqual(readTree(folder), { "a.txt": "alpha\n", "gone.txt": "old\n", "mine.txt": "base\n" });
  const [waiting] = await storedChats(env);
  assert.equal(waiting.cloud.status, "awaiting_approval");

  const resumed = await cloudChat(env, folder, ["--resume"], { onStdout: approveAll() });
  assert.equal(resumed.code, 0, `${resumed.stdout}\n${resumed.stderr}`);
  assert.deepEqual(readTree(folder), {
    "a.txt": "alpha, edited in the cloud\n",
    "src/new.txt": "brand new\n",
    "mine.txt": "cloud version\n",
  });
  const [done] = await storedChats(env);
  assert.equal(done.cloud.sessionId, waiting.cloud.sessionId);
  assert.equal(done.cloud.status, "done");

  // A run stopped while it awaits approval changes nothing locally.
  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "a.txt", contents: "never\n" }), text("unreachable"));
  const second = await cloudChat(env, folder, ["--continue", "--supervised", "change a"], {
    onStdout: (out, child) => out.includes("[y/N]") && !child.killed && child.kill("SIGINT"),
  });
  assert.equal(second.code, 0, `${second.stdout}\n${second.stderr}`);
  const stopped = await cloudChat(env, folder, ["--stop"]);
  assert.equal(stopped.code, 130, `${stopped.stdout}\n${stopped.stderr}`);
  assert.match(stopped.stdout + stopped.stderr, /Stopped\./);
  const [cancelled] = await storedChats(env);
  assert.equal(cancelled.cloud.status, "cancelled");
  assert.equal(readTree(folder)["a.txt"], "alpha, edited in the cloud\n");
  const nothing = await cloudChat(env, folder, ["--resume"]);
  assert.match(nothing.stdout + nothing.stderr, /No cloud run to pick up/);
});

test("a runner stopped while its session awaits approval: the follower ends offline, --resume finishes after a restart", { timeout: 180000 }, async () => {
  const stateDir = tempDir("tavrine-cloud-runner-");
  const modelUrl = `${stack.model.url}/v1`;
  let runner = await startLocalRunner({ modelUrl, stateDir });
  const folder = folderWith({ "a.txt": "alpha\n", "gone.txt": "old\n", "mine.txt": "base\n" });
  const { env } = userEnv();
  const run = (url, args, options) =>
    runTavrine(["chat", "--cloud", "--folder", folder, "--runner", url, ...args], { env, ...options });
  try {
    stack.model.reset();
    stack.model.queue(...cloudEdits);
    const exited = new Promise((resolve) => runner.child.on("exit", resolve));
    const cut = await run(runner.url, ["--supervised", "tidy the folder"], {
      onStdout: (out, child) => {
        if (out.includes("[y/N]") && runner.child.exitCode === null && !runner.child.killed) {
          runner.child.kill("SIGTERM");
          exited.then(() => child.stdin.write("y\n"));
        }
      },
    });
    assert.equal(cut.code, 1, `${cut.stdout}\n${cut.stderr}`);
    assert.match(cut.stderr, /Tavrine is offline or unreachable/);
    assert.deepEqual(readTree(folder), { "a.txt": "alpha\n", "gone.txt": "old\n", "mine.txt": "base\n" });

    runner = await startLocalRunner({ modelUrl, stateDir });
    const resumed = await run(runner.url, ["--resume"], { onStdout: approveAll() });
    assert.equal(resumed.code, 0, `${resumed.stdout}\n${resumed.stderr}`);
    assert.deepEqual(readTree(folder), {
      "a.txt": "alpha, edited in the cloud\n",
      "src/new.txt": "brand new\n",
      "mine.txt": "cloud version\n",
    });
  } finally {
    await runner.stop();
  }
});
