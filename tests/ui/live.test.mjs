// The live transcript's streamed bubble in chromium: an answer streamed in
// fragments (its settled blocks rendered once, only the rest again) shows
// exactly what the whole answer renders to, a reset starts over, and any
// number of fragments within one frame cost one render.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useRig } from "./harness.mjs";

const rig = useRig({
  modules: [
    ["live.ts", "__live"],
    ["markdown.ts", "__markdown"],
  ],
});

const ANSWERS = [
  "# Plan\n\nFirst **bold** part.\n\nSecond part\nwith two lines.\n",
  "```js\nconst a = 1;\n\n\nconst b = 2;\n```\n\nAfter the code.\n\n```\nopen fence\n\nnever closed",
  "- one\n- two\n\n- three after a blank\n\n1. first\n2) second\n\n> quoted\n> more\n\n---\n\ntext",
  "| a | b |\n|---|--:|\n| 1 | 2 |\n\n| c |\n|:-:|\n\nplain | pipe\n",
  "CRLF line\r\n\r\nnext block\r\rold-Mac block\r\n  \r\nindented blank above\r",
  "   ```py\n   x = 1\n\n   ```   \n\n```` \n\n````\n\nsnake_case and _word_\n\n",
];

// Streams `text` in fragments of `size`, letting a frame pass after every
// `perFrame` fragments; answers the bubble's body before and after the
// stream is finished, and what the whole text renders to.
async function stream(text, size, perFrame) {
  return rig.page.evaluate(
    async ({ text, size, perFrame }) => {
      const pane = document.createElement("div");
      document.body.replaceChildren(pane);
      const live = new window.__live.LiveTranscript(pane);
      // Queued after the bubble's own render, so it runs once that is done.
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      let n = 0;
      for (let at = 0; at < text.length; at += size) {
        const end = Math.min(text.length, at + size);
        live.renderEvent("assistant_delta", { text: text.slice(at, end) });
        if (++n % perFrame === 0) await frame();
      }
      // A backlog is worked off over several frames.
      for (let seen = -1; seen !== live.renders; ) {
        seen = live.renders;
        await frame();
      }
      // Settled blocks sit in chunks of their own; the blocks are the same.
      const html = () => {
        const copy = pane.querySelector(".bubble-body").cloneNode(true);
        for (const chunk of copy.querySelectorAll(".md-chunk")) chunk.replaceWith(...chunk.childNodes);
        return copy.innerHTML;
      };
      const streamed = html();
      live.renderEvent("assistant_stream_done", { text });
      const finished = html();
      const whole = document.createElement("div");
      whole.append(window.__markdown.renderMarkdown(text));
      return { streamed, finished, whole: whole.innerHTML, renders: live.renders };
    },
    { text, size, perFrame },
  );
}

test("an answer streamed in fragments shows what the whole answer renders to", async () => {
  for (const text of ANSWERS) {
    for (const [size, perFrame] of [[1, 2], [7, 1], [64, 1]]) {
      const { streamed, finished, whole } = await stream(text, size, perFrame);
      assert.equal(streamed, whole, `streamed ${JSON.stringify(text)} by ${size}`);
      assert.equal(finished, whole, `finished ${JSON.stringify(text)} by ${size}`);
    }
  }
});

test("a long answer arriving faster than frames shows what the whole answer renders to", async () => {
  const text = ANSWERS.join("\n\n").repeat(300);
  const { streamed, finished, whole, renders } = await stream(text, 8192, 1000);
  assert.ok(text.length > 100000);
  assert.equal(streamed, whole);
  assert.equal(finished, whole);
  // Worked off over several frames, not one.
  assert.ok(renders > 4, `${renders} renders`);
});

test("a hundred fragments within one frame render once", async () => {
  const text = "word ".repeat(100);
  const { renders, streamed, whole } = await stream(text, 5, 1000);
  // One render for the frame, one for the finished answer.
  assert.equal(renders, 2);
  assert.equal(streamed, whole);
});

test("a reset mid-stream starts the bubble over", async () => {
  const body = await rig.page.evaluate(async () => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const live = new window.__live.LiveTranscript(pane);
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    live.renderEvent("assistant_delta", { text: "first try\n\n```\nhalf" });
    await frame();
    live.renderEvent("assistant_stream_reset", {});
    live.renderEvent("assistant_delta", { text: "second" });
    await frame();
    return { html: pane.querySelector(".bubble-body").innerHTML, bubbles: pane.querySelectorAll(".bubble").length };
  });
  assert.deepEqual(body, { html: "<p>second</p>", bubbles: 1 });
});
