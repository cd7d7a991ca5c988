// Start-up recovery from the real page: the restore point a local run left
// on disk is found again when the page opens, even when the chat never
// heard of it (the app quit before the run's "restore" was stored).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startPageServer, launchBrowser, openPage } from "./harness.mjs";
import { startStack, toolCall, RUNNER_PASSWORD } from "../app/harness.mjs";

let stack;
let server;
let browser;
before(async () => {
  stack = await startStack();
  server = await startPageServer({ runner: { url: stack.runner.url, password: RUNNER_PASSWORD } });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await stack?.stop();
});

const currentChat = (page) =>
  page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const id = await invoke("chat-store.getCurrentChatId");
    return (await invoke("chat-store.loadChats")).find((c) => c.id === id);
  });

test("a restore point left on disk brings its card back when the page opens", { timeout: 60000 }, async () => {
  const { page, problems } = await openPage(browser, server.url);
  await page.click("#new-folder");
  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "notes.md", contents: "first\n" }), { kind: "text", text: "Done." });
  await page.fill("#prompt", "Write some notes");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("send").textContent === "Run (Ctrl+↵)" && !document.querySelector(".thinking"));
  assert.equal(await page.locator(".card-restore").count(), 1);

  const { id } = await currentChat(page);
  await page.evaluate((chatId) => window.__TAVRINE__.invoke("chat-store.setChatLocalSnapshot", { id: chatId, snapshot: null }), id);
  await page.reload();
  await page.evaluate(() => window.__TAVRINE_TEST_READY__);
  await page.waitForSelector(".card-restore");
  const chat = await currentChat(page);
  assert.equal(chat.id, id);
  assert.deepEqual(chat.localSnapshot.affected, ["notes.md"]);
  assert.deepEqual(problems, []);
});
