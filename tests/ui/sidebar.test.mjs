// The workspace rail in a real browser against the real core: chats grouped
// by folder, the chat and project menus driven from the keyboard (rename,
// delete, reveal, copy path, remove project), with every store change read
// back through the core and every facility call through the page server's
// recording stand-ins.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { startPageServer, launchBrowser, openPage } from "./harness.mjs";
import { facilityCalls, facilityCallsWhen, scriptFacilities, seed, loadChats, loadProjects, tabTo, railRows, railPainted } from "./sidebar-harness.mjs";

let server;
let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Each test gets a fresh core (its own store and Documents folder).
async function fresh(spec = []) {
  await server?.stop();
  server = await startPageServer();
  const opened = await openPage(browser, server.url);
  const seeded = await seed(opened.page, spec);
  await opened.page.reload();
  await opened.page.evaluate(() => window.__TAVRINE_TEST_READY__);
  await railPainted(opened.page);
  return { ...opened, ...seeded };
}
after(async () => {
  await server?.stop();
});

const answer = { role: "assistant", content: "Done." };

test("chats are grouped by folder, drafts first, and a collapsed project holding the current chat stays open", async () => {
  const { page, problems } = await fresh([
    { folder: "alpha", chats: [{ prompt: "first alpha task", messages: [{ role: "user", content: "first alpha task" }, answer] }, { prompt: "second alpha task" }] },
    { folder: null, chats: [{ prompt: "a loose draft" }] },
    { folder: "beta", chats: [{ prompt: "beta task" }] },
  ]);
  assert.deepEqual(await railRows(page), [
    "chat a loose draft",
    "project beta 1 open",
    "chat beta task *",
    "project alpha 2 open",
    "chat second alpha task",
    "chat first alpha task [Done]",
  ]);
  // Collapsing by keyboard: beta holds the current chat and stays open, alpha closes.
  for (const [i, name] of ["beta", "alpha"].entries()) {
    await tabTo(page, `.project[data-root$="/${name}"] .project-toggle`);
    await page.keyboard.press("Enter");
    await page.waitForFunction(async (n) => (await window.__TAVRINE__.invoke("chat-store.loadCollapsedProjects")).length === n, i + 1);
  }
  await page.waitForFunction(() => document.querySelector('.project[data-root$="/alpha"] .project-toggle')?.getAttribute("aria-expanded") === "false");
  assert.deepEqual((await railRows(page)).slice(1), ["project beta 1 open", "chat beta task *", "project alpha 2 closed"]);
  const collapsed = await page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadCollapsedProjects"));
  assert.equal(collapsed.length, 2);
  assert.deepEqual(problems, []);
});

test("an empty store says so, and only the drafts get the drafts label", async () => {
  const { page } = await fresh();
  assert.deepEqual(await railRows(page), ["No chats yet Projects appear when a chat uses a folder"]);
  const drafts = await fresh([{ folder: null, chats: [{ prompt: "only a draft" }] }]);
  assert.deepEqual(await railRows(drafts.page), ["Drafts (no folder yet)", "chat only a draft *"]);
});

test("the chat menu renames from the keyboard: trimmed, cut to 80 characters, a blank answer changes nothing", async () => {
  const { page, chats } = await fresh([{ folder: "gamma", chats: [{ prompt: "rename me" }] }]);
  const id = chats[0].id;
  const rename = async (text) => {
    await tabTo(page, ".chat-more");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".menu .menu-item:focus");
    assert.equal(await page.$eval(".menu-item:focus", (el) => el.textContent), "Rename");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".modal-input:focus");
    assert.equal(await page.$eval(".modal-title", (el) => el.textContent), "Rename chat");
    await page.keyboard.press("Control+a");
    await page.keyboard.type(text);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".modal-backdrop", { state: "detached" });
  };
  const before = (await loadChats(page)).find((c) => c.id === id);
  await rename("   ");
  assert.equal((await loadChats(page)).find((c) => c.id === id).title, before.title);
  await rename(`  ${"é".repeat(100)}  `);
  await page.waitForFunction(() => document.querySelector(".chat-title")?.textContent.startsWith("éé"));
  const renamed = (await loadChats(page)).find((c) => c.id === id);
  assert.equal(renamed.title, "é".repeat(80));
  assert.ok(renamed.updatedAt >= before.updatedAt);
});

