// The live transcript's streamed bubble in chromium: an answer streamed in
// fragments (its settled blocks rendered once, only the rest again) shows
// exactly what the whole answer renders to, a reset starts over, any
// number of fragments within one frame cost one render, and a backlog (the
// end of a long answer, a long draft shown again) is shown over several
// frames without rendering again what was shown.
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

// Streams `first` and lets the bubble catch up, then gives `rest` at once
// and ends the stream with `final`; answers the body right after the end
// and once it shows all, whether the chunks shown before the end are still
// the same nodes, and what `final` renders to in one go.
async function finish(first, rest, final) {
  return rig.page.evaluate(
    async ({ first, rest, final }) => {
      const pane = document.createElement("div");
      document.body.replaceChildren(pane);
      const live = new window.__live.LiveTranscript(pane);
      const body = () => pane.querySelector(".bubble-body");
      const html = () => {
        const copy = body().cloneNode(true);
        for (const chunk of copy.querySelectorAll(".md-chunk")) chunk.replaceWith(...chunk.childNodes);
        return copy.innerHTML;
      };
      live.renderEvent("assistant_delta", { text: first });
      await live.rendered();
      const before = [...body().querySelectorAll(".md-chunk")];
      if (rest) live.renderEvent("assistant_delta", { text: rest });
      const renders = live.renders;
      live.renderEvent("assistant_stream_done", { text: final });
      const atEnd = { html: html(), streaming: pane.querySelector(".bubble.streaming") !== null, renders: live.renders - renders };
      await live.rendered();
      const whole = document.createElement("div");
      whole.append(window.__markdown.renderMarkdown(final));
      return {
        atEnd,
        shown: html(),
        whole: whole.innerHTML,
        chunks: before.length,
        kept: before.every((chunk) => chunk.parentNode === body()),
        renders: live.renders - renders,
      };
    },
    { first, rest, final },
  );
}

test("the end of a long answer shows the rest over several frames and keeps what was shown", async () => {
  const first = ANSWERS.join("\n\n");
  const rest = `\n\n${ANSWERS.join("\n\n").repeat(1000)}`;
  const result = await finish(first, rest, first + rest);
  assert.ok(result.chunks > 0);
  // The end's own render does a frame's share, not the whole megabyte.
  assert.equal(result.atEnd.renders, 1);
  assert.notEqual(result.atEnd.html, result.whole);
  assert.equal(result.atEnd.streaming, false);
  assert.ok(result.renders > 2, `${result.renders} renders`);
  assert.equal(result.shown, result.whole);
  assert.ok(result.kept);
});

test("a final text keeps the shown blocks it begins with and replaces the rest", async () => {
  const streamed = "# A\n\nfirst block\n\n```js\nconst a = 1;\n\n```\n\n| a | b |\n|---|---|\n| 1 |";
  const cases = [
    { final: streamed, kept: true },
    { final: `${streamed} 2 |\n\nafter the table\n`, kept: true },
    { final: "# A\n\nfirst block\n\n```js\nconst a = 2;\n```\n\nother\n", kept: false },
    { final: "a different answer", kept: false },
  ];
  for (const { final, kept } of cases) {
    const result = await finish(streamed, "", final);
    assert.equal(result.atEnd.html, result.whole, final);
    assert.equal(result.shown, result.whole, final);
    assert.equal(result.kept, kept, final);
  }
});

test("a chat shown again with a long draft shows it over several frames, then streams on", async () => {
  const result = await rig.page.evaluate(async () => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const live = new window.__live.LiveTranscript(pane);
    const draft = "## Step\n\nSome **bold**.\n\n```js\nconst x = 1;\n```\n\n".repeat(10000);
    live.restoreStream(draft, performance.now());
    const atOnce = pane.querySelectorAll(".code-block").length;
    await live.rendered();
    const all = pane.querySelectorAll(".code-block").length;
    live.renderEvent("assistant_delta", { text: "last words" });
    await live.rendered();
    return { atOnce, all, last: pane.querySelector(".bubble-body").lastElementChild.outerHTML };
  });
  assert.ok(result.atOnce > 0 && result.atOnce < 10000, `${result.atOnce} blocks at once`);
  assert.equal(result.all, 10000);
  assert.equal(result.last, "<p>last words</p>");
});

