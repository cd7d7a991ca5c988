// The command palette and the workspace shortcuts in a real browser, by
// keyboard alone: Ctrl+K toggles it, a query filters actions and chats,
// the arrows wrap, Enter runs the selected item, Escape closes; the actions
// reach the composer, the core and the shell's facilities.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useRig } from "./harness.mjs";
import { facilityCallsWhen, scriptFacilities, seed, railPainted } from "./sidebar-harness.mjs";

// The core's saved runner: the palette offers to open it in the browser.
const RUNNER = { url: "http://127.0.0.1:9/", password: "unused" };

const rig = useRig({ runner: RUNNER });

async function page() {
  const opened = await openPage(rig.browser, rig.server.url);
  await railPainted(opened.page);
  return opened;
}

// Opens the palette with Ctrl+K and types `query`; answers the shown items
// as "Section/Title" with the selected one marked "*".
async function search(p, query) {
  if (!(await p.$(".palette-input"))) await p.keyboard.press("Control+k");
  await p.waitForSelector(".palette-input:focus");
  await p.keyboard.press("Control+a");
  await p.keyboard.type(query);
  await p.waitForSelector(".palette-item, .palette-empty");
  return shown(p);
}

const shown = (p) =>
  p.$$eval(".palette-item", (rows) =>
    rows.map((r) => `${r.closest(".palette-section").getAttribute("aria-label")}/${r.querySelector(".palette-title").textContent}${r.getAttribute("aria-selected") === "true" ? " *" : ""}`),
  );

test("Ctrl+K toggles the palette; its actions come in order with their hints; Escape closes it", async () => {
  const { page: p, problems } = await page();
  await p.keyboard.press("Control+k");
  await p.waitForSelector(".palette-item");
  assert.equal(await p.$eval(".palette-input", (el) => el === document.activeElement && el.placeholder), "Search actions and chats…");
  assert.deepEqual(await shown(p), [
    "Actions/New project *",
    "Actions/Open an existing folder…",
    "Actions/Choose model & reasoning…",
    "Actions/Plan mode: turn on (Cloudflare)",
    "Actions/Supervised approvals: turn on",
    "Actions/Run target: switch to Cloudflare",
    "Actions/Settings: Models",
    "Actions/Settings: Cloud sessions",
    "Actions/Open Tavrine in browser",
  ]);
  assert.deepEqual(await p.$$eval(".palette-foot .palette-key-hint", (els) => els.map((el) => el.textContent)), ["↑↓ Navigate", "⏎ Select", "Esc Close"]);
  await p.keyboard.press("Control+k");
  await p.waitForSelector(".palette-backdrop", { state: "detached" });
  await p.keyboard.press("Control+k");
  await p.waitForSelector(".palette-input:focus");
  await p.keyboard.press("Escape");
  await p.waitForSelector(".palette-backdrop", { state: "detached" });
  // The rail's Search button does the same.
  await p.click("#rail-search");
  await p.waitForSelector(".palette-input:focus");
  await p.mouse.click(5, 690); // the backdrop
  await p.waitForSelector(".palette-backdrop", { state: "detached" });
  assert.deepEqual(problems, []);
});

test("queries match every token in title, keywords or section; no match says so", async () => {
  const { page: p } = await page();
  const cases = [
    ["plan cloud", ["Actions/Plan mode: turn on (Cloudflare) *"]],
    ["SUPERVISED   approvals", ["Actions/Supervised approvals: turn on *"]],
    ["dashboard", ["Actions/Settings: Cloud sessions *", "Actions/Open Tavrine in browser"]],
    ["actions gateway", ["Actions/Choose model & reasoning… *", "Actions/Settings: Models"]],
    ["xyz", []],
  ];
  for (const [query, expected] of cases) assert.deepEqual(await search(p, query), expected, query);
  assert.equal(await p.$eval(".palette-empty", (el) => el.innerText.replace(/\n+/g, " / ")), "No results found / Adjust your search to try again");
});

