// The real window under Xvfb on the workspace view: the page is driven as a
// person would (Ctrl+K and the palette, the folder chip, the composer, the
// approval card) against the local runner and the scripted fake model, with
// the native clipboard and a native dialog on the way. The window saves
// screenshots of the empty workspace, the palette, a run paused on its
// approval card, a run streaming its answer and the finished run into build/.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useStack, userEnv, tempDir, toolCall, runWindow, windowRunnerEnv, clearShots, assertShots, BUILD } from "./harness.mjs";

const stack = useStack();

const SHOTS = ["window-workspace-empty.png", "window-palette.png", "window-run-approval.png", "window-run-progress.png", "window-run-finished.png"];

test("the window opens on the workspace and runs a supervised task from it", { timeout: 180000 }, async () => {
  const folder = tempDir("tavrine-window-workspace-");
  const { env } = userEnv();
  clearShots(SHOTS);
  stack.model.reset();
  stack.model.queue(
    toolCall("write_file", { path: "hello.md", contents: "# Hello\n\nA greeting from the window.\n" }),
    { kind: "text", text: `Created **hello.md** with a short greeting. ${"It says hello from the window. ".repeat(12)}`, chunkSize: 6, delayMs: 60 },
  );
  const { out } = await runWindow("window-workspace", {
    env: {
      ...env,
      ...windowRunnerEnv(stack, folder),
      TAVRINE_SELF_TEST_WORKSPACE: "1",
      // The core's runner for the composer's runs.
      TAVRINE_RUNNER_URL: stack.runner.url,
    },
    screenshot: path.join(BUILD, "window-workspace.png"),
  });
  assert.match(out, /^self-test: workspace rail="No chats yet" examples=4 version=v0\.2\.5 shot=window-workspace-empty\.png$/m);
  assert.match(out, /^self-test: clipboard "copied ✓ from the page"$/m);
  assert.match(out, /^self-test: dialog shown: question Self-test$/m);
  assert.match(out, /^self-test: confirm true$/m);
  assert.match(out, /^self-test: palette selected="Supervised approvals: turn on" shot=window-palette\.png$/m);
  assert.match(out, /^self-test: approval title="Approval required: write_file" shot=window-run-approval\.png$/m);
  assert.match(out, /^self-test: progress send="Stop \(Esc\)" shot=window-run-progress\.png$/m);
  // The run changed a file, so its chat offers to put it back.
  assert.match(out, /^self-test: finished pill=Restore title="Create hello\.md with a greeting" shot=window-run-finished\.png$/m);
  assert.equal(fs.readFileSync(path.join(folder, "hello.md"), "utf8"), "# Hello\n\nA greeting from the window.\n");
  assertShots(out, SHOTS);
});
