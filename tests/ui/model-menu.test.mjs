// The composer's model pill and its menu in the real page against the real
// core, without a signed-in account (the built-in models and the default
// stars): the pill names the selection; the pill, Ctrl+M and the palette's
// row open the menu, Escape, Ctrl+M and a click outside close it; the search
// filters; a chosen model and level show on the pill, survive a reload and
// reach the next run (the core's chat and the model server); the empty list
// leads to Settings → Models; the menu stays inside a narrow window.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { openPage, useRig, ROOT } from "./harness.mjs";
import { railPainted } from "./sidebar-harness.mjs";
import { send, runEnded, currentChat } from "./runs-harness.mjs";

const rig = useRig({ stack: true, runner: "stack" });

const GLM = "@cf/zai-org/glm-4.7-flash";
const GEMMA = "@cf/google/gemma-4-26b-a4b-it";
const NEMOTRON = "@cf/nvidia/nemotron-3-120b-a12b";

// A page whose composer starts from the default model and level.
async function workspace(viewport) {
  const opened = await openPage(rig.browser, rig.server.url, viewport ? { viewport } : {});
  const { page } = opened;
  await railPainted(page);
  await page.evaluate(async (id) => {
    const { invoke } = window.__TAVRINE__;
    await invoke("model-prefs.setDraftModel", { accountId: "", gateway: "default", id });
    await invoke("model-prefs.setReasoning", { level: "medium" });
    document.dispatchEvent(new CustomEvent("tavrine:model-changed"));
  }, GLM);
  await pillReads(page, "GLM 4.7 Flash", "Medium");
  return opened;
}

const pillReads = (page, name, level) =>
  page.waitForFunction(
    ([n, l]) => document.querySelector(".model-pill-name")?.textContent === n && document.querySelector(".model-pill-reasoning")?.textContent === l,
    [name, level],
  );
const menuShown = (page) => page.waitForSelector(".model-menu .model-menu-row");
const menuGone = (page) => page.waitForSelector(".model-menu", { state: "detached" });
const rowIds = (page) => page.$$eval(".model-menu-row", (rows) => rows.map((r) => r.dataset.model));

test("the pill names the selection and toggles the menu; Ctrl+M, the palette, Escape and a click outside open and close it", async () => {
  const { page, problems } = await workspace();
  assert.equal(await page.getAttribute("#model-pill", "title"), "Choose model & reasoning  (Ctrl+M)");
  assert.equal(await page.getAttribute(".model-pill-reasoning", "title"), "Reasoning: Medium");

  await page.click("#model-pill");
  await menuShown(page);
  assert.equal(await page.evaluate(() => document.activeElement?.className), "model-menu-search");
  assert.equal(await page.getAttribute(".model-menu-search", "placeholder"), "Search models");
  assert.deepEqual(await page.$$eval(".model-menu-heading", (hs) => hs.map((h) => h.textContent)), ["Reasoning", "Model"]);
  assert.deepEqual(
    await page.$$eval(".model-menu-level", (bs) => bs.map((b) => `${b.textContent}|${b.title}|${b.getAttribute("aria-pressed")}`)),
    ["Low|Fastest, less deliberation|false", "Medium|Balanced|true", "High|Most thorough, slower|false"],
  );
  // The new account's stars, in the catalog's order, the selection checked.
  assert.deepEqual(await page.$$eval(".model-menu-section", (hs) => hs.map((h) => h.textContent)), ["Workers AI"]);
  assert.deepEqual(await rowIds(page), [GLM, GEMMA, NEMOTRON]);
  assert.deepEqual(
    await page.$$eval(".model-menu-row", (rows) => rows.map((r) => [r.querySelector(".model-menu-name").textContent, r.querySelector(".model-menu-line").textContent, r.querySelector(".model-menu-check").textContent])),
    [
      ["GLM 4.7 FlashIncluded", "Zhipu AI — Default", "✓"],
      ["Gemma 4 26BIncluded", "Google — Strong general", ""],
      ["Nemotron 3 120BIncluded", "NVIDIA — Agentic", ""],
    ],
  );
  assert.equal(await page.getAttribute(".model-menu-row .source-tag", "title"), "Uses included Workers AI quota; account and plan limits still apply");
  assert.equal(await page.isVisible(".model-menu-foot .model-menu-settings"), true);
  await page.click("#model-pill");
  await menuGone(page);

  // Ctrl+M opens and closes it; Ctrl+K trades it for the palette.
  await page.keyboard.press("Control+m");
  await menuShown(page);
  await page.keyboard.press("Control+m");
  await menuGone(page);
  await page.keyboard.press("Control+m");
  await menuShown(page);
  await page.keyboard.press("Control+k");
  await page.waitForSelector(".palette-input:focus");
  await menuGone(page);
  await page.keyboard.type("Choose model");
  await page.waitForSelector(".palette-item[aria-selected='true']");
  await page.keyboard.press("Enter");
  await menuShown(page);
  assert.equal(await page.$(".settings-panel"), null);

  // Escape closes only the menu; a press outside closes it, one inside not.
  await page.keyboard.press("Escape");
  await menuGone(page);
  assert.equal(await page.getAttribute("#model-pill", "aria-expanded"), "false");
  await page.click("#model-pill");
  await menuShown(page);
  await page.click(".model-menu-heading");
  assert.notEqual(await page.$(".model-menu"), null);
  await page.click(".rail-section-head span");
  await menuGone(page);
  assert.deepEqual(problems, []);
});

