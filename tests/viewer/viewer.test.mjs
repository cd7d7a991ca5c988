// The runner's viewer in a real browser against the local runner: logging
// in and where the password is kept, a GitHub session started from the form
// and watched live through its approvals, a workspace session's checkpoint
// diff and revert, the row menu, a phone-sized screen, and hostile model
// output. Screenshots land in build/viewer-screens/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { firstUserText, toolResults } from "../runner/session-kit.mjs";
import { PASSWORD, launchBrowser, openViewer, screenshot, startStack, watch } from "./harness.mjs";

const STREAMED = "All done: the hello file is committed on the work branch, ready for review. ".repeat(3).trim();

// Markup and script in every place model text reaches the page.
const HOSTILE = [
  "<script>window.__pwned = 'script'</script>",
  "<img src=x onerror=\"window.__pwned = 'img'\">",
  "[click me](javascript:window.__pwned='md-link')",
  "<a href=\"javascript:window.__pwned='a'\">a link</a>",
  "<svg onload=\"window.__pwned = 'svg'\"></svg>",
  "<iframe src=\"javascript:window.__pwned='iframe'\"></iframe>",
  "**<b onmouseover=\"window.__pwned='b'\">bold</b>**",
  "```html\n<script>window.__pwned = 'fence'</script>\n```",
  "| a | b |\n|---|---|\n| <img src=x onerror=\"window.__pwned='cell'\"> | x |",
  "<style>body { display: none }</style><form action=\"javascript:window.__pwned='form'\"><button>go</button></form>",
];

// Each session's model script, chosen by the words of its prompt.
function planned(messages, plan, final, delayMs = 0) {
  const done = toolResults(messages).length;
  if (done < plan.length) return { toolCall: { id: `call_${done}`, ...plan[done] } };
  return { text: final, delayMs };
}

function decide(messages) {
  const prompt = firstUserText(messages);
  if (prompt.includes("hello file"))
    return planned(
      messages,
      [
        { name: "create_branch", arguments: {} },
        { name: "write_file", arguments: { path: "docs/hello.md", content: "# Hello\n", message: "Add hello file" } },
      ],
      STREAMED,
      120,
    );
  if (prompt.includes("edit notes"))
    return planned(messages, [{ name: "write_file", arguments: { path: "notes.txt", contents: "changed line\n" } }], "Edited notes.txt.");
  if (prompt.includes("plan the readme")) return { text: "1. Rewrite the README intro." };
  if (prompt.includes("hostile"))
    return planned(
      messages,
      [{ name: "read_file", arguments: { path: HOSTILE[1], note: HOSTILE[0] } }],
      HOSTILE.join("\n\n"),
    );
  return { text: "ok" };
}

let stack;
let browser;
before(async () => {
  stack = await startStack({ decide });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await stack?.stop();
});

const rowOf = (page, text) => page.locator(".session-row", { hasText: text });

test("the password gate: a wrong password is refused, the right one unlocks, and it lives only in session storage", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const problems = watch(page);
  const urls = [];
  page.on("request", (r) => urls.push(r.url()));
  page.on("websocket", (ws) => urls.push(ws.url()));
  await page.goto(stack.url);
  await page.locator("#gate").waitFor();
  assert.equal(await page.locator("#app").evaluate((el) => el.inert), true, "the main area is inert while locked");

  await page.fill("#gate-password", "not-the-password");
  await page.click("#gate-submit");
  await page.locator("#gate-error", { hasText: "Wrong password." }).waitFor();
  assert.equal(await page.locator("#gate").isVisible(), true);

  await page.fill("#gate-password", PASSWORD);
  await page.click("#gate-submit");
  await page.locator("#gate").waitFor({ state: "hidden" });
  await page.locator("#list-conn.up").waitFor();
  assert.equal(await page.locator("#model-pill").textContent(), "@cf/zai-org/glm-4.7-flash");
  const stored = await page.evaluate(() => [sessionStorage.getItem("tavrine_password"), localStorage.getItem("tavrine_password")]);
  assert.deepEqual(stored, [PASSWORD, null]);
  assert.deepEqual(urls.filter((u) => u.includes(PASSWORD) || u.includes(encodeURIComponent(PASSWORD))), []);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a password an older page left in local storage is moved to session storage and used", async () => {
  const context = await browser.newContext();
  // Only on the first load: a later reload must find it in session storage.
  await context.addInitScript((pw) => {
    if (!sessionStorage.getItem("seeded")) {
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("tavrine_password", pw);
    }
  }, PASSWORD);
  const page = await context.newPage();
  await page.goto(stack.url);
  await page.locator("#list-conn.up").waitFor();
  assert.equal(await page.locator("#gate").isVisible(), false);
  const read = () => page.evaluate(() => [sessionStorage.getItem("tavrine_password"), localStorage.getItem("tavrine_password")]);
  assert.deepEqual(await read(), [PASSWORD, null]);
  await page.reload();
  await page.locator("#list-conn.up").waitFor();
  assert.equal(await page.locator("#gate").isVisible(), false);
  assert.deepEqual(await read(), [PASSWORD, null]);
  await context.close();
});

