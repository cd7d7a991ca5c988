// Runs from the stage against the real core, the local runner and the
// scripted model: the rail's pill follows a cloud run to its end, and a
// cloud run paused for credits can be stopped from its card.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useRig, openPage, invoke, ROOT } from "./harness.mjs";
import { send, runEnded, currentChat } from "./runs-harness.mjs";
import { toolCall, text } from "../app/harness.mjs";

const rig = useRig({ stack: true, runner: "stack" });

// A page on a blank chat in a new folder, with the target and the
// supervised choice set.
async function freshPage({ target = "local", supervised = false } = {}) {
  const opened = await openPage(rig.browser, rig.server.url);
  const { page } = opened;
  await page.waitForFunction(() => !document.getElementById("new-folder").disabled);
  await page.click("#rail-new");
  await page.waitForFunction(() => !document.querySelector(".chat-row.current") && !document.getElementById("hero").hidden);
  await page.click("#new-folder");
  await page.click(`#target-${target}`);
  if ((await page.getAttribute("#mode-supervised", "aria-pressed")) !== String(supervised)) await page.click("#mode-supervised");
  return opened;
}

const pill = (page) => page.textContent(".chat-row.current .pill").catch(() => null);

test("the rail's pill follows a supervised cloud run through its approval to its end", { timeout: 120000 }, async () => {
  const { page, problems } = await freshPage({ target: "cloud", supervised: true });
  // Every pill the current chat's row shows, in order.
  await page.evaluate(() => {
    window.__pills = [];
    new MutationObserver(() => {
      const shown = document.querySelector(".chat-row.current .pill")?.textContent ?? null;
      if (shown && window.__pills.at(-1) !== shown) window.__pills.push(shown);
    }).observe(document.getElementById("chat-list"), { childList: true, subtree: true, characterData: true });
  });
  rig.stack.model.reset();
  rig.stack.model.queue(toolCall("write_file", { path: "cloud.txt", contents: "from the cloud\n" }), text("Wrote cloud.txt."));
  await send(page, "Write cloud.txt");
  const card = page.locator(".card-approval");
  await card.waitFor({ timeout: 60000 });
  await page.waitForFunction(() => document.querySelector(".chat-row.current .pill")?.textContent === "Needs approval");
  await card.getByRole("button", { name: "Approve" }).click();
  await runEnded(page);
  assert.equal((await currentChat(page)).cloud.status, "done");
  // The rail shows the end as soon as the composer does.
  assert.equal(await pill(page), "Done");
  await page.screenshot({ path: path.join(ROOT, "build/ui-stage-cloud-done.png") });
  const pills = await page.evaluate(() => window.__pills);
  assert.equal(pills.at(-1), "Done", pills.join(" → "));
  assert.ok(pills.includes("Needs approval"), pills.join(" → "));
  assert.deepEqual(problems, []);
});

test("a cloud run paused for credits is stopped from its card", { timeout: 120000 }, async () => {
  const { page, problems } = await freshPage({ target: "cloud" });
  rig.stack.model.reset();
  rig.stack.model.queue({ kind: "json", status: 402, body: { error: { message: "monthly allowance used up" } } });
  await send(page, "Write paused.txt");
  const card = page.locator(".card-unlock");
  await card.waitFor({ timeout: 60000 });
  await runEnded(page);
  const paused = await currentChat(page);
  assert.equal(paused.cloud.status, "awaiting_credits");
  const stop = card.getByRole("button", { name: "Stop cloud run" });
  assert.equal(await stop.getAttribute("title"), "Cancel this paused cloud session before deleting it");
  await page.screenshot({ path: path.join(ROOT, "build/ui-stage-credits.png") });
  await stop.click();
  await card.waitFor({ state: "detached" });
  await runEnded(page);
  await page.waitForFunction(() => [...document.querySelectorAll("#transcript .tool-line")].some((l) => l.textContent.includes("Stopped by you")));
  const stopped = await currentChat(page);
  assert.equal(stopped.cloud.status, "cancelled");
  assert.equal(stopped.cloud.sessionId, paused.cloud.sessionId);
  const remote = await invoke(page, "cloud-workspace.runnerJson", { path: `/api/sessions/${paused.cloud.sessionId}` });
  assert.equal(remote.status, "cancelled");
  await page.waitForFunction(() => document.querySelector(".chat-row.current .pill")?.textContent === "Stopped");
  assert.deepEqual(problems, []);
});
