// Runs from the real page: the composer starts a local run in the real core
// against the local runner and the scripted model; the transcript shows the
// streamed answer and the tool calls as they run, the approval card answers
// the run, Stop ends it, and the restore card puts the files back.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { openPage, useRig, ROOT } from "./harness.mjs";
import { send, runEnded, rows, currentChat } from "./runs-harness.mjs";
import { toolCall } from "../app/harness.mjs";

const rig = useRig({ stack: true, runner: "stack" });

// A fresh page on a new folder, with the composer's supervised choice set.
async function freshPage({ supervised = false } = {}) {
  const opened = await openPage(rig.browser, rig.server.url);
  const { page } = opened;
  await page.click("#new-folder");
  const pressed = await page.getAttribute("#mode-supervised", "aria-pressed");
  if ((pressed === "true") !== supervised) await page.click("#mode-supervised");
  // Every element the transcript gains, in order, as "class: text", with
  // the class it had when added: a batch of events may add a line and
  // change its class before the observer hears of either.
  await page.evaluate(() => {
    window.__added = [];
    const transcript = document.getElementById("transcript");
    new MutationObserver((records) => {
      const added = new Map();
      for (const r of records) {
        if (r.type === "attributes") {
          const i = added.get(r.target);
          if (i === undefined) continue;
          window.__added[i] = `${r.oldValue}: ${r.target.textContent}`;
          added.delete(r.target);
        } else if (r.target === transcript) {
          for (const n of r.addedNodes) {
            if (n.nodeType !== 1) continue;
            added.set(n, window.__added.length);
            window.__added.push(`${n.className}: ${n.textContent}`);
          }
        }
      }
    }).observe(transcript, { childList: true, subtree: true, attributes: true, attributeFilter: ["class"], attributeOldValue: true });
  });
  return opened;
}

test("a local run streams its answer and its tool lines into the transcript", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage();
  rig.stack.model.reset();
  rig.stack.model.queue(toolCall("write_file", { path: "notes.md", contents: "first\n" }), {
    kind: "text",
    text: "Wrote **notes.md** for you.",
    chunkSize: 3,
    delayMs: 20,
  });
  await send(page, "Write some notes");
  await runEnded(page);

  const chat = await currentChat(page);
  assert.equal(fs.readFileSync(path.join(chat.root, "notes.md"), "utf8"), "first\n");
  const shown = await rows(page);
  assert.equal(shown[0], "bubble user: You Edit Write some notes");
  assert.equal(shown[1], "summary: Wrote 1 file");
  assert.match(shown[2], /^bubble assistant: Wrote notes\.md for you\. \d\d:\d\d$/);
  assert.equal(shown[3], "run-card card-restore: Local changes can be restored Tavrine kept the pre-run version of 1 affected path. Undo / Restore files");
  assert.equal(shown.length, 4);
  assert.equal(await page.$$eval("#transcript .bubble.streaming, #transcript .tool-line.running", (els) => els.length), 0);
  // The call showed as a running line with its arguments before the answer
  // folded it into the summary.
  const added = await page.evaluate(() => window.__added);
  const at = (re) => added.findIndex((a) => re.test(a));
  assert.ok(at(/^tool-line running: write_file\{"path":"notes\.md"/) > at(/^bubble user/), added.join("\n"));
  assert.ok(at(/^tool-summary/) > at(/^tool-line running/), added.join("\n"));
  assert.ok(at(/^bubble assistant streaming/) > at(/^tool-summary/), added.join("\n"));
  assert.ok(added.some((a) => a.startsWith("thinking")), added.join("\n"));
  // The chat holds the run's transcript and its snapshot.
  assert.deepEqual(
    chat.messages.filter((m) => m.role !== "system").map((m) => m.role),
    ["user", "assistant", "tool", "assistant"],
  );
  assert.equal(chat.messages.at(-1).content, "Wrote **notes.md** for you.");
  assert.deepEqual(chat.localSnapshot.affected, ["notes.md"]);
  assert.equal(await page.textContent("#mode-text"), "⌂ This Mac");
  assert.deepEqual(problems, []);
});

// A supervised run's model script: two writes (the test approves the
// first and denies the second), then the answer.
function queueTwoWrites() {
  rig.stack.model.reset();
  rig.stack.model.queue(
    toolCall("write_file", { path: "yes.txt", contents: "approved\n" }),
    toolCall("write_file", { path: "no.txt", contents: "denied\n" }),
    { kind: "text", text: "One file written; the other was denied.", chunkSize: 6 },
  );
}