test("arrows wrap around and Enter runs the selected item after closing the palette", async () => {
  const { page: p } = await page();
  await search(p, "turn on");
  await p.keyboard.press("ArrowUp");
  assert.deepEqual(await shown(p), ["Actions/Plan mode: turn on (Cloudflare)", "Actions/Supervised approvals: turn on *"]);
  await p.keyboard.press("ArrowDown");
  await p.keyboard.press("ArrowDown");
  assert.deepEqual(await shown(p), ["Actions/Plan mode: turn on (Cloudflare)", "Actions/Supervised approvals: turn on *"]);
  await p.keyboard.press("Enter");
  await p.waitForSelector(".palette-backdrop", { state: "detached" });
  assert.equal(await p.getAttribute("#mode-supervised", "aria-pressed"), "true");
  assert.deepEqual(await search(p, "supervised"), ["Actions/Supervised approvals: turn off *"]);
  await p.keyboard.press("Enter");
  assert.equal(await p.getAttribute("#mode-supervised", "aria-pressed"), "false");
  await search(p, "run target");
  await p.keyboard.press("Enter");
  assert.equal(await p.getAttribute("#target-cloud", "aria-pressed"), "true");
  assert.deepEqual(await search(p, "run target"), ["Actions/Run target: switch to This Mac *"]);
  await p.keyboard.press("Escape");
});

test("chats are found by their words and opened; a word in the 50th message still counts", async () => {
  const p0 = await page();
  const messages = [];
  for (let i = 0; i < 49; i++) messages.push({ role: i % 2 ? "assistant" : "user", content: `filler ${i}` });
  messages.push({ role: "user", content: "the word pelican appears late" });
  const { chats } = await seed(p0.page, [
    { folder: "birds", chats: [{ prompt: "talk about birds", messages }] },
    { folder: null, chats: [{ prompt: "another chat" }] },
  ]);
  const { page: p } = await page();
  assert.deepEqual(await search(p, "pelican"), ["Chats/talk about birds *"]);
  assert.equal(await p.$eval(".palette-item .palette-hint", (el) => el.textContent), "birds");
  await p.keyboard.press("Enter");
  await p.waitForFunction((id) => document.querySelector(".chat-row.current")?.dataset.chatId === id, chats[0].id);
  assert.equal(await p.evaluate(() => window.__TAVRINE__.invoke("chat-store.getCurrentChatId")), chats[0].id);
  assert.match(await p.textContent("#folder-chip"), /birds/);
  assert.equal(await p.$$eval("#transcript .bubble", (els) => els.length), 50);
});

test("folder actions and the browser link reach the shell's facilities", async () => {
  const { page: p } = await page();
  const picked = await p.evaluate(() => window.__TAVRINE__.invoke("create_session_folder", { name: "picked" }));
  await scriptFacilities(rig.server, [picked.path]);
  await search(p, "existing folder");
  await p.keyboard.press("Enter");
  await p.waitForFunction(() => document.getElementById("folder-chip").textContent.includes("picked"));
  assert.equal(await p.evaluate(() => document.activeElement.id), "prompt");

  const titles = await search(p, "current folder");
  assert.deepEqual(titles, ["Actions/Open current folder in editor *", "Actions/Reveal current folder in Finder", "Actions/Copy current folder path"]);
  await p.keyboard.press("ArrowDown");
  await p.keyboard.press("ArrowDown");
  await p.keyboard.press("Enter");
  await search(p, "browser");
  await p.keyboard.press("Enter");
  // No editor is installed: each is tried in order, then the folder opens
  // in the file manager.
  await search(p, "editor");
  await p.keyboard.press("Enter");
  const editors = ["Visual Studio Code", "Cursor", "Zed", "Sublime Text", "TextMate", "Xcode"];
  assert.deepEqual(await facilityCallsWhen(rig.server, 10), [
    { op: "pickFolder" },
    { op: "writeText", text: picked.path },
    { op: "openUrl", url: RUNNER.url },
    ...editors.map((application) => ({ op: "openFolderWith", application, path: picked.path })),
    { op: "openFolder", path: picked.path },
  ]);
  assert.equal(await p.textContent("#prompt-error"), "");
});

test("the Run button names the send shortcut as the platform writes it", async () => {
  const { page: p } = await page();
  assert.equal(await p.textContent("#send"), "Run (Ctrl+↵)");
  const mac = await rig.browser.newPage();
  await mac.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" });
    window.__TAVRINE_START_VIEW__ = "workspace";
  });
  await mac.goto(rig.server.url);
  await mac.evaluate(() => window.__TAVRINE_TEST_READY__);
  assert.equal(await mac.textContent("#send"), "Run (⌘↵)");
  await mac.close();
});
