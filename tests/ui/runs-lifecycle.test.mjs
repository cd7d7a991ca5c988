// A run's life beyond one page: a cloud follow-up turn from the page with
// its transfer row and a conflict copy, an approval shown again when the
// page opens anew while the core waits on it, and a run picked up after the
// core itself restarted. The real core, the local runner and the scripted
// model throughout.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useRig, startPageServer, openPage, ROOT } from "./harness.mjs";
import { send, runEnded, rows, currentChat } from "./runs-harness.mjs";
import { toolCall, text, RUNNER_PASSWORD } from "../app/harness.mjs";

// Each test starts its own page servers.
const rig = useRig({ stack: true, server: false });
const runner = () => ({ url: rig.stack.runner.url, password: RUNNER_PASSWORD });

async function freshPage(server, { supervised }) {
  const opened = await openPage(rig.browser, server.url);
  const { page } = opened;
  // The composer takes choices once the current chat is loaded.
  await page.waitForFunction(() => !document.getElementById("new-folder").disabled);
  const pressed = await page.getAttribute("#mode-supervised", "aria-pressed");
  if ((pressed === "true") !== supervised) await page.click("#mode-supervised");
  return opened;
}

async function screenshot(page, name) {
  fs.mkdirSync(path.join(ROOT, "build"), { recursive: true });
  await page.screenshot({ path: path.join(ROOT, `build/${name}`), fullPage: true });
}

test("a cloud follow-up from the page shows its transfers and lands its changes beside a conflict copy", { timeout: 120000 }, async () => {
  const server = await startPageServer({ runner: runner() });
  try {
    const { page, problems } = await freshPage(server, { supervised: false });
    // A first turn on this machine makes the folder's files.
    rig.stack.model.reset();
    rig.stack.model.queue(toolCall("write_file", { path: "mine.txt", contents: "base\n" }), toolCall("write_file", { path: "a.txt", contents: "alpha\n" }), text("Made two files."));
    await send(page, "Make two files");
    await runEnded(page);
    const { id: chatId, root } = await currentChat(page);
    const firstTurn = await rows(page);

    // The same chat goes on in the cloud, supervised; while the session
    // waits for its approval the user edits a file it is about to change.
    await page.click("#target-cloud");
    await page.click("#mode-supervised");
    rig.stack.model.reset();
    rig.stack.model.queue(
      toolCall("write_file", { path: "mine.txt", contents: "cloud version\n" }),
      toolCall("write_file", { path: "a.txt", contents: "alpha, edited in the cloud\n" }),
      text("Edited both files."),
    );
    await send(page, "Edit both files in the cloud");
    const card = page.locator(".card-approval");
    await card.waitFor({ timeout: 60000 });
    assert.equal(
      await card.locator(".card-body").textContent(),
      "The cloud session is paused until you approve this action. It stays paused even if you close the app.",
    );
    // The upload's row reached the runner before the session paused.
    assert.deepEqual(
      (await rows(page)).filter((r) => r.startsWith("transfer")),
      ["transfer: Local 100% Tavrine Synced to Tavrine"],
    );
    fs.writeFileSync(path.join(root, "mine.txt"), "my local edit\n");
    await card.getByRole("button", { name: "Approve" }).click();
    await page.waitForFunction(() => document.querySelector(".card-approval .card-args")?.textContent.includes("a.txt"));
    await page.locator(".card-approval").getByRole("button", { name: "Approve" }).click();
    await runEnded(page);

    assert.equal(fs.readFileSync(path.join(root, "a.txt"), "utf8"), "alpha, edited in the cloud\n");
    assert.equal(fs.readFileSync(path.join(root, "mine.txt"), "utf8"), "my local edit\n");
    assert.equal(fs.readFileSync(path.join(root, "mine.txt.tavrine-conflict"), "utf8"), "cloud version\n");
    const shown = await rows(page);
    // The cloud turn adds its own rows and never gives the first turn's
    // again: the first answer stays once, and each turn has one summary of
    // its two writes.
    const count = (list, pattern) => list.filter((r) => pattern.test(r)).length;
    for (const [pattern, before, after] of [
      [/^bubble assistant: Made two files\./, 1, 1],
      [/^summary: Wrote 2 files$/, 1, 2],
    ]) {
      assert.equal(count(firstTurn, pattern), before, firstTurn.join("\n"));
      assert.equal(count(shown, pattern), after, shown.join("\n"));
    }
    // One row per run, updated in place: after the upload, the download.
    assert.deepEqual(
      shown.filter((r) => r.startsWith("transfer")),
      ["transfer: Tavrine 100% Local Synced to Local"],
      shown.join("\n"),
    );
    assert.ok(
      shown.some((r) => /^bubble assistant final: Cloud session finished\. Applied 1 changes? and saved 1 conflict file\./.test(r)),
      shown.join("\n"),
    );
    await screenshot(page, "ui-run-cloud.png");
    const chat = await currentChat(page);
    assert.equal(chat.id, chatId);
    assert.equal(chat.target, "cloud");
    assert.equal(chat.cloud.status, "done");
    assert.equal(chat.messages.at(-1).content, "Edited both files.");
    assert.equal(await page.textContent("#mode-text"), "☁ Cloudflare");
    assert.deepEqual(problems, []);
  } finally {
    await server.stop();
  }
});