// The ended run of queueTwoWrites: the approved file alone on disk, both
// decisions in order after the summary, the answer, then the restore card.
async function assertOneApprovedOneDenied(page) {
  const chat = await currentChat(page);
  assert.equal(fs.readFileSync(path.join(chat.root, "yes.txt"), "utf8"), "approved\n");
  assert.equal(fs.existsSync(path.join(chat.root, "no.txt")), false);
  const shown = await rows(page);
  assert.deepEqual(
    shown.filter((r) => /^(tool-line|summary)/.test(r)),
    ["summary: Wrote 2 files", "tool-line: ✓ Approved write_file", "tool-line: ✗ Denied write_file"],
  );
  assert.equal(await page.locator(".card-approval").count(), 0);
  assert.match(shown.at(-2), /^bubble assistant: One file written; the other was denied\./);
  assert.match(shown.at(-1), /^run-card card-restore/);
}

test("a supervised run waits on its approval cards: one approved, one denied", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage({ supervised: true });
  queueTwoWrites();
  await send(page, "Write two files");

  const card = page.locator(".card-approval");
  await card.waitFor();
  assert.equal(await card.locator("h3").textContent(), "Approval required: write_file");
  assert.equal(
    await card.locator(".card-body").textContent(),
    "This Mac run is paused before changing files. Approve to run this exact action, or deny to leave its bytes unchanged.",
  );
  assert.equal(await card.locator(".card-args").textContent(), JSON.stringify({ path: "yes.txt", contents: "approved\n" }, null, 2));
  assert.equal(await card.locator("button[title='Run this action and continue']").textContent(), "Approve");
  assert.equal(await page.textContent("#mode-text"), "⌂ This Mac · working…");
  fs.mkdirSync(path.join(ROOT, "build"), { recursive: true });
  await page.screenshot({ path: path.join(ROOT, "build/ui-run-approval.png"), fullPage: true });
  await card.getByRole("button", { name: "Approve" }).click();

  await page.waitForFunction(() => document.querySelector(".card-approval .card-args")?.textContent.includes("no.txt"));
  await page.locator(".card-approval").getByRole("button", { name: "Deny" }).click();
  await runEnded(page);

  await assertOneApprovedOneDenied(page);
  await page.screenshot({ path: path.join(ROOT, "build/ui-run-finished.png"), fullPage: true });
  assert.deepEqual(problems, []);
});

test("decisions answered only after the run went on keep their places, and the run ends idle", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage({ supervised: true });
  // The core has each decision before its answer leaves; the page hears
  // the answer only when the test releases it.
  await page.evaluate(() => {
    const fetch = window.fetch;
    window.__held = {};
    window.__answered = [];
    window.fetch = async (url, init) => {
      const response = await fetch(url, init);
      const { cmd, args } = JSON.parse(init.body);
      if (cmd !== "local-agent.decide") return response;
      const text = await response.text();
      await new Promise((release) => (window.__held[args.decision] = release));
      return {
        ok: response.ok,
        text: async () => {
          // Runs once the page has handled the answer.
          setTimeout(() => window.__answered.push(args.decision));
          return text;
        },
      };
    };
  });
  const answer = async (decision) => {
    await page.waitForFunction((d) => window.__held[d], decision);
    await page.evaluate((d) => window.__held[d](), decision);
    await page.waitForFunction((d) => window.__answered.includes(d), decision);
  };
  queueTwoWrites();
  await send(page, "Write two files");

  await page.locator(".card-approval").getByRole("button", { name: "Approve" }).click();
  await page.waitForFunction(() => [...document.querySelectorAll(".card-approval .card-args")].some((args) => args.textContent.includes("no.txt")));
  await answer("approved");
  const waiting = await rows(page);
  assert.deepEqual(waiting.slice(0, -1), [
    "bubble user: You Edit Write two files",
    'tool-line: write_file {"path":"yes.txt","contents":"approved\\n"}',
    "tool-line: ✓ Approved write_file",
    'tool-line running: write_file {"path":"no.txt","contents":"denied\\n"}',
  ]);
  assert.match(waiting.at(-1), /^run-card card-approval: Approval required: write_file .*no\.txt/);
  assert.equal(await page.locator(".thinking").count(), 0);

  await page.locator(".card-approval").getByRole("button", { name: "Deny" }).click();
  await page.waitForFunction(() => document.getElementById("send").textContent === "Run (Ctrl+↵)");
  await answer("denied");
  await runEnded(page);

  await assertOneApprovedOneDenied(page);
  assert.deepEqual(problems, []);
});