test("a supervised GitHub session from the form: each tool call approved, the answer streamed live, the branch compared", { timeout: 120000 }, async () => {
  const { context, page, problems } = await openViewer(browser, stack.url);
  await page.locator("#list-conn.up").waitFor();
  await page.click("#new-session > summary");
  await page.fill("#f-repo", "octo/demo");
  await page.fill("#f-task", "Add a hello file to the docs");
  await page.selectOption("#f-approvals", "supervised");
  await page.click("#f-submit");
  await page.locator("#s-mode", { hasText: "supervised" }).waitFor();
  assert.equal(await page.inputValue("#f-task"), "", "the task is cleared once the session is created");

  for (const tool of ["create_branch", "write_file"]) {
    const bar = page.locator(".bar.approval", { hasText: tool });
    await bar.waitFor({ timeout: 30000 });
    if (tool === "write_file") {
      assert.match(await bar.locator("pre").textContent(), /"path": "docs\/hello.md"/);
      await screenshot(page, "approval");
    }
    await bar.getByRole("button", { name: "Approve" }).click();
    await bar.waitFor({ state: "detached" });
  }
  // The answer shows while it streams, then as the committed message.
  await page.locator(".bubble.streaming").waitFor({ timeout: 30000 });
  const partial = await page.locator(".bubble.streaming .stream-text").textContent();
  assert.ok(partial.length > 0 && partial.length < STREAMED.length, `streamed ${partial.length} of ${STREAMED.length} characters`);
  await page.locator("#s-status[data-status=done]").waitFor({ timeout: 30000 });
  assert.equal(await page.locator(".bubble.streaming").count(), 0);
  assert.deepEqual(await page.locator(".bubble.assistant .body").allTextContents(), [STREAMED], "one answer bubble, no Result copy");
  assert.equal(await page.locator("details.tool-call").count(), 2);
  assert.equal(await page.locator("#cancel").isVisible(), false);

  await page.click("#changes-toggle");
  await page.locator("#changes .commits", { hasText: "Add hello file" }).waitFor();
  assert.match(await page.locator("#changes .branch").textContent(), /^main ← tavrine\/[0-9a-f]{8}$/);
  const file = page.locator("#changes details.file", { hasText: "docs/hello.md (added)" });
  await file.locator("summary").click();
  assert.equal(await file.locator(".line.add").first().textContent(), "+# Hello");
  await screenshot(page, "github-session");

  const writes = stack.github.records.filter((r) => r.method === "PUT" && r.path.endsWith("/contents/docs/hello.md") && r.applied);
  assert.equal(writes.length, 1);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a finished plan runs as a new build session seeded with the plan and the approval", { timeout: 90000 }, async () => {
  const { context, page, problems } = await openViewer(browser, stack.url);
  await page.locator("#list-conn.up").waitFor();
  await page.click("#new-session > summary");
  await page.fill("#f-repo", "octo/demo");
  await page.fill("#f-task", "First plan the readme changes");
  await page.selectOption("#f-mode", "plan");
  await page.click("#f-submit");
  const bar = page.locator(".bar.plan", { hasText: "Plan complete." });
  await bar.waitFor({ timeout: 30000 });
  const planId = await page.locator(".session-row.selected").getAttribute("data-id");
  await bar.getByRole("button", { name: "Execute this plan" }).click();
  await page.waitForFunction((old) => {
    const id = document.querySelector(".session-row.selected")?.getAttribute("data-id");
    return id && id !== old;
  }, planId);
  const buildId = await page.locator(".session-row.selected").getAttribute("data-id");
  const state = await stack.api.waitFor(buildId, (s) => s.status === "done", "done");
  assert.equal(state.config.interaction, undefined);
  assert.equal(state.config.repo, "octo/demo");
  assert.equal(state.config.prompt, "First plan the readme changes");
  const seed = state.config.initialMessages.map((m) => [m.role, m.content]);
  assert.deepEqual(seed.slice(-2), [
    ["assistant", "1. Rewrite the README intro."],
    ["user", "The plan above is approved. Execute it now: follow it step by step, adapting only where the code contradicts it, and finish with the usual reviewable result."],
  ]);
  assert.equal(seed.some(([role]) => role === "system"), false);
  assert.equal(await page.locator(".bar.plan").count(), 0);
  assert.deepEqual(problems, []);
  await context.close();
});