test("deleting asks first; the last chat of a folder leaves the folder with no chats", async () => {
  const { page, chats, roots } = await fresh([{ folder: "delta", chats: [{ prompt: "doomed chat" }] }, { folder: null, chats: [{ prompt: "keeper" }] }]);
  const doomed = chats[0];
  const open = async () => {
    await tabTo(page, `.chat-row[data-chat-id="${doomed.id}"] .chat-more`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".menu-item:focus");
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
    assert.equal(await page.$eval(".menu-item:focus", (el) => el.textContent), "Delete");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".modal-confirm.danger");
    assert.equal(await page.$eval(".modal-title", (el) => el.textContent), "Delete this chat?");
  };
  await open();
  await page.keyboard.press("Escape");
  assert.equal((await loadChats(page)).length, 2);

  await open();
  await page.keyboard.press("Enter"); // the confirm button has the focus
  await page.waitForFunction(() => document.querySelector(".rail-none")?.textContent === "No chats yet");
  assert.deepEqual((await loadChats(page)).map((c) => c.title), ["keeper"]);
  assert.deepEqual((await loadProjects(page)).map((p) => p.root), [roots.delta.path]);
  assert.deepEqual(await railRows(page), ["chat keeper *", "project delta open", "No chats yet"]);
});

test("reveal and copy path go through the shell; a chat without a folder has them disabled", async () => {
  const { page, roots } = await fresh([{ folder: "epsilon", chats: [{ prompt: "with folder" }] }, { folder: null, chats: [{ prompt: "no folder" }] }]);
  await scriptFacilities(server);
  const pick = async (chatTitle, item) => {
    await page.evaluate(() => document.activeElement?.blur());
    await tabTo(page, `.chat-more[aria-label="Chat options: ${chatTitle}"]`);
    await page.keyboard.press("Enter");
    await page.waitForSelector(".menu-item:focus");
    while ((await page.$eval(".menu-item:focus", (el) => el.textContent)) !== item) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
  };
  await pick("with folder", "Reveal in Finder");
  await pick("with folder", "Copy path");
  let calls = [];
  for (let i = 0; i < 50 && calls.length < 2; i++) {
    calls = await facilityCalls(server);
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(calls, [
    { op: "openFolder", path: roots.epsilon.path },
    { op: "writeText", text: roots.epsilon.path },
  ]);

  await tabTo(page, '.chat-more[aria-label="Chat options: no folder"]');
  await page.keyboard.press("Enter");
  const items = await page.$$eval(".menu-item", (els) => els.map((el) => [el.textContent, el.disabled, el.title]));
  assert.deepEqual(items, [
    ["Rename", false, ""],
    ["Open in editor", true, "This chat does not have a folder yet"],
    ["Reveal in Finder", true, "This chat does not have a folder yet"],
    ["Copy path", true, ""],
    ["Delete", false, ""],
  ]);
  await page.keyboard.press("Escape");
  assert.equal(await page.$$eval(".menu", (els) => els.length), 0);
});

// Opens the menu of the "⋯" button `owner` from the keyboard and runs `item`.
async function runMenuItem(page, owner, item) {
  await page.evaluate(() => document.activeElement?.blur());
  await tabTo(page, owner);
  await page.keyboard.press("Enter");
  await page.waitForSelector(".menu-item:focus");
  while ((await page.$eval(".menu-item:focus", (el) => el.textContent)) !== item) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
}

test("Open in editor tries the remembered editor, then the others in order, remembers the first that opens the folder, else opens the folder itself", async () => {
  const { page, roots } = await fresh([{ folder: "theta", chats: [{ prompt: "edit me" }] }]);
  const path = roots.theta.path;
  const tried = (...apps) => apps.map((application) => ({ op: "openFolderWith", application, path }));
  const remembered = async (name) => {
    await page.waitForFunction((n) => localStorage.getItem("tavrine_editor_app") === n, name);
  };

  await scriptFacilities(server, [], ["Zed", "Sublime Text"]);
  await runMenuItem(page, '.chat-more[aria-label="Chat options: edit me"]', "Open in editor");
  assert.deepEqual(await facilityCallsWhen(server, 3), tried("Visual Studio Code", "Cursor", "Zed"));
  await remembered("Zed");

  // The remembered editor is gone: the others follow in order, without it.
  await scriptFacilities(server, [], ["Sublime Text"]);
  await runMenuItem(page, '.project-more[aria-label="Project options: theta"]', "Open in editor");
  assert.deepEqual(await facilityCallsWhen(server, 4), tried("Zed", "Visual Studio Code", "Cursor", "Sublime Text"));
  await remembered("Sublime Text");

  // No editor at all: the folder opens in the file manager.
  await scriptFacilities(server, [], []);
  await runMenuItem(page, '.project-more[aria-label="Project options: theta"]', "Open in editor");
  assert.deepEqual(await facilityCallsWhen(server, 7), [
    ...tried("Sublime Text", "Visual Studio Code", "Cursor", "Zed", "TextMate", "Xcode"),
    { op: "openFolder", path },
  ]);
  assert.equal(await page.textContent("#prompt-error"), "");
  assert.equal(await page.evaluate(() => localStorage.getItem("tavrine_editor_app")), "Sublime Text");
});

test("removing a project removes its chats and the project, and leaves the files", async () => {
  const { page, roots } = await fresh([
    { folder: "zeta", chats: [{ prompt: "z one" }, { prompt: "z two" }] },
    { folder: "eta", chats: [{ prompt: "e one" }] },
  ]);
  await tabTo(page, '.project-more[aria-label="Project options: zeta"]');
  await page.keyboard.press("Enter");
  await page.waitForSelector(".menu-item:focus");
  assert.deepEqual(await page.$$eval(".menu-item", (els) => els.map((el) => el.textContent)), [
    "New chat",
    "Open in editor",
    "Reveal in Finder",
    "Copy path",
    "Remove project",
  ]);
  for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".modal-confirm.danger");
  assert.equal(await page.$eval(".modal-title", (el) => el.textContent), "Remove “zeta”?");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.querySelector('.project[data-root$="/zeta"]'));
  assert.deepEqual((await loadChats(page)).map((c) => c.title), ["e one"]);
  assert.ok(!(await loadProjects(page)).some((p) => p.root === roots.zeta.path));
  assert.ok(fs.existsSync(roots.zeta.path), "the folder itself must stay");
});

