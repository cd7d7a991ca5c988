// The Cloud tab's reading of the runner's session list: what counts as
// active, needing attention (stale included) and finished today, the row's
// meta line, and the tab of a core without a runner.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRig } from "./harness.mjs";

const rig = useRig({ modules: [["settings/dashboard.ts", "Dashboard"]] });

test("the summary counts active, attention (stale included) and today's finished sessions", async () => {
  const counted = await rig.page.evaluate(() => {
    const { summarize, isStale } = window.Dashboard;
    const now = new Date(2025, 5, 10, 12, 0).getTime();
    const min = 60_000;
    const cases = [
      ["running 11 minutes ago", { status: "running", updatedAt: now - 11 * min }],
      ["running 9 minutes ago", { status: "running", updatedAt: now - 9 * min }],
      ["awaiting credits", { status: "awaiting_credits", updatedAt: now }],
      ["cancellation pending", { status: "cancellation_pending", updatedAt: now }],
      ["cancelled 23:59 yesterday", { status: "cancelled", updatedAt: new Date(2025, 5, 9, 23, 59).getTime() }],
      ["cancelled 00:01 today", { status: "cancelled", updatedAt: new Date(2025, 5, 10, 0, 1).getTime() }],
      ["done an hour ago", { status: "done", updatedAt: now - 60 * min }],
      ["failed an hour ago", { status: "failed", updatedAt: now - 60 * min }],
    ];
    return {
      each: cases.map(([name, s]) => [name, summarize([{ id: "x", ...s }], now), isStale({ id: "x", ...s }, now)]),
      all: summarize(cases.map(([, s], i) => ({ id: String(i), ...s })), now),
    };
  });
  const z = { active: 0, attention: 0, finishedToday: 0 };
  assert.deepEqual(counted.each, [
    ["running 11 minutes ago", { ...z, active: 1, attention: 1 }, true],
    ["running 9 minutes ago", { ...z, active: 1 }, false],
    ["awaiting credits", { ...z, attention: 1 }, false],
    ["cancellation pending", { ...z, active: 1, attention: 1 }, false],
    ["cancelled 23:59 yesterday", z, false],
    ["cancelled 00:01 today", { ...z, finishedToday: 1 }, false],
    ["done an hour ago", { ...z, finishedToday: 1 }, false],
    ["failed an hour ago", { ...z, attention: 1 }, false],
  ]);
  assert.deepEqual(counted.all, { active: 3, attention: 4, finishedToday: 2 });
});

test("a row's title and meta line", async () => {
  const rows = await rig.page.evaluate(() => {
    const { sessionTitle, sessionMeta } = window.Dashboard;
    const now = Date.now();
    const sessions = [
      { id: "s1", status: "awaiting_approval", mode: "workspace", workspaceName: "notes", modelId: "@cf/m", billing: "workers-ai", turns: 1, updatedAt: now - 5 * 60_000, prompt: "p" },
      { id: "s2", status: "done", repo: "octo/demo", billing: "ai-gateway", turns: 3, updatedAt: now },
      { id: "s3", mode: "workspace", turns: 0 },
    ];
    return sessions.map((s) => [sessionTitle(s), sessionMeta(s, now)]);
  });
  assert.deepEqual(rows, [
    ["notes", "notes · @cf/m · Workers AI · 1 turn · updated 5m ago · awaiting approval"],
    ["octo/demo", "octo/demo · AI Gateway · 3 turns · updated just now · done"],
    ["s3", "Workspace · 0 turns · updated — · unknown"],
  ]);
});

test("without a runner in the core the Cloud tab says so instead of listing", async () => {
  await rig.page.click("#account-button");
  await rig.page.click(".account-menu .menu-item:has-text('Settings')");
  await rig.page.click(".settings-tab[data-tab='cloud']");
  await rig.page.waitForSelector(".dashboard-status.error");
  assert.equal(await rig.page.textContent(".dashboard-status"), "Cloud deployment is not configured.");
  assert.deepEqual(await rig.page.$$eval(".dashboard-list li", (els) => els.map((e) => e.textContent)), ["Finish setup before using cloud runs."]);
  await rig.page.keyboard.press("Escape");
});