test("Stop ends a streaming run with its partial answer and one stopped line", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage();
  rig.stack.model.reset();
  rig.stack.model.queue({ kind: "text", text: "A long answer that keeps going. ".repeat(100), chunkSize: 4, delayMs: 50 });
  await send(page, "Explain slowly");
  await page.waitForFunction(() => document.querySelector(".bubble.streaming .bubble-body")?.textContent.length > 20);
  assert.equal(await page.textContent("#send"), "Stop (Esc)");
  await page.click("#send");
  await runEnded(page);

  const shown = await rows(page);
  assert.equal(shown.filter((r) => r === "tool-line: ■ Stopped by you").length, 1, shown.join("\n"));
  assert.equal(shown.at(-1), "tool-line: ■ Stopped by you");
  assert.match(shown.at(-2), /^bubble assistant: A long answer that keeps go/);
  assert.equal(await page.locator(".bubble.streaming").count(), 0);
  assert.ok((await currentChat(page)).messages.length >= 1);
  assert.deepEqual(problems, []);
});

test("the restore card puts the run's files back on disk", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage();
  rig.stack.model.reset();
  rig.stack.model.queue(toolCall("write_file", { path: "app.txt", contents: "v1\n" }), { kind: "text", text: "Made it." });
  await send(page, "Make app.txt");
  await runEnded(page);
  const { root } = await currentChat(page);

  // A second turn in the same chat changes the file; its card undoes that.
  rig.stack.model.queue(toolCall("write_file", { path: "app.txt", contents: "v2\n" }), { kind: "text", text: "Changed it." });
  await send(page, "Change app.txt");
  await runEnded(page);
  assert.equal((await currentChat(page)).root, root);
  assert.equal(fs.readFileSync(path.join(root, "app.txt"), "utf8"), "v2\n");
  assert.equal(await page.locator(".card-restore").count(), 1);

  await page.click("text=Undo / Restore files");
  const dialog = page.locator("dialog.confirm-dialog");
  assert.equal(await dialog.locator("h3").textContent(), "Restore pre-run files?");
  await dialog.locator("button.danger").click();
  await page.waitForSelector(".tool-line >> text=✓ Restored local files");
  assert.equal(fs.readFileSync(path.join(root, "app.txt"), "utf8"), "v1\n");
  assert.equal(await page.locator(".card-restore").count(), 0);
  assert.equal((await rows(page)).at(-1), "tool-line: ✓ Restored local files 1 path(s)");
  await page.waitForFunction(async () => {
    const { invoke } = window.__TAVRINE__;
    const id = await invoke("chat-store.getCurrentChatId");
    return !(await invoke("chat-store.loadChats")).find((c) => c.id === id).localSnapshot;
  });
  assert.deepEqual(problems, []);
});

test("the composer starts nothing for a short prompt or when Escape follows Send", { timeout: 60000 }, async () => {
  const { page, problems } = await freshPage();
  const chatsBefore = await page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadChats"));
  const documents = path.join(rig.server.base, "home/Documents");
  const foldersBefore = fs.existsSync(documents) ? fs.readdirSync(documents) : [];

  await send(page, "abc");
  assert.equal(await page.textContent("#prompt-error"), "Describe what you'd like the agent to build.");

  // Enter starts the grace period and Escape in the same moment ends it.
  await page.fill("#prompt", "Build a small site");
  await page.evaluate(() => {
    const prompt = document.getElementById("prompt");
    for (const key of ["Enter", "Escape"]) prompt.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await page.waitForFunction(() => document.getElementById("send").textContent === "Run (Ctrl+↵)");
  assert.equal(await page.inputValue("#prompt"), "Build a small site");
  assert.deepEqual(await page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadChats")), chatsBefore);
  assert.deepEqual(fs.existsSync(documents) ? fs.readdirSync(documents) : [], foldersBefore);
  assert.equal(await page.locator("#transcript .bubble.user >> text=Build a small site").count(), 0);
  assert.deepEqual(problems, []);
});
