// The run's cards and rows in chromium, driven through the live transcript
// as the composer drives it: the unlock card for each billing case, the
// transfer row's captions, the speed read-out's setting, and feedback
// thumbs kept only on the latest answer with their failure shown on the
// button.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRig } from "./harness.mjs";

const rig = useRig({
  modules: [
    ["live.ts", "__live"],
    ["dom.ts", "__dom"],
  ],
});

const DEFAULT = "@cf/zai-org/glm-4.7-flash";

test("the unlock card offers what each billing case needs, and Try again retries", async () => {
  const cases = [
    {
      options: { reason: "gateway-auth", text: "401 provider key rejected", model: "openai/gpt-5", modelName: "GPT-5" },
      expected: {
        title: "This model needs AI Gateway setup",
        actions: ["Add credits (Unified Billing)", "Try again"],
        more: ["Add your own API keys"],
        details: "401 provider key rejected",
      },
    },
    {
      options: { reason: "workers-ai-quota", text: "", model: "@cf/meta/llama-big", modelName: "Llama Big" },
      expected: {
        title: "Couldn't run Llama Big",
        actions: ["Retry with GLM 4.7 Flash", "Try again"],
        more: ["Choose AI Gateway model", "View Workers AI usage"],
        details: null,
      },
    },
    {
      options: { reason: "workers-ai-quota", text: "quota", model: DEFAULT, modelName: "GLM 4.7 Flash" },
      expected: { title: "Couldn't run GLM 4.7 Flash", actions: ["Try again"], more: ["Choose AI Gateway model", "View Workers AI usage"], details: "quota" },
    },
  ];
  for (const { options, expected } of cases) {
    const shown = await rig.page.evaluate(
      ({ options, DEFAULT }) => {
        const pane = document.createElement("div");
        document.body.replaceChildren(pane);
        const live = new window.__live.LiveTranscript(pane);
        const retried = [];
        const card = live.renderUnlockCard({ ...options, defaultModel: DEFAULT, defaultModelName: "GLM 4.7 Flash" }, { retry: (model) => (retried.push(model ?? null), true) });
        const texts = (selector) => [...card.querySelectorAll(selector)].map((e) => e.textContent);
        const out = {
          title: card.querySelector("h3").textContent,
          actions: texts(".card-actions > *"),
          primary: texts(".card-actions > .primary"),
          more: texts(".card-more a"),
          details: card.querySelector(".card-details pre")?.textContent ?? null,
          body: card.querySelector(".card-body").textContent,
          learn: card.querySelector(".card-learn").href,
        };
        [...card.querySelectorAll("button")].find((b) => b.textContent === "Try again").click();
        out.retried = retried;
        out.removed = !card.isConnected;
        return out;
      },
      { options, DEFAULT },
    );
    const label = options.reason + " " + options.model;
    assert.equal(shown.title, expected.title, label);
    assert.deepEqual(shown.actions, expected.actions, label);
    assert.deepEqual(shown.more, expected.more, label);
    assert.equal(shown.details, expected.details, label);
    assert.equal(shown.primary.length, 1, label);
    assert.deepEqual(shown.retried, [null], label);
    assert.equal(shown.removed, true, label);
    if (options.reason === "workers-ai-quota")
      assert.equal(
        shown.body,
        `${options.modelName} runs on Workers AI. Cloudflare rejected the request before it finished — try a Free-tier default model, shorten the prompt, or check Workers AI usage.`,
      );
  }
  const detected = await rig.page.evaluate(() =>
    ["Unauthorized", "HTTP 402 from provider", "billing limit", "not enough credit", "Out of quota", "model timed out", "4021 tokens", "rebilling"].map((t) =>
      window.__live.looksLikeGatewayAuthFailure(t),
    ),
  );
  assert.deepEqual(detected, [true, true, true, true, true, false, false, false]);
});

test("a transfer row reads its direction, fraction and caption", async () => {
  const cases = [
    [{ direction: "local-to-cloud", progress: 0.25 }, "Local 25% Tavrine Syncing to Tavrine"],
    [{ direction: "local-to-cloud", progress: 40, text: "Uploading 2/5 files to Tavrine" }, "Local 40% Tavrine Uploading 2/5 files to Tavrine"],
    [{ direction: "cloud-to-local", completed: 3, total: 4 }, "Tavrine 75% Local Syncing from Tavrine"],
    [{ direction: "cloud-to-local", progress: 1 }, "Tavrine 100% Local Synced to Local"],
    [{ progress: 3000 }, "Local 100% Tavrine Synced to Tavrine"],
    [{ direction: "cloud-to-local", completed: 1, total: 0 }, "Tavrine 0% Local Syncing from Tavrine"],
  ];
  const shown = await rig.page.evaluate((cases) => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const live = new window.__live.LiveTranscript(pane);
    return cases.map(([payload]) => {
      live.renderTransferProgress(payload);
      const row = pane.querySelector(".transfer");
      return [[...row.querySelectorAll("span, .transfer-caption")].map((e) => e.textContent).join(" "), pane.querySelectorAll(".transfer").length];
    });
  }, cases);
  assert.deepEqual(
    shown,
    cases.map(([, text]) => [text, 1]),
  );
});