test("the rail width is restored clamped, the toggle hides the rail, and both are remembered", async () => {
  const { page } = await fresh();
  await page.evaluate(() => localStorage.setItem("tavrine_rail_width", "600"));
  await page.reload();
  await railPainted(page);
  assert.equal(await page.$eval("#rail", (el) => el.getBoundingClientRect().width), 460);
  // A drag past the maximum stops at it, and is what gets stored.
  const box = await page.$eval("#rail-resize", (el) => el.getBoundingClientRect().toJSON());
  await page.mouse.move(box.x + 3, 300);
  await page.mouse.down();
  await page.mouse.move(box.x - 150, 300, { steps: 4 });
  const dragged = await page.$eval("#rail", (el) => el.getBoundingClientRect().width);
  assert.ok(Math.abs(dragged - 307) <= 5, `the rail follows the pointer: ${dragged}`);
  await page.mouse.move(box.x + 400, 300, { steps: 4 });
  await page.mouse.up();
  assert.equal(await page.$eval("#rail", (el) => el.getBoundingClientRect().width), 460);
  assert.equal(await page.evaluate(() => localStorage.getItem("tavrine_rail_width")), "460");
  await page.dblclick("#rail-resize");
  assert.equal(await page.$eval("#rail", (el) => el.getBoundingClientRect().width), 248);
  assert.equal(await page.evaluate(() => localStorage.getItem("tavrine_rail_width")), "248");
  await tabTo(page, "#rail-toggle");
  await page.keyboard.press("Enter");
  assert.equal(await page.$eval("#rail", (el) => getComputedStyle(el).display), "none");
  assert.equal(await page.evaluate(() => localStorage.getItem("tavrine_rail_collapsed")), "1");
  await page.reload();
  await railPainted(page);
  assert.equal(await page.$eval("#rail-show", (el) => el.title), "Show sidebar");
});

test("a press on a drag area starts a window drag; controls inside it never do", async () => {
  const { page } = await fresh([{ folder: "theta", chats: [{ prompt: "t" }] }]);
  await scriptFacilities(server);
  const drags = async () => (await facilityCalls(server)).filter((c) => c.op === "startDragging").length;
  for (const [selector, expected] of [
    [".stage-head h1", 1],
    [".rail-head", 2],
    ["#rail-toggle", 2],
    [".example-chip", 2],
    ["#prompt", 2],
    ["#examples-section h2", 3],
  ]) {
    await page.dispatchEvent(selector, "mousedown", { button: 0 });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
    assert.equal(await drags(), expected, selector);
  }
});
