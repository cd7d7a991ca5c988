// Start-up recovery from the real page: the restore point a local run left
// on disk is found again when the page opens, even when the chat never
// heard of it (the app quit before the run's "restore" was stored).
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRig, openPage, invoke } from "./harness.mjs";
import { send, runEnded, currentChat } from "./runs-harness.mjs";
import { toolCall } from "../app/harness.mjs";

const rig = useRig({ stack: true, runner: "stack" });

test("a restore point left on disk brings its card back when the page opens", { timeout: 60000 }, async () => {
  const { page, problems } = await openPage(rig.browser, rig.server.url);
  await page.click("#new-folder");
  rig.stack.model.reset();
  rig.stack.model.queue(toolCall("write_file", { path: "notes.md", contents: "first\n" }), { kind: "text", text: "Done." });
  await send(page, "Write some notes");
  await runEnded(page);
  assert.equal(await page.locator(".card-restore").count(), 1);

  const { id } = await currentChat(page);
  await invoke(page, "chat-store.setChatLocalSnapshot", { id, snapshot: null });
  await page.reload();
  await page.evaluate(() => window.__TAVRINE_TEST_READY__);
  await page.waitForSelector(".card-restore");
  const chat = await currentChat(page);
  assert.equal(chat.id, id);
  assert.deepEqual(chat.localSnapshot.affected, ["notes.md"]);
  assert.deepEqual(problems, []);
});
