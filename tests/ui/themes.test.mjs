// The workspace follows the chosen theme: with a chat open (the user's
// bubble, an answer with a code block and a table, a tool summary, a
// running tool line and an approval card) and the composer, the rail,
// bubbles, code and composer take their colours from the theme's tokens,
// and their text stays readable on its background, for a dark theme, the
// system theme on a light system and another dark palette.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { openPage, addModule, useRig, ROOT } from "./harness.mjs";
import { railPainted, seed } from "./sidebar-harness.mjs";

const rig = useRig();

const THEMES = [
  { theme: "orng", scheme: "dark", shot: "orng" },
  { theme: "system", scheme: "light", shot: "light" },
  { theme: "nord", scheme: "dark", shot: "nord" },
];

const ANSWER = [
  "Here is the fix, in `main.ts`:",
  "",
  "```ts",
  "export const answer = 42;",
  "```",
  "",
  "| file | lines |",
  "|---|---:|",
  "| main.ts | 12 |",
  "",
  "> Checked with the tests.",
].join("\n");

const MESSAGES = [
  { role: "user", content: "Fix the answer please" },
  { role: "assistant", content: "", tool_calls: [{ id: "c1", name: "read_file", arguments: '{"path":"main.ts"}' }] },
  { role: "tool", tool_call_id: "c1", name: "read_file", content: "export const answer = 41;" },
  { role: "assistant", content: ANSWER },
];

// Each element's colour and the token it comes from.
const FROM_TOKENS = [
  ["body", "backgroundColor", "--bg"],
  ["body", "color", "--text"],
  ["#composer", "backgroundColor", "--bg"],
  ["#prompt", "backgroundColor", "--panel"],
  ["#prompt", "color", "--text"],
  ["#prompt", "borderTopColor", "--border"],
  ["#rail", "backgroundColor", "--rail-bg"],
  [".chat-title", "color", "--text"],
  [".bubble.assistant", "backgroundColor", "--panel"],
  [".bubble.assistant .markdown p", "color", "--text"],
  [".bubble.user .bubble-body", "color", "--text"],
  [".code-block", "backgroundColor", "--code-bg"],
  [".code-block pre code", "color", "--code-text"],
  [".table-wrap td", "color", "--text"],
  [".table-wrap td", "borderTopColor", "--border"],
  [".tool-summary", "color", "--muted"],
  [".card-approval", "backgroundColor", "--panel"],
  [".card-approval", "borderTopColor", "--accent"],
  [".card-args", "backgroundColor", "--code-bg"],
  ["#send", "backgroundColor", "--accent"],
  ["#send", "color", "--accent-contrast"],
];

// Text and the contrast it keeps with what is painted behind it: 4.5:1 for
// body text; 3:1 for the secondary labels in the theme's muted colour (some
// palettes' muted text is dim by design).
const READABLE = [
  ["#prompt", 4.5],
  [".chat-title", 4.5],
  [".bubble.user .bubble-body", 4.5],
  [".bubble.assistant .markdown p", 4.5],
  [".bubble.assistant .markdown blockquote", 4.5],
  [".bubble.assistant .markdown :not(pre) > code", 4.5],
  [".code-block pre code", 4.5],
  [".table-wrap th", 4.5],
  [".table-wrap td", 4.5],
  [".tool-line .tool-chip", 4.5],
  [".card-approval h3", 4.5],
  [".card-approval .card-body", 4.5],
  [".card-args", 4.5],
  ["#send", 4.5],
  [".chat-meta", 3],
  [".bubble.user .bubble-who", 3],
  [".code-lang", 3],
  [".tool-summary summary", 3],
  [".composer-label", 3],
];

const rgb = (hex) => {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};