test("a workspace session's checkpoint diff, then a revert to its baseline", { timeout: 120000 }, async () => {
  const workspaceId = await stack.api.workspace("Notes", { "notes.txt": "original line\n" });
  const id = await stack.api.createSession({ mode: "workspace", workspaceId, workspaceName: "Notes", prompt: "edit notes please" });
  await stack.api.waitFor(id, (s) => s.status === "done", "done");

  const { context, page, problems } = await openViewer(browser, stack.url);
  await rowOf(page, "edit notes please").locator(".row-open").click();
  await page.locator("#s-status[data-status=done]").waitFor();
  await page.click("#changes-toggle");
  const rows = page.locator("#changes .checkpoint");
  await rows.first().waitFor();
  const lines = await page.locator("#changes .cp-line").allTextContents();
  assert.ok(lines.some((l) => /^Turn 0 · baseline — 1 file\(s\) · /.test(l)), lines.join("\n"));
  const baseline = rows.filter({ hasText: "baseline" });
  assert.equal(await baseline.getByRole("button", { name: "View diff" }).count(), 0);

  const edited = rows.filter({ hasNotText: "baseline" }).first();
  await edited.getByRole("button", { name: "View diff" }).click();
  await edited.locator(".line.add").first().waitFor();
  assert.deepEqual(await edited.locator(".line.del").allTextContents(), ["-original line"]);
  assert.deepEqual(await edited.locator(".line.add").allTextContents(), ["+changed line"]);
  assert.equal(await edited.locator(".line.hunk").count(), 1);
  await screenshot(page, "checkpoint-diff");

  await baseline.getByRole("button", { name: "Revert to here" }).click();
  const dialog = page.getByRole("dialog", { name: "Revert workspace?" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /restored to turn 0 \(baseline\)/);
  await dialog.getByRole("button", { name: "Revert" }).click();
  await page.locator(".toast", { hasText: "Reverted 1 file(s)." }).waitFor();
  const file = await stack.api.call(`/api/workspaces/${workspaceId}/files/notes.txt`);
  assert.equal(file.text, "original line\n");
  assert.deepEqual(problems, []);
  await context.close();
});

test("rename, pin and delete from a session's menu", { timeout: 60000 }, async () => {
  const workspaceId = await stack.api.workspace("Menu", { "a.txt": "a\n" });
  const id = await stack.api.createSession({ mode: "workspace", workspaceId, workspaceName: "Menu", prompt: "say ok for the menu" });
  await stack.api.waitFor(id, (s) => s.status === "done", "done");
  const { context, page, problems } = await openViewer(browser, stack.url);
  const row = page.locator(`.session-row[data-id="${id}"]`);
  await row.waitFor();
  const menu = async (item) => {
    await row.locator(".row-menu").click();
    await row.getByRole("menuitem", { name: item }).click();
  };

  await menu("Rename");
  const rename = page.getByRole("dialog", { name: "Rename session" });
  await rename.locator("input").fill("Renamed run");
  await rename.locator("input").press("Enter");
  await row.locator(".row-title", { hasText: "Renamed run" }).waitFor();

  await menu("Pin");
  await row.locator(".pin").waitFor();
  await row.locator(".row-menu").click();
  assert.equal(await row.getByRole("menuitem", { name: "Unpin" }).count(), 1);
  await page.keyboard.press("Escape");

  // Escape cancels a confirmation; the session stays.
  await menu("Delete");
  const confirm = page.getByRole("dialog", { name: "Delete session?" });
  assert.match(await confirm.textContent(), /“Renamed run” will be removed\. This cannot be undone\./);
  await page.keyboard.press("Escape");
  await confirm.waitFor({ state: "detached" });
  assert.equal(await row.count(), 1);

  await menu("Delete");
  await page.getByRole("dialog", { name: "Delete session?" }).getByRole("button", { name: "Delete" }).click();
  await row.waitFor({ state: "detached" });
  const listed = await stack.api.call("/api/sessions");
  assert.equal(listed.body.sessions.some((s) => s.id === id), false);
  assert.deepEqual(problems, []);
  await context.close();
});

test("hostile model output and session names render as text: nothing runs, no live markup", { timeout: 120000 }, async () => {
  const workspaceId = await stack.api.workspace(HOSTILE[1], { "a.txt": "a\n" });
  const id = await stack.api.createSession({ mode: "workspace", workspaceId, workspaceName: HOSTILE[4], prompt: `hostile ${HOSTILE[0]}` });
  await stack.api.waitFor(id, (s) => s.status === "done", "done");
  // Without the page's content security policy, so only its own code stands
  // between the text and the document.
  const { context, page, problems } = await openViewer(browser, stack.url, { bypassCSP: true });
  await rowOf(page, "hostile").locator(".row-open").click();
  await page.locator("#s-status[data-status=done]").waitFor();
  for (const d of await page.locator("details").all()) await d.evaluate((el) => (el.open = true));
  await page.locator(".md a").first().hover().catch(() => {});
  await page.locator(".md strong").first().hover().catch(() => {});
  await page.waitForTimeout(300);

  const found = await page.evaluate(() => {
    const scope = [document.getElementById("transcript"), document.getElementById("session-list"), document.querySelector(".session-head")];
    // A code block's copy button holds the page's own icon; anything else in it is a fault.
    const copyButtons = [...document.querySelectorAll("#transcript button.code-copy")];
    const strangeButtons = copyButtons.filter(
      (b) => b.children.length !== 1 || !b.firstElementChild.matches("svg.copy-icon") || b.querySelector("svg.copy-icon *:not(rect)"),
    ).length;
    const all = scope.flatMap((el) => [...el.querySelectorAll("*")]).filter((el) => !el.closest("button.code-copy > svg.copy-icon"));
    return {
      strangeButtons,
      pwned: window.__pwned ?? null,
      tags: [...new Set(all.map((el) => el.tagName.toLowerCase()))].filter((t) => ["script", "img", "svg", "iframe", "style", "form", "b"].includes(t)),
      handlers: all.flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith("on")).map((a) => `${el.tagName}.${a.name}`)),
      links: all.filter((el) => el.tagName === "A").map((el) => el.getAttribute("href")),
      bodyVisible: getComputedStyle(document.body).display !== "none",
      text: document.getElementById("transcript").textContent,
    };
  });
  assert.equal(found.pwned, null);
  assert.equal(found.strangeButtons, 0);
  assert.deepEqual(found.tags, []);
  assert.deepEqual(found.handlers, []);
  assert.deepEqual(found.links.filter((h) => !/^https?:|^mailto:/i.test(h ?? "")), []);
  assert.equal(found.bodyVisible, true);
  // The markup is shown as the text it is.
  for (const needle of ["<script>window.__pwned = 'script'</script>", "onerror=", "<iframe", "javascript:window.__pwned='md-link'"])
    assert.ok(found.text.includes(needle), `transcript shows ${needle}`);
  assert.equal(await page.locator("#s-title").textContent(), HOSTILE[4]);
  await screenshot(page, "hostile");
  assert.deepEqual(problems, []);
  await context.close();
});

