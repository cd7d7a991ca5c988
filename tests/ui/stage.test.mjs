// The workspace stage around a chat: the start screen (title, folder chip,
// recent folders, examples) shows only while there is no transcript and
// gives way to a chat's messages; the composer keeps the folder choice; and
// with the rail hidden the Account button stays in the window.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useRig, openPage, ROOT } from "./harness.mjs";
import { railPainted, seed } from "./sidebar-harness.mjs";

const rig = useRig();

// What the stage shows: each part visible or not, and where the
// transcript begins.
async function stage(page) {
  const visible = async (selector) => page.isVisible(selector);
  return {
    title: await visible(".stage-head h1"),
    folderChip: await visible("#folder-chip"),
    examples: await visible("#examples-section"),
    transcript: await visible("#transcript"),
    composerFolder: await visible("#choose"),
  };
}

const START = { title: true, folderChip: true, examples: true, transcript: false, composerFolder: true };
const CHAT = { title: false, folderChip: false, examples: false, transcript: true, composerFolder: true };

const messages = [
  { role: "user", content: "Add a README" },
  { role: "assistant", content: "Added **README.md** with a short description." },
];

test("the start screen gives way to a chat's transcript and comes back for a blank chat", async () => {
  const { page, problems } = await openPage(rig.browser, rig.server.url);
  await railPainted(page);
  assert.deepEqual(await stage(page), START);
  assert.equal(await page.textContent("#choose"), "+ Use folder");

  const { chats } = await seed(page, [
    { folder: "alpha", chats: [{ prompt: "Add a README", messages }] },
    { folder: "beta", chats: [{ prompt: "Not sent yet" }] },
  ]);
  const [withTranscript, blank] = chats;
  const open = async (chat) => {
    await page.click(`.chat-row[data-chat-id="${chat.id}"] .chat-open`);
    await page.waitForSelector(`.chat-row.current[data-chat-id="${chat.id}"]`);
  };
  await page.reload();
  await railPainted(page);
  await open(withTranscript);
  await page.waitForSelector("#transcript .bubble.assistant");
  assert.deepEqual(await stage(page), CHAT);
  assert.equal(await page.textContent("#choose"), "+ Change folder");
  // The transcript starts at the top of the stage, with nothing above it.
  const top = await page.$eval("#transcript", (el) => el.getBoundingClientRect().top);
  assert.ok(top < 100, `the transcript begins ${top}px down`);
  await page.screenshot({ path: path.join(ROOT, "build/ui-stage-chat.png") });

  // A chat without messages shows the start screen with its prompt.
  await open(blank);
  await page.waitForFunction(() => document.getElementById("prompt").value === "Not sent yet");
  assert.deepEqual(await stage(page), START);
  await open(withTranscript);
  assert.deepEqual(await stage(page), CHAT);
  await page.click("#rail-new");
  await page.waitForFunction(() => !document.querySelector(".chat-row.current"));
  assert.deepEqual(await stage(page), START);
  await page.screenshot({ path: path.join(ROOT, "build/ui-stage-start.png") });
  assert.deepEqual(problems, []);
});

test("with the rail hidden the Account button stays in the window and opens Settings", async () => {
  const { page, problems } = await openPage(rig.browser, rig.server.url, { viewport: { width: 720, height: 600 } });
  await railPainted(page);
  const account = () =>
    page.$eval("#account-button", (b) => {
      const r = b.getBoundingClientRect();
      // The stage's own controls and text, wherever they are shown.
      const parts = [...document.querySelectorAll(".stage h1, .stage .lede, #folder-chip, #recents-section, #examples-section, #composer")];
      const overlaps = parts.some((el) => {
        const s = el.getBoundingClientRect();
        return s.width > 0 && r.right > s.left && r.left < s.right && r.bottom > s.top && r.top < s.bottom;
      });
      return {
        inRail: Boolean(b.closest("#rail")),
        visible: r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
        overlapsStage: overlaps,
      };
    });
  assert.deepEqual(await account(), { inRail: true, visible: true, overlapsStage: false });
  await page.click("#rail-toggle");
  assert.deepEqual(await account(), { inRail: false, visible: true, overlapsStage: false });
  await page.screenshot({ path: path.join(ROOT, "build/ui-rail-hidden.png") });
  // Hidden from the start (the button is made after the rail is painted).
  await page.reload();
  await railPainted(page);
  assert.deepEqual(await account(), { inRail: false, visible: true, overlapsStage: false });
  await page.click("#account-button");
  await page.click(".account-menu .menu-item:has-text('Settings')");
  await page.waitForSelector(".settings-panel");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".settings-panel", { state: "detached" });
  await page.click("#rail-show");
  assert.deepEqual(await account(), { inRail: true, visible: true, overlapsStage: false });
  assert.equal(await page.$eval("#account-button", (b) => b.parentElement.matches(".rail-head")), true);
  assert.deepEqual(problems, []);
});
