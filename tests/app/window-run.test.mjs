// The real window under Xvfb: the page starts a local run through the bridge
// against the local runner and the scripted fake model, sees its streamed
// text and tool events in order, then cancels a second run.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useStack, userEnv, tempDir, toolCall, runWindow, windowRunnerEnv, BUILD } from "./harness.mjs";

const stack = useStack();

test("the page runs a local agent through the bridge and cancels a second run", { timeout: 120000 }, async () => {
  const folder = tempDir("tavrine-window-folder-");
  const { env } = userEnv();
  const shot = path.join(BUILD, "test-logs/window-run.png");
  fs.rmSync(shot, { force: true });
  stack.model.reset();
  stack.model.queue(
    toolCall("write_file", { path: "from-window.txt", contents: "made in the window\n" }),
    { kind: "text", text: "All set: from-window.txt exists.", chunkSize: 5 },
    { kind: "text", text: "A slow answer that will be cancelled. ".repeat(50), chunkSize: 4, delayMs: 100 },
  );
  const { out } = await runWindow("window-run", { env: { ...env, ...windowRunnerEnv(stack, folder) }, screenshot: shot });
  assert.match(
    out,
    /^self-test: run1 kinds=tool_call,tool_result,assistant_delta,assistant_stream_done,done,restore,end ordered=true text="All set: from-window\.txt exists\." result=done$/m,
  );
  assert.match(out, /^self-test: run2 cancelled last=stopped result=stopped$/m);
  assert.equal(fs.readFileSync(path.join(folder, "from-window.txt"), "utf8"), "made in the window\n");
  assert.ok(fs.statSync(shot).size > 0, "no screenshot");
});
