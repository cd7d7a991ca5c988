// `tavrine chat` as a person at a terminal uses it, driven through tmux: a
// supervised run answered by typing, then Ctrl-C in the middle of a second
// run, after which --undo puts the folder back.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startStack, userEnv, readTree, tempDir, toolCall, TAVRINE } from "./harness.mjs";

let stack;
let socket;
before(async () => {
  stack = await startStack();
  socket = path.join(tempDir("tavrine-tmux-"), "sock");
});
after(async () => {
  try {
    execFileSync("tmux", ["-S", socket, "kill-server"], { stdio: "ignore" });
  } catch {}
  await stack?.stop();
});

const tmux = (...args) => execFileSync("tmux", ["-S", socket, ...args], { encoding: "utf8" });
const screen = (name) => tmux("capture-pane", "-p", "-J", "-S", "-200", "-t", name);

async function waitFor(name, pattern, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const text = screen(name);
    if (pattern.test(text)) return text;
    if (Date.now() > end) throw new Error(`timed out waiting for ${pattern} on screen:\n${text}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Starts `tavrine ARGS` in a new tmux window; the shell prints EXIT=<code>
// when it ends.
function startInTmux(name, env, args) {
  const vars = ["HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TAVRINE_RUNNER_PASSWORD", "PATH"]
    .map((k) => `${k}='${env[k]}'`)
    .join(" ");
  const command = `env ${vars} ${TAVRINE} ${args.map((a) => `'${a}'`).join(" ")}; echo EXIT=$?; sleep 60`;
  const first = !fs.existsSync(socket);
  if (first) tmux("new-session", "-d", "-s", name, "-x", "160", "-y", "50", command);
  else tmux("new-window", "-d", "-n", name, command);
  return first ? `${name}:0` : `:${name}`;
}

test("a supervised run answered on the terminal, then Ctrl-C during a run and undo", async () => {
  const folder = tempDir("tavrine-folder-");
  fs.writeFileSync(path.join(folder, "notes.md"), "# Notes\n");
  const { env } = userEnv();
  const runner = ["chat", "--folder", folder, "--runner", stack.runner.url];

  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "hello.txt", contents: "hi\n" }), {
    kind: "text",
    text: "Wrote hello.txt.",
  });
  const first = startInTmux("first", env, [...runner, "--supervised", "say hello"]);
  await waitFor(first, /Allow write_file path=hello\.txt contents=hi\? \[y\/N\]/);
  tmux("send-keys", "-t", first, "y", "Enter");
  const done = await waitFor(first, /EXIT=\d+/);
  assert.match(done, /Done\.\n[\s\S]*EXIT=0/);
  assert.deepEqual(readTree(folder), { "notes.md": "# Notes\n", "hello.txt": "hi\n" });

  // The second run writes a file, then streams slowly; Ctrl-C stops it.
  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "notes.md", contents: "# Rewritten\n" }), {
    kind: "text",
    text: "Working through the notes one word at a time ".repeat(40),
    chunkSize: 4,
    delayMs: 50,
  });
  const second = startInTmux("second", env, [...runner, "--auto", "rewrite the notes"]);
  await waitFor(second, /Working through/);
  tmux("send-keys", "-t", second, "C-c");
  const stopped = await waitFor(second, /EXIT=\d+/);
  assert.match(stopped, /Stopped\.[\s\S]*EXIT=130/);
  assert.match(stopped, /Undo with: tavrine chat --folder/);
  assert.equal(fs.readFileSync(path.join(folder, "notes.md"), "utf8"), "# Rewritten\n");

  const undo = startInTmux("undo", env, [...runner, "--undo"]);
  await waitFor(undo, /EXIT=0/);
  assert.deepEqual(readTree(folder), { "notes.md": "# Notes\n", "hello.txt": "hi\n" });
});
