// What streaming a long answer costs the page: a 2 MiB Markdown answer
// arrives as small fragments (each in a task of its own, as the bridge's
// events do) into the real live transcript in chromium. Prints the main
// thread's time per KiB (Chrome's own task accounting, over the whole
// stream and the final render) and the frames (the gaps between two
// animation frames): the longest, and how many went over 50 ms, while the
// text streamed and from its end until the bubble showed all of it. With
// "cpu", Chrome's tracing also gives the main thread's tasks by their own
// CPU time, which other processes on a busy machine do not stretch (the
// tracing itself costs the page some time).
//   node tests/ui/stream-cost.bench.mjs [MiB=2] [fragment bytes=64] [cpu]
import { startPageServer, launchBrowser, openPage, addModule } from "./harness.mjs";

const mib = Number(process.argv[2] ?? 2);
const fragment = Number(process.argv[3] ?? 64);
const cpu = process.argv[4] === "cpu";

const server = await startPageServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.url, { bypassCSP: true });
  await addModule(page, "live.ts", "__live");
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));

  const events = [];
  let traced;
  if (cpu) {
    cdp.on("Tracing.dataCollected", (data) => events.push(...data.value));
    traced = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
    await cdp.send("Tracing.start", { categories: "toplevel,devtools.timeline", transferMode: "ReportEvents" });
  }
  const before = await metrics();
  const result = await page.evaluate(
    async ({ bytes, fragment }) => {
      const unit =
        "## Step\nSome **bold** and `code` with a [link](https://e.com) and snake_case.\n- item one\n- item two\n\n```js\nconst x = 1;\n```\n| a | b |\n|---|---|\n| 1 | 2 |\n\n";
      const text = unit.repeat(Math.ceil(bytes / unit.length)).slice(0, bytes);
      const pane = document.getElementById("transcript");
      pane.replaceChildren();
      pane.hidden = false;
      const live = new window.__live.LiveTranscript(pane);
      const frames = [];
      let streaming = true;
      // When each frame's callbacks ran: a frame's own timestamp is when it
      // was due, which hides a long task that delayed it.
      const onFrame = () => {
        frames.push(performance.now());
        if (streaming) requestAnimationFrame(onFrame);
      };
      requestAnimationFrame(onFrame);
      const channel = new MessageChannel();
      const nextTask = () => new Promise((resolve) => {
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
      const started = performance.now();
      for (let at = 0; at < text.length; at += fragment) {
        const end = Math.min(text.length, at + fragment);
        live.renderEvent("assistant_delta", { text: text.slice(at, end) });
        await nextTask();
      }
      const streamed = frames.length;
      const finalStart = performance.now();
      live.renderEvent("assistant_stream_done", { text });
      pane.getBoundingClientRect();
      const finalTask = performance.now() - finalStart;
      // The rest of the final text shows over the next frames; the frame
      // after the last of them ends the count.
      await live.rendered();
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const final = performance.now() - finalStart;
      streaming = false;
      const elapsed = performance.now() - started;
      const gaps = (from, to) => {
        let longest = 0;
        let over = 0;
        for (let i = Math.max(1, from); i < to; i++) {
          const gap = frames[i] - frames[i - 1];
          longest = Math.max(longest, gap);
          if (gap > 50) over++;
        }
        return { longest, over };
      };
      return {
        elapsed,
        all: gaps(1, frames.length),
        streaming: gaps(1, streamed),
        ending: gaps(streamed, frames.length),
        finalTask,
        final,
        frames: frames.length,
        renders: live.renders,
        deltas: Math.ceil(text.length / fragment),
      };
    },
    { bytes: Math.round(mib * 1024 * 1024), fragment },
  );
  const after = await metrics();
  if (cpu) {
    await cdp.send("Tracing.end");
    await traced;
  }
  const main = (after.TaskDuration - before.TaskDuration) * 1000;
  const kib = mib * 1024;
  console.log(
    `${mib} MiB in ${result.deltas} fragments of ${fragment} B: ${result.renders} renders over ${result.frames} frames, ` +
      `${(result.elapsed / 1000).toFixed(1)} s wall`,
  );
  console.log(
    `main thread ${(main / 1000).toFixed(1)} s (${(main / kib).toFixed(2)} ms per KiB; script ${((after.ScriptDuration - before.ScriptDuration) * 1000 / kib).toFixed(2)}, ` +
      `layout ${((after.LayoutDuration - before.LayoutDuration) * 1000 / kib).toFixed(2)}, style ${((after.RecalcStyleDuration - before.RecalcStyleDuration) * 1000 / kib).toFixed(2)} ms per KiB); ` +
      `longest frame ${result.all.longest.toFixed(0)} ms, ${result.all.over} over 50 ms (target: none over 50 ms)`,
  );
  console.log(
    `while streaming: longest frame ${result.streaming.longest.toFixed(0)} ms, ${result.streaming.over} over 50 ms; ` +
      `after the end: longest frame ${result.ending.longest.toFixed(0)} ms, ${result.ending.over} over 50 ms, ` +
      `the end's own task ${result.finalTask.toFixed(0)} ms, all of the text shown ${result.final.toFixed(0)} ms after the end`,
  );
  if (cpu) {
    // The page's main thread is the one that ran the animation frames.
    const main = events.find((e) => e.name === "FireAnimationFrame")?.tid;
    const tasks = events
      .filter((e) => e.tid === main && e.ph === "X" && e.name === "ThreadControllerImpl::RunTask")
      .map((e) => (e.tdur ?? 0) / 1000)
      .sort((a, b) => b - a);
    console.log(
      `main thread tasks by CPU time: ${tasks.length} tasks, longest ${tasks.slice(0, 3).map((d) => d.toFixed(0)).join(", ")} ms; ` +
        `${tasks.filter((d) => d > 50).length} over 50 ms, ${tasks.filter((d) => d > 16).length} over 16 ms`,
    );
  }
} finally {
  await browser.close();
  await server.stop();
}
