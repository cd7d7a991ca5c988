// The cloud changes panel and the session detail loader in chromium. A real
// cloud run (the `tavrine` binary against the local runner) leaves a
// workspace session with checkpoints; the panel lists them through the
// core's runnerJson command, shows and hides a diff, and reverts after a
// confirmation. Runner answers that cannot come from the local runner (a
// GitHub session, hostile names, late answers) come from a scripted
// runnerJson.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { startPageServer, launchBrowser, openPage, addModule } from "./harness.mjs";
import { startStack, userEnv, runTavrine, tempDir, toolCall, text, RUNNER_PASSWORD } from "../app/harness.mjs";

let stack;
let server;
let browser;
before(async () => {
  stack = await startStack();
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  await stack?.stop();
});

// The page with the cloud modules as globals `changes` and `detail`, and a
// panel host.
async function panelPage() {
  const opened = await openPage(browser, server.url, { bypassCSP: true });
  await addModule(opened.page, "cloud/changes.ts", "changes");
  await addModule(opened.page, "cloud/session-detail.ts", "detail");
  await addModule(opened.page, "cloud/runner-json.ts", "runnerJsonModule");
  await opened.page.evaluate(() => {
    const host = document.createElement("div");
    host.id = "panel";
    document.body.append(host);
  });
  return opened;
}

// The panel's visible lines: each element with a class as "class: text".
const panelRows = (page) =>
  page.$$eval("#panel .cloud-cp-info, #panel .cloud-changes-status, #panel .cloud-changes-meta, #panel .cloud-changes-pr, #panel summary, #panel button", (els) =>
    els.map((e) => `${e.tagName === "SUMMARY" ? "summary" : e.className}: ${e.textContent}`),
  );

test("a workspace session's checkpoints: a diff viewed and hidden, a revert confirmed", { timeout: 120000 }, async () => {
  const folder = tempDir("tavrine-changes-folder-");
  fs.writeFileSync(path.join(folder, "a.txt"), "alpha\nbeta\n");
  const { env } = userEnv();
  stack.model.reset();
  stack.model.queue(
    toolCall("write_file", { path: "a.txt", contents: "alpha\nbeta, edited\n" }),
    toolCall("write_file", { path: "notes/new.md", contents: "new\n" }),
    text("Edited a.txt and added notes/new.md."),
  );
  const run = await runTavrine(["chat", "--cloud", "--folder", folder, "--runner", stack.runner.url, "edit", "things"], { env });
  assert.equal(run.code, 0, `${run.stdout}\n${run.stderr}`);
  const chats = await runTavrine(["--invoke", "chat-store.loadChats", "{}"], { env });
  const { sessionId, workspaceId } = JSON.parse(chats.stdout)[0].cloud;

  const { page, problems } = await panelPage();
  const deployment = { url: stack.runner.url, password: RUNNER_PASSWORD };
  await page.evaluate(
    ({ deployment, sessionId }) => {
      window.asked = [];
      window.load = () =>
        changes.loadChangesPanel(document.getElementById("panel"), {
          runnerJson: runnerJsonModule.bridgeRunnerJson(deployment),
          sessionId,
          confirm: (q) => (window.asked.push(q), true),
          isCurrent: () => true,
        });
      return window.load();
    },
    { deployment, sessionId },
  );
  const rows = await panelRows(page);
  const info = rows.filter((r) => r.startsWith("cloud-cp-info"));
  // Newest first; the baseline holds the uploaded file only.
  assert.equal(info.at(-1), "cloud-cp-info: Turn 0 · baseline — 1 file", rows.join("\n"));
  assert.ok(info.includes("cloud-cp-info: Turn 1 — 1 file"), rows.join("\n"));
  assert.deepEqual(rows.slice(0, 2), ["settings-mini-btn: Wrap: on", "settings-mini-btn: Whitespace: shown"]);
  const baseline = page.locator(".cloud-cp-row").last();
  assert.equal(await baseline.locator("button", { hasText: "View diff" }).count(), 0, "the baseline has no diff");

  // The diff of the step that edited a.txt.
  const edited = page.locator(".cloud-cp-row").filter({ has: page.locator(".cloud-cp-info", { hasText: /^Turn 1 —/ }) });
  const view = edited.locator(".cloud-cp-actions button").first();
  await view.click();
  await edited.locator(".cloud-cp-diff summary").first().waitFor();
  assert.equal(await edited.locator(".cloud-cp-diff summary").first().textContent(), "a.txt (modified)");
  await edited.locator(".cloud-cp-diff summary").first().click();
  const lines = await edited.locator(".cloud-diff > div").evaluateAll((els) => els.map((e) => `${e.className}|${e.textContent}`));
  assert.ok(lines.includes("del|-beta"), lines.join("\n"));
  assert.ok(lines.includes("add|+beta, edited"), lines.join("\n"));
  assert.ok(lines.includes("| alpha"), lines.join("\n"));
  assert.ok(lines.some((l) => l.startsWith("hunk|@@")), lines.join("\n"));
  assert.equal(await view.textContent(), "Hide diff");
  await view.click();
  assert.equal(await edited.locator(".cloud-cp-diff").count(), 0);
  assert.equal(await view.textContent(), "View diff");

  // Back to the baseline, after the confirmation.
  await baseline.locator("button", { hasText: "Revert to here" }).click();
  await baseline.locator(".cloud-changes-status").waitFor();
  assert.equal(await baseline.locator(".cloud-changes-status").textContent(), "Reverted 2 files. Open the chat to sync the rollback locally.");
  assert.deepEqual(await page.evaluate(() => window.asked), [
    "Restore the workspace to turn 0 (baseline)? Later changes are rolled back and will sync to your Mac.",
  ]);
  const remote = await fetch(`${stack.runner.url}/api/workspaces/${workspaceId}/files/a.txt`, {
    headers: { authorization: `Bearer ${RUNNER_PASSWORD}` },
  });
  assert.equal(await remote.text(), "alpha\nbeta\n");

  // The detail loader reads the same session through the core.
  const loaded = await page.evaluate(
    ({ deployment, sessionId }) =>
      detail.loadCloudSessionDetail({ id: sessionId, runnerJson: runnerJsonModule.bridgeRunnerJson(deployment), isCurrent: () => true }),
    { deployment, sessionId },
  );
  assert.equal(loaded.id, sessionId);
  assert.equal(loaded.detail.status, "done");
  assert.deepEqual(problems, []);
});