// The page with the chat open and the live run's rows added below its
// transcript.
async function workspaceIn({ theme, scheme }, chatId) {
  const { page, problems } = await openPage(rig.browser, rig.server.url, { bypassCSP: true, viewport: { width: 1000, height: 960 } });
  await page.emulateMedia({ colorScheme: scheme });
  await page.evaluate((name) => localStorage.setItem("tavrine_theme", name), theme);
  await page.reload();
  await railPainted(page);
  await page.click(`.chat-row[data-chat-id="${chatId}"] .chat-open`);
  await page.waitForSelector("#transcript .bubble.assistant .code-block");
  await addModule(page, "live.ts", "__live");
  await page.evaluate(() => {
    const pane = document.createElement("div");
    pane.className = "transcript";
    document.getElementById("transcript").after(pane);
    const live = new window.__live.LiveTranscript(pane);
    live.addToolLine("Editing", "main.ts");
    live.renderApprovalCard({ id: "c2", name: "write_file", arguments: { path: "main.ts", content: "export const answer = 42;" } }, { decide: async () => {}, decided() {}, waiting: () => true });
  });
  return { page, problems };
}

// What is painted behind `el`: its own and its ancestors' backgrounds,
// composited from the first opaque one up.
function contrastOf(selector) {
  const el = document.querySelector(selector);
  if (!el) return { selector, missing: true };
  // Computed colours read rgb(...), rgba(...) or, once mixed, color(srgb ...) in 0..1.
  const rgba = (c) => {
    const m = c.match(/^(rgba?|color)\((?:srgb )?([^)]+)\)$/);
    if (!m) return null;
    const [r, g, b, a = 1] = m[2].split(/[ ,/]+/).filter(Boolean).map(Number);
    return m[1] === "color" ? [r * 255, g * 255, b * 255, a] : [r, g, b, a];
  };
  const layers = [];
  for (let node = el; node; node = node.parentElement) {
    const c = rgba(getComputedStyle(node).backgroundColor);
    if (c && c[3] > 0) layers.push(c);
    if (c && c[3] >= 1) break;
  }
  let under = [255, 255, 255];
  for (const [r, g, b, a] of layers.reverse()) under = [r * a + under[0] * (1 - a), g * a + under[1] * (1 - a), b * a + under[2] * (1 - a)];
  const fg = rgba(getComputedStyle(el).color);
  const mixed = [0, 1, 2].map((i) => fg[i] * fg[3] + under[i] * (1 - fg[3]));
  const lum = ([r, g, b]) => {
    const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const [hi, lo] = [lum(mixed), lum(under)].sort((x, y) => y - x);
  return { selector, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 };
}

test("the workspace's colours come from the chosen theme and its text stays readable", async () => {
  const first = await openPage(rig.browser, rig.server.url);
  await railPainted(first.page);
  const { chats } = await seed(first.page, [{ folder: "themes", chats: [{ prompt: "Fix the answer please", messages: MESSAGES }] }]);
  await first.page.close();

  for (const look of THEMES) {
    const { page, problems } = await workspaceIn(look, chats[0].id);
    await page.screenshot({ path: path.join(ROOT, `build/ui-theme-${look.shot}.png`) });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.scheme), look.scheme, look.theme);
    const shown = await page.evaluate((table) => {
      const root = getComputedStyle(document.documentElement);
      return table.map(([selector, property, token]) => {
        const el = document.querySelector(selector);
        return [selector, property, el ? getComputedStyle(el)[property] : "missing", root.getPropertyValue(token).trim()];
      });
    }, FROM_TOKENS);
    for (const [selector, property, value, token] of shown) assert.equal(value, rgb(token), `${look.theme}: ${selector} ${property}`);

    // The user's bubble is its own shade, apart from the answer's and the page's.
    const [user, answer, bg] = await page.evaluate(() =>
      [".bubble.user", ".bubble.assistant", "body"].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor),
    );
    assert.notEqual(user, answer, look.theme);
    assert.notEqual(user, bg, look.theme);

    const poor = [];
    for (const [selector, least] of READABLE) {
      const shown = await page.evaluate(contrastOf, selector);
      if (shown.missing || shown.ratio < least) poor.push(shown);
    }
    assert.deepEqual(poor, [], look.theme);

    assert.deepEqual(problems, [], look.theme);
    await page.close();
  }
});
