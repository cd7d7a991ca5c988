// `tavrine chat` end to end: the real binary, the real local runner (workerd)
// and the scripted fake model behind it, on a fresh folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { useStack, folderWith, userEnv, runTavrine, readTree, toolCall, text } from "./harness.mjs";

const stack = useStack();

function chat(env, folder, args, options = {}) {
  return runTavrine(["chat", "--folder", folder, "--runner", stack.runner.url, ...args], { env, ...options });
}

async function storedChats(env) {
  const r = await runTavrine(["--invoke", "chat-store.loadChats", "{}"], { env });
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

test("a run lists, reads, writes and deletes files, and --undo puts the folder back byte for byte", async () => {
  const original = { "a.txt": "alpha\n", "old.txt": "to be removed\n", "src/keep.js": "export const x = 1;\n" };
  const folder = folderWith(original);
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(
    toolCall("list_files", {}),
    toolCall("read_file", { path: "a.txt" }),
    toolCall("write_file", { path: "b.txt", contents: "beta\n" }),
    toolCall("write_file", { path: "a.txt", contents: "alpha, edited\n" }),
    toolCall("delete_file", { path: "old.txt" }),
    text("Created b.txt, edited a.txt and removed old.txt."),
  );
  const r = await chat(env, folder, ["--auto", "tidy", "the", "folder"]);
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
  assert.deepEqual(readTree(folder), { "a.txt": "alpha, edited\n", "b.txt": "beta\n", "src/keep.js": "export const x = 1;\n" });
  for (const line of ["▸ list_files", "▸ read_file path=a.txt", "Wrote b.txt.", "Deleted old.txt.", "Done."]) {
    assert.ok(r.stdout.includes(line), `missing ${line} in:\n${r.stdout}`);
  }
  assert.match(r.stdout, /Changed 3 paths: /);
  // Every model call went through the runner: six answers, one request each.
  assert.equal(stack.model.requests.length, 6);
  const listing = stack.model.requests[1].body.messages.find((m) => m.role === "tool");
  assert.match(listing.content, /a\.txt/);

  const [stored] = await storedChats(env);
  assert.equal(stored.title, "tidy the folder");
  assert.equal(stored.root, fs.realpathSync(folder));
  assert.equal(stored.localRun.status, "done");
  assert.deepEqual(stored.localSnapshot.affected.sort(), ["a.txt", "b.txt", "old.txt"]);
  assert.equal(stored.messages.at(-1).content, "Created b.txt, edited a.txt and removed old.txt.");

  const undo = await chat(env, folder, ["--undo"]);
  assert.equal(undo.code, 0, undo.stderr);
  assert.deepEqual(readTree(folder), original);
  const [after] = await storedChats(env);
  assert.equal(after.localSnapshot, undefined);
});

test("supervised: a write approved and a delete denied on the terminal", async () => {
  const folder = folderWith({ "keep.txt": "stay\n" });
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(
    toolCall("write_file", { path: "new.txt", contents: "hello\n" }),
    toolCall("delete_file", { path: "keep.txt" }),
    text("Wrote new.txt; the delete was refused."),
  );
  const r = await chat(env, folder, ["--supervised", "write and delete"], { input: "y\nn\n" });
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
  assert.deepEqual(readTree(folder), { "keep.txt": "stay\n", "new.txt": "hello\n" });
  assert.match(r.stdout, /Allow write_file path=new\.txt contents=hello\? \[y\/N\] y\n/);
  assert.match(r.stdout, /Allow delete_file path=keep\.txt\? \[y\/N\] n\n/);
  const denied = stack.model.requests[2].body.messages.filter((m) => m.role === "tool").at(-1);
  assert.match(denied.content, /denied/i);
});

test("no runner: a clear error that says how to name one", async () => {
  const folder = folderWith({});
  const { env } = userEnv();
  const r = await runTavrine(["chat", "--folder", folder, "--runner", "http://127.0.0.1:9", "hi"], { env });
  assert.equal(r.code, 1);
  assert.match(r.stderr, /Could not reach the Tavrine Worker/);
});

test("a run killed mid-way resumes from its stored agent state without repeating done work", async () => {
  const folder = folderWith({ "readme.md": "hi\n" });
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(
    toolCall("list_files", {}, "call_list"),
    toolCall("write_file", { path: "one.txt", contents: "1\n" }, "call_one"),
    { kind: "stream", events: [], hangAfter: 0 },
  );
  const killed = await chat(env, folder, ["--auto", "make two files"], {
    onStdout: (out, child) => {
      if (out.includes("Wrote one.txt.")) child.kill("SIGKILL");
    },
  });
  assert.equal(killed.signal, "SIGKILL");
  const [interrupted] = await storedChats(env);
  assert.equal(interrupted.localRun.status, "running");
  assert.deepEqual(readTree(folder), { "readme.md": "hi\n", "one.txt": "1\n" });

  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "two.txt", contents: "2\n" }, "call_two"), text("Both files exist."));
  const resumed = await chat(env, folder, ["--resume"]);
  assert.equal(resumed.code, 0, `${resumed.stdout}\n${resumed.stderr}`);
  assert.deepEqual(readTree(folder), { "readme.md": "hi\n", "one.txt": "1\n", "two.txt": "2\n" });
  // The resumed run's first model call already carries the earlier results.
  assert.equal(stack.model.requests.length, 2);
  const ids = stack.model.requests[0].body.messages.filter((m) => m.role === "tool").map((m) => m.tool_call_id);
  assert.deepEqual(ids, ["call_list", "call_one"]);
  const [finished] = await storedChats(env);
  assert.equal(finished.localRun.status, "done");
  assert.equal(finished.localRun.runId, interrupted.localRun.runId);
});

test("a second run in the same folder is refused while the first runs, from another process", async () => {
  const folder = folderWith({ "a.txt": "a\n" });
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "a.txt", contents: "changed\n" }), text("Left a.txt alone."));
  let asked;
  const waiting = new Promise((resolve) => (asked = resolve));
  const first = chat(env, folder, ["--supervised", "change a"], {
    onStdout: (out) => out.includes("[y/N]") && asked(),
  });
  await waiting;
  const second = await chat(env, folder, ["--auto", "something else"]);
  assert.equal(second.code, 1);
  assert.match(second.stderr, /Another chat is already running in this workspace\./);
  // End of input answers the pending approval with a denial.
  first.child.stdin.end();
  const r = await first;
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /\(no answer on input: denied\)/);
  assert.deepEqual(readTree(folder), { "a.txt": "a\n" });
  // The refused run left no run record behind, so nothing asks to be resumed.
  const chats = await storedChats(env);
  assert.equal(chats.length, 2);
  assert.equal(chats.filter((c) => c.localRun).length, 1);
});
