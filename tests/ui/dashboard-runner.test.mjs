// The Cloud tab of the real page against the real core and the local runner
// with the scripted model. The runner holds four sessions: one finished by
// a real cloud run of a chat, one waiting on an approval, one paused for
// credits and one failed after its model kept erroring. The tab lists them,
// inspects the finished one with its changes, stops the waiting one, resumes
// the paused and the failed one and deletes the finished one; each change is
// checked on the runner's API and in the chat store.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { startPageServer, launchBrowser, openPage, ROOT } from "./harness.mjs";
import { startStack, userEnv, runTavrine, tempDir, toolCall, text, RUNNER_PASSWORD } from "../app/harness.mjs";

let stack;
let server;
let browser;
let user;
before(async () => {
  stack = await startStack();
  user = userEnv();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await stack?.stop();
});

// The runner's API, as any client sees it.
async function api(p, { method = "GET", body, key } = {}) {
  const headers = { authorization: `Bearer ${RUNNER_PASSWORD}` };
  if (body !== undefined) headers["content-type"] = "application/json";
  if (key) headers["idempotency-key"] = key;
  const res = await fetch(stack.runner.url + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = await res.text();
  let parsed = null;
  try {
    parsed = JSON.parse(answer);
  } catch {}
  return { status: res.status, body: parsed, text: answer };
}

async function waitForStatus(id, status) {
  let last = null;
  for (let i = 0; i < 300; i++) {
    last = await api(`/api/sessions/${id}`);
    if (last.status === 200 && last.body.status === status) return last.body;
    await sleep(200);
  }
  throw new Error(`session ${id} never reached ${status}; last: ${last?.text.slice(0, 400)}`);
}

// A supervised session on a workspace of its own (a workspace runs one
// session at a time).
let keys = 0;
async function createSession(workspaceName, prompt) {
  const workspace = await api("/api/workspaces", { method: "POST", key: `dashboard-${process.pid}-${++keys}`, body: { name: workspaceName } });
  assert.equal(workspace.status, 201, workspace.text);
  const created = await api("/api/sessions", {
    method: "POST",
    key: `dashboard-${process.pid}-${++keys}`,
    body: { mode: "workspace", workspaceId: workspace.body.id, workspaceName, prompt, approvalPolicy: "supervised" },
  });
  assert.equal(created.status, 201, created.text);
  return created.body.id;
}

// Each row as [id, status, its buttons].
const rows = (page) =>
  page.$$eval(".session-row", (els) => els.map((e) => [e.dataset.session, e.dataset.status, [...e.querySelectorAll("button")].map((b) => b.textContent)]));
const summary = (page) => page.$$eval(".dashboard-stat", (els) => els.map((e) => `${e.querySelector("span").textContent}: ${e.querySelector("strong").textContent}`));
const row = (page, id) => page.locator(`.session-row[data-session="${id}"]`);

test("the Cloud tab lists, inspects with changes, stops, resumes and deletes the runner's sessions", { timeout: 240000 }, async () => {
  // A chat's real cloud run leaves a finished session with checkpoints.
  const folder = tempDir("tavrine-dashboard-folder-");
  fs.writeFileSync(path.join(folder, "a.txt"), "alpha\n");
  stack.model.reset();
  stack.model.queue(toolCall("write_file", { path: "a.txt", contents: "alpha, edited\n" }), text("Edited a.txt."));
  const run = await runTavrine(["chat", "--cloud", "--folder", folder, "--runner", stack.runner.url, "edit", "a.txt"], { env: user.env });
  assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
  const chats = JSON.parse((await runTavrine(["--invoke", "chat-store.loadChats", "{}"], { env: user.env })).stdout);
  const { sessionId: finished, workspaceId } = chats[0].cloud;

  // One session stops at its first tool call for a decision; the next one's
  // first model call is refused for credits.
  stack.model.queue(toolCall("write_file", { path: "b.txt", contents: "b\n" }));
  const waiting = await createSession("Side project", "write b");
  await waitForStatus(waiting, "awaiting_approval");
  stack.model.queue({ kind: "json", status: 402, body: { error: { message: "monthly allowance used up" } } });
  const paused = await createSession("Paused project", "write c");
  await waitForStatus(paused, "awaiting_credits");
  // Every model call of the next session fails until the runner gives up on
  // it (its transient retries spent); the left-over answers are dropped.
  stack.model.queue(...Array.from({ length: 40 }, () => ({ kind: "json", status: 500, body: { error: { message: "the model host is down" } } })));
  const failed = await createSession("Broken project", "write d");
  const failure = await waitForStatus(failed, "failed");
  assert.match(failure.error, /the model host is down|500/);
  stack.model.reset();

  server = await startPageServer({ base: user.base, runner: { url: stack.runner.url, password: RUNNER_PASSWORD } });
  const { page, problems } = await openPage(browser, server.url, { viewport: { width: 1000, height: 1100 } });
  await page.click("#account-button");
  await page.click(".account-menu .menu-item:has-text('Settings')");
  await page.click(".settings-tab[data-tab='cloud']");
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 4);
  const listed = new Map((await rows(page)).map(([id, ...rest]) => [id, rest]));
  assert.deepEqual(Object.fromEntries(listed), {
    [finished]: ["done", ["Inspect", "Delete"]],
    [waiting]: ["awaiting_approval", ["Inspect", "Stop", "Delete"]],
    [paused]: ["awaiting_credits", ["Inspect", "Stop", "Resume", "Delete"]],
    [failed]: ["failed", ["Inspect", "Resume", "Delete"]],
  });
  assert.deepEqual(await summary(page), ["Active: 1", "Needs attention: 2", "Finished today: 1"]);
  assert.equal(await row(page, finished).locator(".session-title").textContent(), path.basename(folder));

  // The finished session: its facts as the runner tells them, its last
  // messages and its checkpoints.
  await row(page, finished).locator("button", { hasText: "Inspect" }).click();
  await page.waitForSelector(".dashboard-detail .detail-facts");
  const remote = (await api(`/api/sessions/${finished}`)).body;
  const facts = await page.$$eval(".detail-fact", (els) => els.map((e) => `${e.querySelector("dt").textContent}: ${e.querySelector("dd").textContent}`));
  assert.deepEqual(facts, [
    "Status: done",
    `Session: ${finished}`,
    `Workspace: ${path.basename(folder)}`,
    `Model: ${remote.modelId || remote.model || "—"}`,
    `Billing: ${{ "ai-gateway": "AI Gateway", "workers-ai": "Workers AI" }[remote.billing] ?? "—"}`,
    `Turns: ${remote.turns}`,
  ]);
  assert.equal(await page.textContent(".detail-final"), "Edited a.txt.");
  assert.equal(await page.locator(".detail-messages li").last().textContent(), "assistant: Edited a.txt.");
  const changesButton = page.locator(".detail-actions button", { hasText: "Changes" });
  await changesButton.click();
  await page.waitForSelector(".dashboard-changes .cloud-cp-info");
  const checkpoints = await page.$$eval(".dashboard-changes .cloud-cp-info", (els) => els.map((e) => e.textContent));
  assert.equal(checkpoints.at(-1), "Turn 0 · baseline — 1 file", checkpoints.join("\n"));
  assert.ok(checkpoints.includes("Turn 1 — 1 file"), checkpoints.join("\n"));
  assert.equal(await changesButton.textContent(), "Hide changes");

  // Stop ends the session waiting on its approval.
  await row(page, waiting).locator("button", { hasText: "Stop" }).click();
  assert.equal((await waitForStatus(waiting, "cancelled")).pendingApproval ?? null, null);
  await page.waitForSelector(`.session-row[data-session="${waiting}"][data-status="cancelled"]`);

  // Resume runs the paused session on to its end.
  stack.model.queue(text("Finished after the top-up."));
  await row(page, paused).locator("button", { hasText: "Resume" }).click();
  assert.equal((await waitForStatus(paused, "done")).finalMessage, "Finished after the top-up.");
  // The tab's polling catches up with the end.
  await page.waitForSelector(`.session-row[data-session="${paused}"][data-status="done"]`, { timeout: 30000 });
  assert.deepEqual(await summary(page), ["Active: 0", "Needs attention: 1", "Finished today: 3"]);

  await page.locator(".dashboard-changes").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ROOT, "build/ui-settings-cloud.png") });

  // Delete, after the confirmation: gone from the runner, from the tab, and
  // from the chat that ran it.
  await row(page, finished).locator("button", { hasText: "Delete" }).click();
  assert.equal(await page.textContent(".modal-title"), "Delete cloud session?");
  await page.click(".modal-confirm");
  await page.waitForFunction((id) => !document.querySelector(`.session-row[data-session="${id}"]`), finished);
  assert.equal((await api(`/api/sessions/${finished}`)).status, 404);
  assert.equal(await page.isHidden(".dashboard-detail"), true);
  const after = await page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadChats"));
  assert.deepEqual([after[0].cloud.sessionId, after[0].cloud.status, after[0].cloud.workspaceId], [undefined, "cancelled", workspaceId]);

  // Resume picks the failed session up again, from its detail this time,
  // and it runs to its end; the error it showed goes with the failure.
  await row(page, failed).locator("button", { hasText: "Inspect" }).click();
  await page.waitForFunction((id) => document.querySelector(".dashboard-detail .detail-fact dd")?.textContent === "failed" && document.querySelector(".dashboard-detail")?.textContent.includes(id), failed);
  assert.match(await page.textContent(".dashboard-detail .detail-error"), /the model host is down|500/);
  await page.locator(".dashboard-detail").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(ROOT, "build/ui-settings-cloud-failed.png") });
  stack.model.queue(text("Recovered after the outage."));
  await page.locator(".detail-actions button", { hasText: "Resume" }).click();
  assert.equal((await waitForStatus(failed, "done")).finalMessage, "Recovered after the outage.");
  await page.waitForSelector(`.session-row[data-session="${failed}"][data-status="done"]`, { timeout: 30000 });
  await page.waitForFunction(() => document.querySelector(".detail-final")?.textContent === "Recovered after the outage.", null, { timeout: 30000 });
  assert.equal(await page.isVisible(".dashboard-detail .detail-error"), false);
  assert.deepEqual(await summary(page), ["Active: 0", "Needs attention: 0", "Finished today: 3"]);
  assert.deepEqual(problems, []);
});