test("push frames: a burst refreshes the list once; deltas, repeated messages and results render once; polling only while the socket is down", { timeout: 90000 }, async () => {
  const id = await stack.api.createSession({ repo: "octo/demo", prompt: "say ok for the push frames" });
  const done = await stack.api.waitFor(id, (s) => s.status === "done", "done");
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
  await context.addInitScript((pw) => sessionStorage.setItem("tavrine_password", pw), PASSWORD);
  const page = await context.newPage();
  const problems = watch(page);
  // Both sockets are played by the test; `refuse` closes new session
  // sockets before they open.
  let list = null;
  const sockets = [];
  let refuse = false;
  await page.routeWebSocket(/\/api\/sessions\/ws$/, (ws) => (list = ws));
  await page.routeWebSocket(/\/api\/sessions\/[0-9a-f-]{36}\/ws/, (ws) => (refuse ? ws.close({ code: 1011 }) : sockets.push(ws)));
  const gets = [];
  page.on("request", (r) => r.method() === "GET" && gets.push(new URL(r.url()).pathname));
  const count = (p) => gets.filter((g) => g === p).length;
  await page.goto(stack.url);
  await page.locator("#list-conn.up").waitFor();
  await page.locator(".session-row").first().waitFor();

  const before = count("/api/sessions");
  for (let i = 0; i < 5; i++) list.send(JSON.stringify({ type: "sessions_changed" }));
  await page.waitForTimeout(900);
  assert.equal(count("/api/sessions") - before, 1, "five notices within 250 ms refresh the list once");

  await page.locator(`.session-row[data-id="${id}"] .row-open`).click();
  await page.locator("#s-conn.up").waitFor();
  const ws = sockets[0];
  const send = (frame) => ws.send(typeof frame === "string" ? frame : JSON.stringify(frame));
  const answers = () => page.locator(".bubble.assistant:not(.streaming) .body").allTextContents();
  const shown = await answers();
  send("pong");
  send({ type: "hello" });
  send({ type: "delta", turn: 1, text: "Hel" });
  send({ type: "delta", turn: 1, text: "lo" });
  await page.locator(".bubble.streaming", { hasText: "Hello" }).waitFor();
  const next = done.lastSeq + 1;
  const message = { type: "message", seq: next, message: { role: "assistant", content: "Hello there" } };
  send(message);
  send(message);
  send({ ...message, seq: done.lastSeq, message: { role: "assistant", content: "an old one" } });
  send({ type: "status", update: { status: "done", turns: 2, finalMessage: "Hello there" } });
  await page.waitForTimeout(300);
  assert.deepEqual(await answers(), [...shown, "Hello there"]);
  assert.equal(await page.locator(".bubble.streaming").count(), 0);
  send({ type: "status", update: { status: "done", turns: 2, finalMessage: "A different result" } });
  send({ type: "status", update: { status: "done", turns: 2, finalMessage: "A different result" } });
  await page.locator(".bubble.result").waitFor();
  await page.waitForTimeout(200);
  assert.equal(await page.locator(".bubble.result").count(), 1);

  // Down: the state route every 2.5 s; back up: no more polling.
  const statePath = `/api/sessions/${id}`;
  refuse = true;
  ws.close({ code: 1011 });
  await page.locator("#s-conn.down").waitFor();
  const downAt = count(statePath);
  await page.waitForTimeout(5600);
  const polled = count(statePath) - downAt;
  assert.ok(polled >= 2 && polled <= 3, `polled ${polled} times in 5.6 s`);
  refuse = false;
  await page.locator("#s-conn.up").waitFor({ timeout: 20000 });
  const upAt = count(statePath);
  await page.waitForTimeout(3000);
  assert.equal(count(statePath), upAt, "no polling once the socket is back");
  assert.match(sockets.at(-1).url(), new RegExp(`since=${next}$`), "the new socket resumes after the last message shown");
  assert.deepEqual(problems, []);
  await context.close();
});