test("an approval the core waits on is shown again when the page opens anew", { timeout: 60000 }, async () => {
  const server = await startPageServer({ runner: runner() });
  try {
    const { page, problems } = await freshPage(server, { supervised: true });
    rig.stack.model.reset();
    rig.stack.model.queue(toolCall("write_file", { path: "kept.txt", contents: "kept\n" }), text("Wrote kept.txt."));
    await send(page, "Write kept.txt");
    await page.locator(".card-approval").waitFor();

    await page.reload();
    await page.evaluate(() => window.__TAVRINE_TEST_READY__);
    const card = page.locator(".card-approval");
    await card.waitFor();
    assert.equal(await card.locator("h3").textContent(), "Approval required: write_file");
    assert.equal(await page.textContent("#send"), "Stop (Esc)");
    assert.equal(await page.textContent("#mode-text"), "⌂ This Mac · working…");
    await card.getByRole("button", { name: "Approve" }).click();
    await runEnded(page);
    const chat = await currentChat(page);
    assert.equal(fs.readFileSync(path.join(chat.root, "kept.txt"), "utf8"), "kept\n");
    assert.match((await rows(page)).filter((r) => r.startsWith("bubble assistant")).at(-1), /^bubble assistant: Wrote kept\.txt\./);
    assert.deepEqual(problems, []);
  } finally {
    await server.stop();
  }
});

test("a run waiting on its approval when the core stopped is picked up when its chat opens again", { timeout: 90000 }, async () => {
  let server = await startPageServer({ runner: runner() });
  const base = server.base;
  try {
    let { page, problems } = await freshPage(server, { supervised: true });
    rig.stack.model.reset();
    rig.stack.model.queue(toolCall("write_file", { path: "later.txt", contents: "after the restart\n" }), text("Wrote later.txt after all."));
    await send(page, "Write later.txt");
    await page.locator(".card-approval").waitFor();
    const before = await currentChat(page);
    assert.equal(before.localRun.status, "awaiting_approval");
    await page.close();

    // The core goes away with the run paused, and comes back on the same
    // store.
    await server.stop({ keep: true });
    server = await startPageServer({ base, runner: runner() });
    ({ page, problems } = await openPage(rig.browser, server.url));
    const card = page.locator(".card-approval");
    await card.waitFor();
    assert.equal(await card.locator("h3").textContent(), "Approval required: write_file");
    assert.equal(await card.locator(".card-args").textContent(), JSON.stringify({ path: "later.txt", contents: "after the restart\n" }, null, 2));
    // The stored transcript is shown above the card.
    assert.equal((await rows(page))[0], "bubble user: You Edit Write later.txt");
    await screenshot(page, "ui-run-resumed.png");
    await card.getByRole("button", { name: "Approve" }).click();
    await runEnded(page);

    const chat = await currentChat(page);
    assert.equal(chat.id, before.id);
    assert.equal(fs.readFileSync(path.join(chat.root, "later.txt"), "utf8"), "after the restart\n");
    assert.equal(chat.localRun.status, "done");
    assert.equal(chat.messages.at(-1).content, "Wrote later.txt after all.");
    assert.match((await rows(page)).filter((r) => r.startsWith("bubble assistant")).at(-1), /^bubble assistant: Wrote later\.txt after all\./);
    assert.deepEqual(problems, []);
  } finally {
    await server.stop();
  }
});