// Streams a long answer into the page's own scrolling, some hundred KiB a
// frame; with `scrollUp`, the reader scrolls up a screen a few frames in.
// Answers how far the view ends from the bottom once the answer shows all
// of it and its size stays put.
async function streamAtBottom(scrollUp) {
  return rig.page.evaluate(async (scrollUp) => {
    const pane = document.createElement("div");
    pane.className = "transcript";
    pane.style.width = "760px";
    document.body.replaceChildren(pane);
    const scroller = document.scrollingElement;
    scroller.scrollTop = 0;
    const live = new window.__live.LiveTranscript(pane);
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const unit =
      "## Step\n\nSome **bold** words and a longer sentence that wraps over more than one line of the bubble when it is narrow enough.\n\n" +
      "```js\nconst x = 1;\nconst y = 2;\n```\n\n- one\n- two\n\n";
    const text = unit.repeat(3000);
    let left = null;
    for (let at = 0, n = 0; at < text.length; at += 16384, n++) {
      live.renderEvent("assistant_delta", { text: text.slice(at, at + 16384) });
      await frame();
      if (scrollUp && n === 4) {
        scroller.scrollTop -= scroller.clientHeight;
        await frame();
        left = scroller.scrollTop;
      }
    }
    live.renderEvent("assistant_stream_done", { text });
    await live.rendered();
    for (let seen = -1, frames = 0; seen !== scroller.scrollHeight && frames < 100; frames++) {
      seen = scroller.scrollHeight;
      await frame();
      await frame();
    }
    return {
      length: text.length,
      gap: scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight,
      top: scroller.scrollTop,
      left,
    };
  }, scrollUp);
}

test("a long answer streamed at the bottom ends at the bottom", async () => {
  const { length, gap } = await streamAtBottom(false);
  assert.ok(length > 400000);
  assert.ok(Math.abs(gap) <= 2, `${gap} px from the bottom`);
});

test("a reader who scrolled up during a long answer is not pulled down", async () => {
  const { gap, top, left } = await streamAtBottom(true);
  assert.ok(left > 0);
  assert.ok(gap > 10000, `${gap} px from the bottom`);
  assert.ok(Math.abs(top - left) < 200, `left at ${left}, now at ${top}`);
});

test("copying an answer copies all of its text, shown or not", async () => {
  const copied = await rig.page.evaluate(async () => {
    const pane = document.createElement("div");
    document.body.replaceChildren(pane);
    const copies = [];
    Object.defineProperty(navigator.clipboard, "writeText", { value: async (text) => void copies.push(text), configurable: true });
    const live = new window.__live.LiveTranscript(pane);
    const text = "## Part\n\nSome *text* to copy.\n\n```\ncode\n```\n\n".repeat(20000);
    const half = text.slice(0, text.length / 2);
    const copy = async () => {
      pane.querySelector('.bubble-foot button[title="Copy assistant output"]').click();
      await new Promise((r) => setTimeout(r));
    };
    live.renderEvent("assistant_delta", { text: half });
    await copy();
    live.renderEvent("assistant_delta", { text: text.slice(half.length) });
    live.renderEvent("assistant_stream_done", { text });
    const shownAtCopy = pane.querySelector(".bubble-body").textContent.length;
    await copy();
    await live.rendered();
    return { copies, half, text, shownAtCopy };
  });
  assert.ok(copied.shownAtCopy < copied.text.length / 2, `${copied.shownAtCopy} shown`);
  assert.deepEqual(copied.copies, [copied.half, copied.text]);
});