test("the speed read-out follows its setting, and only the latest answer keeps its feedback thumbs", async () => {
  const shown = await rig.page.evaluate(async () => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const live = new window.__live.LiveTranscript(pane);
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const visible = () => getComputedStyle(pane.querySelector(".stream-rate")).display !== "none";
    localStorage.removeItem("tavrine_show_stream_rate");
    window.__live.applyStreamRateSetting();
    live.renderEvent("assistant_delta", { text: "a fairly long first fragment of an answer" });
    await frame();
    const hidden = visible();
    localStorage.setItem("tavrine_show_stream_rate", "1");
    window.__live.applyStreamRateSetting();
    const rate = pane.querySelector(".stream-rate").textContent;
    const shownNow = visible();
    const sent = [];
    live.feedback = async (value, ids) => {
      sent.push([value, ids.aiGatewayLogId]);
      if (ids.aiGatewayLogId === "log-2") throw new Error("Feedback failed (500)");
    };
    live.renderEvent("assistant_stream_done", { text: "first answer", aiGatewayLogId: "log-1" });
    live.renderEvent("assistant", { text: "second answer", aiGatewayLogId: "log-2" });
    const thumbs = [...pane.querySelectorAll(".bubble")].map((b) => b.querySelectorAll(".feedback button").length);
    const down = pane.querySelector(".feedback button[title='Mark this response unhelpful']");
    down.click();
    await frame();
    localStorage.removeItem("tavrine_show_stream_rate");
    window.__live.applyStreamRateSetting();
    return { hidden, rate, shownNow, thumbs, sent, title: down.title, disabled: down.disabled, hiddenAgain: visible() };
  });
  assert.equal(shown.hidden, false);
  assert.match(shown.rate, /^≈\d+ tok\/s$/);
  assert.equal(shown.shownNow, true);
  assert.deepEqual(shown.thumbs, [0, 2]);
  assert.deepEqual(shown.sent, [[-1, "log-2"]]);
  assert.equal(shown.title, "Feedback failed: Feedback failed (500) — click to retry");
  assert.equal(shown.disabled, false);
  assert.equal(shown.hiddenAgain, false);
});

test("a decision takes its card's place at once, whenever its answer comes", async () => {
  // The core goes on as soon as it has the decision: the run's next events,
  // even its end, may reach the page before the answer does.
  const NEXT_CARD = ["approval", { id: "c2", name: "write_file", arguments: { path: "b.txt" }, local: true }];
  const ANSWER = ["assistant", { text: "Done." }];
  const cases = [
    { name: "answered at once", click: "Approve", answer: "ok", waiting: true, first: [] },
    { name: "answered after the next card", click: "Approve", answer: "ok", waiting: false, first: [NEXT_CARD] },
    { name: "answered after the run ended", click: "Deny", answer: "ok", waiting: false, first: [ANSWER, ["end"]] },
    { name: "refused while the run waits", click: "Deny", answer: "refused", waiting: true, first: [] },
    { name: "refused after the run ended", click: "Approve", answer: "refused", waiting: false, first: [["end"]] },
  ];
  const expected = {
    "answered at once": { rows: ["tool-line: ✓ Approvedwrite_file", "thinking: Thinking"], decided: 1 },
    "answered after the next card": { rows: ["tool-line: ✓ Approvedwrite_file", "run-card card-approval: b.txt"], decided: 1 },
    "answered after the run ended": { rows: ["tool-line: ✗ Deniedwrite_file", "bubble assistant: Done."], decided: 1 },
    "refused while the run waits": { rows: ["run-card card-approval: a.txt Could not submit the decision: no longer pending"], decided: 0 },
    "refused after the run ended": { rows: [], decided: 0 },
  };
  const shown = await rig.page.evaluate(async (cases) => {
    const out = {};
    for (const { name, click, answer, waiting, first } of cases) {
      const pane = document.createElement("div");
      document.body.replaceChildren(pane);
      const live = new window.__live.LiveTranscript(pane);
      let settle;
      let decided = 0;
      const handlers = {
        decide: () => new Promise((resolve, reject) => (settle = () => (answer === "ok" ? resolve() : reject(new Error("no longer pending"))))),
        decided: () => decided++,
        waiting: () => waiting,
      };
      const idle = { decide: async () => {}, decided: () => {}, waiting: () => true };
      live.renderEvent("approval", { id: "c1", name: "write_file", arguments: { path: "a.txt" }, local: true }, handlers);
      [...pane.querySelectorAll("button")].find((b) => b.textContent === click).click();
      for (const [kind, payload] of first) {
        if (kind !== "end") live.renderEvent(kind, payload, idle);
        else {
          // What the composer does at a run's end.
          live.finishStream();
          live.hideThinking();
          for (const card of pane.querySelectorAll(".card-approval")) card.remove();
        }
      }
      settle();
      await new Promise((r) => setTimeout(r, 0));
      out[name] = {
        rows: [...pane.children].map((el) => {
          if (el.matches(".bubble")) return `${el.className}: ${el.querySelector(".bubble-body").textContent}`;
          if (el.matches(".card-approval")) {
            const { path } = JSON.parse(el.querySelector(".card-args").textContent);
            const buttons = [...el.querySelectorAll("button")].every((b) => !b.disabled);
            const body = el.querySelector(".card-body").textContent;
            return `${el.className}: ${path}${body.startsWith("Could not") ? ` ${body}` : ""}${buttons ? "" : " (buttons disabled)"}`;
          }
          if (el.matches(".thinking")) return `thinking: ${live.thinkingLabel()}`;
          return `${el.className}: ${el.textContent}`;
        }),
        decided,
      };
    }
    return out;
  }, cases);
  assert.deepEqual(shown, expected);
});
