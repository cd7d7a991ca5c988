// The workspace's chrome in a real browser: the palette's Settings items
// open the Settings panel on their tab, the composer's run target
// highlights only the chosen side in a dark and a light theme, and the
// Account button sits in the rail's head, clear of the stage, with its menu
// inside the window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useRig } from "./harness.mjs";
import { railPainted } from "./sidebar-harness.mjs";

const rig = useRig();

async function workspace(viewport) {
  const opened = await openPage(rig.browser, rig.server.url, viewport ? { viewport } : {});
  await railPainted(opened.page);
  return opened;
}

const activeTab = (p) => p.$eval(".settings-panel .settings-tab.active", (el) => el.dataset.tab);

test("the palette's Settings items open Settings on their tab", async () => {
  const { page: p, problems } = await workspace();
  for (const [query, tab] of [
    ["Settings: Cloud sessions", "cloud"],
    ["Settings: Models", "models"],
  ]) {
    await p.keyboard.press("Control+k");
    await p.waitForSelector(".palette-input:focus");
    await p.keyboard.type(query);
    await p.waitForSelector(".palette-item[aria-selected='true']");
    await p.keyboard.press("Enter");
    await p.waitForSelector(".settings-panel");
    assert.equal(await activeTab(p), tab, query);
    await p.keyboard.press("Escape");
    await p.waitForSelector(".settings-panel", { state: "detached" });
  }
  assert.deepEqual(problems, []);
});

test("only the chosen run target is highlighted, in a dark and a light theme", async () => {
  const { page: p } = await workspace();
  const looks = () =>
    p.$$eval(".composer-bar .seg", (segs) =>
      segs.map((s) => {
        const style = getComputedStyle(s);
        return { id: s.id, pressed: s.getAttribute("aria-pressed") === "true", look: `${style.backgroundColor} ${style.boxShadow}` };
      }),
    );
  // "system" in a light system: the light palette.
  for (const [theme, scheme] of [
    ["orng", "dark"],
    ["system", "light"],
  ]) {
    await p.emulateMedia({ colorScheme: scheme });
    await p.evaluate((name) => localStorage.setItem("tavrine_theme", name), theme);
    await p.reload();
    await railPainted(p);
    assert.equal(await p.evaluate(() => document.documentElement.dataset.scheme), scheme);
    for (const target of ["#target-local", "#target-cloud"]) {
      await p.click(target);
      const segs = await looks();
      assert.deepEqual(
        segs.map((s) => [s.id, s.pressed]),
        [
          ["target-local", target === "#target-local"],
          ["target-cloud", target === "#target-cloud"],
        ],
      );
      const [pressed, other] = [segs.find((s) => s.pressed), segs.find((s) => !s.pressed)];
      assert.notEqual(pressed.look, other.look, `${theme} ${target}`);
      const accent = await p.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--accent").trim());
      const plain = await p.$eval(`#${other.id}`, (el, a) => {
        const probe = document.createElement("div");
        probe.style.color = a;
        document.body.append(probe);
        const rgb = getComputedStyle(probe).color;
        probe.remove();
        return getComputedStyle(el).backgroundColor !== rgb;
      }, accent);
      assert.ok(plain, `${theme}: the unchosen side is painted in the accent`);
    }
  }
});

test("the Account button never covers the stage and its menu stays in the window", async () => {
  for (const width of [720, 1280]) {
    const { page: p } = await workspace({ width, height: 700 });
    const placed = await p.evaluate(() => {
      const button = document.getElementById("account-button");
      const b = button.getBoundingClientRect();
      const s = document.querySelector(".stage").getBoundingClientRect();
      return { inHead: !!button.closest(".rail-head"), overlapsStage: b.right > s.left && b.left < s.right && b.bottom > s.top && b.top < s.bottom };
    });
    assert.deepEqual(placed, { inHead: true, overlapsStage: false }, `width ${width}`);
    await p.click("#account-button");
    const menu = await p.$eval(".account-menu", (m) => {
      const r = m.getBoundingClientRect();
      return r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    });
    assert.equal(menu, true, `width ${width}`);
    await p.close();
  }
});