test("the search matches name, vendor, note, id and section in any case; an empty list leads to Settings → Models", async () => {
  const { page, problems } = await workspace();
  await page.keyboard.press("Control+m");
  await menuShown(page);
  for (const [query, ids] of [
    ["GEMMA", [GEMMA]],
    ["nvidia", [NEMOTRON]],
    ["agentic", [NEMOTRON]],
    ["ZAI-ORG/", [GLM]],
    ["workers ai", [GLM, GEMMA, NEMOTRON]],
    ["qwen", []],
  ]) {
    await page.fill(".model-menu-search", query);
    assert.deepEqual(await rowIds(page), ids, query);
  }
  assert.equal(await page.textContent(".model-menu-empty"), "No picker models match. Settings → Models");
  assert.equal(await page.isVisible(".model-menu-foot"), false);
  await page.click(".model-menu-empty-link");
  await menuGone(page);
  await page.waitForSelector(".settings-panel");
  assert.equal(await page.$eval(".settings-panel .settings-tab.active", (el) => el.dataset.tab), "models");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".settings-panel", { state: "detached" });

  // The footer's link does the same.
  await page.click("#model-pill");
  await menuShown(page);
  await page.click(".model-menu-foot .model-menu-settings");
  await page.waitForSelector(".settings-panel");
  assert.equal(await page.$(".model-menu"), null);
  assert.deepEqual(problems, []);
});

test("the menu sits above the pill from its left edge and stays inside a narrow window", async () => {
  for (const viewport of [
    { width: 900, height: 700 },
    { width: 360, height: 640 },
  ]) {
    const { page, problems } = await workspace(viewport);
    await page.click("#model-pill");
    await menuShown(page);
    const [pill, menu] = await page.evaluate(() => [document.getElementById("model-pill"), document.querySelector(".model-menu")].map((e) => e.getBoundingClientRect().toJSON()));
    const width = Math.min(420, viewport.width - 16);
    assert.equal(Math.round(menu.width), width, `${viewport.width}`);
    assert.equal(Math.round(menu.bottom), Math.round(pill.top - 8), `${viewport.width}`);
    assert.ok(menu.top >= 8 && menu.left >= 8 && menu.right <= viewport.width - 8, `${viewport.width}: ${JSON.stringify(menu)}`);
    assert.equal(Math.round(menu.left), Math.round(Math.max(8, Math.min(pill.left, viewport.width - 8 - width))), `${viewport.width}`);
    if (viewport.width < 420) await page.screenshot({ path: path.join(ROOT, "build/ui-model-menu-narrow.png") });
    assert.deepEqual(problems, []);
    await page.close();
  }
});