test("the core's runnerJson refuses paths outside the runner's /api/ and passes the runner's refusals on", async () => {
  const { page } = await panelPage();
  const deployment = { url: stack.runner.url, password: RUNNER_PASSWORD };
  const outcomes = await page.evaluate(async (deployment) => {
    const call = (path, method = "GET") =>
      window.__TAVRINE__.invoke("cloud-workspace.runnerJson", { deployment, path, method }).then(
        () => "ok",
        (e) => String(e.message ?? e),
      );
    return {
      outside: await call("/metrics"),
      climbing: await call("/api/../admin"),
      encoded: await call("/api/%2e%2e/admin"),
      method: await call("/api/sessions", "TRACE"),
      missing: await call("/api/sessions/00000000-0000-4000-8000-000000000000/changes"),
      listed: await call("/api/sessions?limit=1"),
    };
  }, deployment);
  assert.deepEqual(outcomes, {
    outside: "Not a runner API path: /metrics",
    climbing: "Not a runner API path: /api/../admin",
    encoded: "Not a runner API path: /api/%2e%2e/admin",
    method: "Unsupported runner request method: TRACE",
    missing: "not found",
    listed: "ok",
  });
});

// Scripted runner answers by path; a function answer is called.
async function scriptedPanel(page, answers, { isCurrent = "true" } = {}) {
  await page.evaluate(
    ({ answers, isCurrent }) => {
      window.current = isCurrent === "true";
      document.getElementById("panel").className = "";
      return changes.loadChangesPanel(document.getElementById("panel"), {
        runnerJson: async (p) => {
          const a = answers[p.split("?")[0]];
          if (a === undefined) throw new Error(`no route ${p}`);
          if (typeof a === "string") throw new Error(a);
          return a;
        },
        sessionId: "s1",
        confirm: () => false,
        isCurrent: () => window.current,
      });
    },
    { answers, isCurrent },
  );
  return panelRows(page);
}

