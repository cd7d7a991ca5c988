// The real window under Xvfb: the page starts a local run through the bridge
// against the local runner and the scripted fake model, sees its streamed
// text and tool events in order, then cancels a second run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { startStack, userEnv, tempDir, toolCall, TAVRINE, RUNNER_PASSWORD, ROOT } from "./harness.mjs";

let stack;
before(async () => {
  stack = await startStack();
});
after(async () => {
  await stack?.stop();
});

test("the page runs a local agent through the bridge and cancels a second run", { timeout: 120000 }, async () => {
  const folder = tempDir("tavrine-window-folder-");
  const { env } = userEnv();
  const logs = path.join(ROOT, "build/test-logs");
  fs.mkdirSync(logs, { recursive: true });
  const shot = path.join(logs, "window-run.png");
  fs.rmSync(shot, { force: true });
  stack.model.reset();
  stack.model.queue(
    toolCall("write_file", { path: "from-window.txt", contents: "made in the window\n" }),
    { kind: "text", text: "All set: from-window.txt exists.", chunkSize: 5 },
    { kind: "text", text: "A slow answer that will be cancelled. ".repeat(50), chunkSize: 4, delayMs: 100 },
  );
  const child = spawn(
    "xvfb-run",
    ["-a", "-s", "-screen 0 1280x900x24", TAVRINE, "--self-test-page", "--screenshot", shot],
    {
      env: {
        ...env,
        WEBKIT_DISABLE_DMABUF_RENDERER: "1",
        TAVRINE_SELF_TEST_PICK: folder,
        TAVRINE_SELF_TEST_RUNNER: stack.runner.url,
        TAVRINE_SELF_TEST_RUNNER_PASSWORD: RUNNER_PASSWORD,
      },
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const code = await new Promise((resolve) => child.on("exit", resolve));
  fs.writeFileSync(path.join(logs, "window-run.txt"), out);
  assert.equal(code, 0, `${out}\n${err}`);
  assert.doesNotMatch(out, /FAIL/);
  assert.match(
    out,
    /^self-test: run1 kinds=tool_call,tool_result,assistant_delta,assistant_stream_done,done,restore,end ordered=true text="All set: from-window\.txt exists\." result=done$/m,
  );
  assert.match(out, /^self-test: run2 cancelled last=stopped result=stopped$/m);
  assert.equal(fs.readFileSync(path.join(folder, "from-window.txt"), "utf8"), "made in the window\n");
  assert.ok(fs.statSync(shot).size > 0, "no screenshot");
});