test("a phone-sized screen: the list, then one session full width with a way back", { timeout: 60000 }, async () => {
  const { context, page, problems } = await openViewer(browser, stack.url, { viewport: { width: 390, height: 844 } });
  await page.locator(".session-row").first().waitFor();
  const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.equal(await page.locator("#detail").isVisible(), false);
  assert.ok((await overflow()) <= 0);
  await screenshot(page, "phone-list");
  await rowOf(page, "hello file").locator(".row-open").click();
  await page.locator("#s-status[data-status=done]").waitFor();
  assert.equal(await page.locator("#sidebar").isVisible(), false);
  assert.ok((await page.locator("#transcript").boundingBox()).width >= 360);
  assert.ok((await overflow()) <= 0);
  await page.click("#changes-toggle");
  await page.locator("#changes .commits").waitFor();
  assert.ok((await overflow()) <= 0);
  await screenshot(page, "phone-session");
  await page.click("#back");
  await page.locator(".session-row").first().waitFor();
  assert.deepEqual(problems, []);
  await context.close();
});

test("a runner without a password shows the configuration error and nothing else", { timeout: 60000 }, async () => {
  const bare = await startStack({ decide, password: "" });
  try {
    const { context, page, problems } = await openViewer(browser, bare.url, { password: null });
    await page.locator("#config-error").waitFor();
    assert.equal(
      await page.locator("#config-error").textContent(),
      "TAVRINE_PASSWORD is not configured. Set the secret, or enable ALLOW_UNAUTHENTICATED_DEV=true for local development only.",
    );
    assert.equal(await page.locator("#gate").isVisible(), false);
    assert.equal(await page.locator("#app").evaluate((el) => el.inert), true);
    assert.deepEqual(problems, []);
    await context.close();
  } finally {
    await bare.stop();
  }
});