test("a chosen model and level show on the pill, survive a reload and go with the next run", { timeout: 60000 }, async () => {
  const { page, problems } = await workspace();
  await page.click("#model-pill");
  await menuShown(page);
  await page.click(".model-menu-level[data-level='high']");
  await page.waitForSelector(".model-menu-level[data-level='high'][aria-pressed='true']");
  await pillReads(page, "GLM 4.7 Flash", "High");
  assert.equal(await page.getAttribute(".model-pill-reasoning", "title"), "Reasoning: High");
  // Choosing a row selects it and closes the menu.
  await page.click(`.model-menu-row[data-model="${GEMMA}"]`);
  await menuGone(page);
  await pillReads(page, "Gemma 4 26B", "High");

  await page.reload();
  await railPainted(page);
  await pillReads(page, "Gemma 4 26B", "High");
  await page.keyboard.press("Control+m");
  await menuShown(page);
  assert.deepEqual(await page.$$eval(".model-menu-row[aria-pressed='true']", (rows) => rows.map((r) => r.dataset.model)), [GEMMA]);
  await page.keyboard.press("Escape");

  rig.stack.model.reset();
  await page.click("#new-folder");
  await send(page, "Say hello please");
  await runEnded(page);
  const chat = await currentChat(page);
  assert.deepEqual([chat.model, chat.reasoning], [GEMMA, "high"]);
  const asked = rig.stack.model.requests.filter((r) => r.path.endsWith("/chat/completions"));
  assert.ok(asked.length > 0);
  assert.deepEqual([...new Set(asked.map((r) => r.body.reasoning_effort))], ["high"]);
  assert.deepEqual(problems, []);
});

test("the pressed level and the menu's text stand out in a dark and a light theme", async () => {
  const { page, problems } = await workspace({ width: 900, height: 760 });
  for (const [theme, scheme] of [
    ["orng", "dark"],
    ["system", "light"],
  ]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.evaluate((name) => localStorage.setItem("tavrine_theme", name), theme);
    await page.reload();
    await railPainted(page);
    assert.equal(await page.evaluate(() => document.documentElement.dataset.scheme), scheme);
    await page.click("#model-pill");
    await menuShown(page);
    const look = await page.evaluate(() => {
      const css = (sel) => getComputedStyle(document.querySelector(sel));
      const level = (id) => `${css(`.model-menu-level[data-level='${id}']`).borderColor} ${css(`.model-menu-level[data-level='${id}']`).boxShadow}`;
      return { menu: css(".model-menu").backgroundColor, text: css(".model-menu-name").color, pressed: level("medium"), plain: level("low") };
    });
    assert.notEqual(look.menu, look.text, scheme);
    assert.notEqual(look.pressed, look.plain, scheme);
    await page.screenshot({ path: path.join(ROOT, `build/ui-model-menu-${scheme}.png`) });
    await page.keyboard.press("Escape");
  }
  assert.deepEqual(problems, []);
});

test("gateway models follow the Workers AI ones, grouped by vendor with their source tag; Enter in the search chooses the first match", async () => {
  const { page, problems } = await workspace();
  const GATEWAY = ["openai/gpt-5-mini", "anthropic/claude-sonnet-4.5"];
  const prefs = (command, args) => page.evaluate(([c, a]) => window.__TAVRINE__.invoke(c, { accountId: "", gateway: "default", ...a }), [command, args]);
  // Added by id: the gateway source goes on and the models are starred.
  for (const input of GATEWAY) await prefs("model-prefs.addCustomGatewayModel", { input });
  try {
    await page.keyboard.press("Control+m");
    await menuShown(page);
    assert.deepEqual(await page.$$eval(".model-menu-section", (hs) => hs.map((h) => h.textContent)), ["Workers AI", "AI Gateway · Anthropic", "AI Gateway · OpenAI"]);
    assert.deepEqual(
      await page.$$eval(".model-menu-row", (rows) => rows.map((r) => [r.dataset.model, r.querySelector(".source-tag").textContent, r.querySelector(".source-tag").title])),
      [
        ...[GLM, GEMMA, NEMOTRON].map((id) => [id, "Included", "Uses included Workers AI quota; account and plan limits still apply"]),
        ...[...GATEWAY].reverse().map((id) => [id, "Gateway", "Runs through AI Gateway — needs credits or your own API keys"]),
      ],
    );
    await page.fill(".model-menu-search", "OPENAI");
    assert.deepEqual(await rowIds(page), ["openai/gpt-5-mini"]);
    await page.keyboard.press("Enter");
    await menuGone(page);
    await pillReads(page, "GPT 5 Mini", "Medium");
    assert.equal((await prefs("model-prefs.load", {})).selectedModel, "openai/gpt-5-mini");
    assert.deepEqual(problems, []);
  } finally {
    await prefs("model-prefs.setModelsEnabled", { ids: GATEWAY, on: false });
    await prefs("model-prefs.setGatewayOn", { on: false });
    await prefs("model-prefs.setDraftModel", { id: GLM });
  }
});