test("the panel's other views: GitHub compare, hostile names as text, errors, no mode, a session left meanwhile", async () => {
  const { page, problems } = await panelPage();
  const hostile = '<img src=x onerror="window.pwned=1">';
  const cases = [
    {
      name: "github",
      answers: {
        "/api/sessions/s1/changes": {
          mode: "github",
          branch: "tavrine/s1",
          baseBranch: "",
          prUrl: "https://github.com/o/r/pull/1",
          commits: [{ sha: "abc" }],
          files: [
            { path: hostile, status: "added", additions: 2, patch: "--- a/x\n+++ b/x\n@@ -0,0 +1 @@\n+<b>bold</b>\n-gone\n ctx" },
            { path: "bin.png", status: "modified", additions: 0, deletions: 0 },
            { path: "ws.txt", status: "modified", whitespaceOnly: true, patch: "" },
          ],
        },
      },
      rows: [
        "settings-mini-btn: Wrap: on",
        "cloud-changes-meta: default ← tavrine/s1",
        "cloud-changes-meta: 1 commit",
        "cloud-changes-pr: https://github.com/o/r/pull/1",
        `summary: ${hostile} (added) +2 −0`,
        "summary: bin.png (modified) +0 −0",
        "cloud-changes-status: Binary or no content diff available.",
        "summary: ws.txt (modified) +0 −0",
        "cloud-changes-status: Whitespace-only change.",
      ],
    },
    {
      name: "github branch not there yet",
      answers: { "/api/sessions/s1/changes": { mode: "github", branch: "b", baseBranch: "main", commits: [], files: [], reason: "Not yet." } },
      rows: ["settings-mini-btn: Wrap: on", "cloud-changes-meta: main ← b", "cloud-changes-meta: 0 commits", "cloud-changes-status: Not yet."],
    },
    {
      name: "no files",
      answers: { "/api/sessions/s1/changes": { mode: "github", branch: "b", commits: [{}, {}], files: [] } },
      rows: ["settings-mini-btn: Wrap: on", "cloud-changes-meta: default ← b", "cloud-changes-meta: 2 commits", "cloud-changes-status: No file changes on the work branch."],
    },
    { name: "unknown mode", answers: { "/api/sessions/s1/changes": {} }, rows: ["settings-mini-btn: Wrap: on", "cloud-changes-status: No change information available."] },
    { name: "refused", answers: { "/api/sessions/s1/changes": "not found" }, rows: ["cloud-changes-status: not found"] },
    {
      name: "no checkpoints",
      answers: { "/api/sessions/s1/changes": { mode: "workspace", workspaceId: "w 1" }, "/api/workspaces/w%201/checkpoints": { checkpoints: [] } },
      rows: ["settings-mini-btn: Wrap: on", "settings-mini-btn: Whitespace: shown", "cloud-changes-status: No checkpoints yet — they appear once the agent edits files."],
    },
    {
      name: "checkpoints refused",
      answers: { "/api/sessions/s1/changes": { mode: "workspace", workspaceId: "w" }, "/api/workspaces/w/checkpoints": "workspace not found" },
      rows: ["settings-mini-btn: Wrap: on", "settings-mini-btn: Whitespace: shown", "cloud-changes-status: workspace not found"],
    },
    { name: "moved on", isCurrent: "false", answers: { "/api/sessions/s1/changes": { mode: "github" } }, rows: ["cloud-changes-status: Loading changes…"] },
  ];
  for (const c of cases) {
    assert.deepEqual(await scriptedPanel(page, c.answers, c), c.rows, c.name);
  }
  // The patch's lines, classed; markup in it stays text.
  await scriptedPanel(page, cases[0].answers);
  const lines = await page.$$eval("#panel .cloud-diff > div", (els) => els.map((e) => `${e.className}|${e.textContent}`));
  assert.deepEqual(lines, ["meta|--- a/x", "meta|+++ b/x", "hunk|@@ -0,0 +1 @@", "add|+<b>bold</b>", "del|-gone", "| ctx"]);
  assert.equal(await page.$$eval("#panel img, #panel b", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(problems, []);
});

test("the wrap and whitespace toggles store the viewer's preferences and reload with them", async () => {
  const { page } = await panelPage();
  const answers = {
    "/api/sessions/s1/changes": { mode: "workspace", workspaceId: "w" },
    "/api/workspaces/w/checkpoints": { checkpoints: [{ id: "c1", turn: 3, label: "final", fileCount: 1 }] },
    "/api/workspaces/w/checkpoints/c1/diff": { files: [], totalFiles: 0 },
  };
  await page.evaluate(() => localStorage.clear());
  let rows = await scriptedPanel(page, answers);
  assert.deepEqual(rows.slice(0, 3), ["settings-mini-btn: Wrap: on", "settings-mini-btn: Whitespace: shown", "cloud-cp-info: Turn 3 · final — 1 file"]);
  assert.equal(await page.evaluate(() => [changes.diffWrapPref(), changes.diffWsPref()].join()), "true,show");
  await page.click("text=Wrap: on");
  await page.click("text=Whitespace: shown");
  await page.waitForSelector("text=Whitespace: hidden");
  assert.deepEqual(await page.evaluate(() => [localStorage.tavrine_diff_wrap, localStorage.tavrine_diff_ws]), ["off", "ignore"]);
  assert.equal(await page.evaluate(() => document.getElementById("panel").classList.contains("nowrap")), true);
  assert.equal(await page.evaluate(() => [changes.diffWrapPref(), changes.diffWsPref()].join()), "false,ignore");
  // Hidden whitespace asks the runner for the whitespace-blind diff.
  await page.evaluate(() => {
    window.paths = [];
  });
  await page.evaluate(() =>
    changes.loadChangesPanel(document.getElementById("panel"), {
      runnerJson: async (p) => {
        window.paths.push(p);
        return p.includes("/diff") ? { files: [{ path: "a", status: "modified", patch: "+x" }], totalFiles: 51 } : p.includes("/checkpoints") ? { checkpoints: [{ id: "c1", turn: 1, fileCount: 2 }] } : { mode: "workspace", workspaceId: "w" };
      },
      sessionId: "s1",
      confirm: () => false,
      isCurrent: () => true,
    }),
  );
  await page.click("text=View diff");
  await page.waitForSelector("#panel .cloud-cp-diff summary");
  rows = await panelRows(page);
  assert.deepEqual(rows.slice(-2), ["summary: a (modified)", "cloud-changes-status: …and 50 more files."]);
  assert.equal(await page.evaluate(() => window.paths.at(-1)), "/api/workspaces/w/checkpoints/c1/diff?whitespace=ignore");
});

test("session detail: an error becomes the detail, a session left meanwhile answers null; today's finished sessions", async () => {
  const { page } = await panelPage();
  const out = await page.evaluate(async () => {
    const asked = [];
    const failing = async (p) => {
      asked.push(p);
      throw new Error("Cloud request failed (500)");
    };
    const now = new Date(2025, 4, 6, 15, 0).getTime();
    const midnight = new Date(2025, 4, 6, 0, 0).getTime();
    return {
      failed: await detail.loadCloudSessionDetail({ id: "a/b", runnerJson: failing, isCurrent: () => true }),
      gone: await detail.loadCloudSessionDetail({ id: "x", runnerJson: async () => ({ status: "done" }), isCurrent: () => false }),
      count: detail.finishedCloudSessionCount(
        [
          { status: "done", updatedAt: midnight },
          { status: "cancelled", updatedAt: now },
          { status: "done", updatedAt: midnight - 1 },
          { status: "failed", updatedAt: now },
          { status: "done", updatedAt: "today" },
        ],
        now,
      ),
      asked,
    };
  });
  assert.deepEqual(out, {
    failed: { id: "a/b", detail: { error: "Cloud request failed (500)", id: "a/b" } },
    gone: null,
    count: 2,
    asked: ["/api/sessions/a%2Fb"],
  });
});
