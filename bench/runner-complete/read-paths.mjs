// Read paths of a streamed model answer in a plain Worker (no module): for
// each way the platform offers to read a fetched byte stream, how many reads
// the answer takes, their sizes, the time to the last byte, and whether a
// burst's last bytes reach the reader before the source's next pause ends.
//   node bench/runner-complete/read-paths.mjs
//   BENCH_BYTES (2097152)  answer size     BENCH_CHUNK (256)  characters per delta
//   BENCH_ROUNDS (5)       rounds per path (medians)
//   BENCH_PATHS            comma-separated subset of the paths below
//
// Paths:
//   byob          BYOB reader, read() into a 64 KiB view (at least one byte)
//   byob-4k       the same into a 4 KiB view
//   byob-late     the same, first read 200 ms after the answer's head, when
//                 the model has written everything: does one read take what
//                 is already buffered?
//   at-least-16k  BYOB readAtLeast(16384) into a 64 KiB view
//   default       default reader
//   iterate       for await over the body
//   identity      body.pipeTo(IdentityTransformStream), BYOB reads of its
//                 readable side (the pump runs in the platform, not in JS)
//   identity-hwm  the same with a 64 KiB high-water mark
//   fixed         the same through a FixedLengthStream of the answer's length
//   pipe-js       body.pipeTo(a JavaScript WritableStream)
//   tee-at-least  body.tee(): one branch read with readAtLeast(65536) to pull
//                 the source ahead, the other with BYOB reads
//   tee-digest    body.tee(): one branch piped into a crypto.DigestStream
//                 (a sink of the platform's own), the other with BYOB reads
//   transform     body.pipeThrough(new TransformStream()), default reader
//   whole         arrayBuffer(): one read of the finished answer (no
//                 streaming; the floor for the platform's own work)
// The burst check: 64 events of 250 bytes, a 1000 ms pause, one more event.
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { runnerOptions } from "../../runner/host/miniflare-options.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const BYTES = Number(process.env.BENCH_BYTES ?? 2 * 1024 * 1024);
const CHUNK = Number(process.env.BENCH_CHUNK ?? 256);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const PATHS = (process.env.BENCH_PATHS ?? "byob,byob-4k,byob-late,at-least-16k,default,iterate,identity,identity-hwm,fixed,pipe-js,tee-at-least,tee-digest,transform,whole").split(",");
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const BURST_EVENTS = 64;
const BURST_EVENT = `data: ${"y".repeat(242)}\n\n`; // 250 bytes
const PAUSE_MS = 1000;

const WORKER = `
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function byob(body, onBytes, atLeast = 0, size = 65536) {
  const reader = body.getReader({ mode: "byob" });
  let buffer = new ArrayBuffer(size);
  for (;;) {
    const view = new Uint8Array(buffer);
    const { value, done } = atLeast ? await reader.readAtLeast(atLeast, view) : await reader.read(view);
    if (value) { if (value.byteLength) onBytes(value.byteLength); buffer = value.buffer; }
    if (done) return;
  }
}
async function plain(body, onBytes) {
  const reader = body.getReader();
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    onBytes(value.byteLength);
  }
}
const PATHS = {
  "byob": (body, onBytes) => byob(body, onBytes),
  "byob-4k": (body, onBytes) => byob(body, onBytes, 0, 4096),
  "byob-late": async (body, onBytes) => { await sleep(200); return byob(body, onBytes); },
  "at-least-16k": (body, onBytes) => byob(body, onBytes, 16384),
  "default": plain,
  "iterate": async (body, onBytes) => { for await (const chunk of body) onBytes(chunk.byteLength); },
  "identity": (body, onBytes) => { const t = new IdentityTransformStream(); body.pipeTo(t.writable); return byob(t.readable, onBytes); },
  "identity-hwm": (body, onBytes) => { const t = new IdentityTransformStream({ highWaterMark: 65536 }); body.pipeTo(t.writable); return byob(t.readable, onBytes); },
  "fixed": (body, onBytes, length) => { const t = new FixedLengthStream(length); body.pipeTo(t.writable); return byob(t.readable, onBytes); },
  "pipe-js": (body, onBytes) => body.pipeTo(new WritableStream({ write(chunk) { onBytes(chunk.byteLength); } })),
  "transform": (body, onBytes) => plain(body.pipeThrough(new TransformStream()), onBytes),
  "tee-at-least": (body, onBytes) => {
    const [mine, pull] = body.tee();
    (async () => { const r = pull.getReader({ mode: "byob" }); let b = new ArrayBuffer(65536);
      for (;;) { const { value, done } = await r.readAtLeast(65536, new Uint8Array(b)); if (done) return; b = value.buffer; } })();
    return byob(mine, onBytes);
  },
  "tee-digest": (body, onBytes) => {
    const [mine, pull] = body.tee();
    pull.pipeTo(new crypto.DigestStream("SHA-1")).catch(() => {});
    return byob(mine, onBytes);
  },
  "whole": async (body, onBytes) => onBytes((await new Response(body).arrayBuffer()).byteLength),
};
export default {
  async fetch(request, env) {
    const { path, burstBytes, length, body } = await request.json();
    const res = await fetch(env.MODEL_URL + "/v1/chat/completions", {
      method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
    const t0 = Date.now();
    let reads = 0, bytes = 0, largest = 0, first = 0, burstAt = null;
    await PATHS[path](res.body, (n) => {
      if (!reads) first = n;
      reads++;
      bytes += n;
      largest = Math.max(largest, n);
      if (burstBytes && burstAt === null && bytes >= burstBytes) burstAt = Date.now() - t0;
    }, length);
    return Response.json({ reads, bytes, first, largest, burstAt, ms: Date.now() - t0 });
  },
};`;

async function startModel() {
  const child = spawn(process.execPath, [path.join(ROOT, "tests/fake-openai/cli.mjs"), "--stdin-exit"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  return { url: JSON.parse(line).url, stop: () => child.kill("SIGTERM") };
}

const queue = (model, script) => fetch(`${model.url}/__fake/queue`, { method: "POST", body: JSON.stringify(script) });
const request = { model: "m", messages: [{ role: "user", content: "hi" }], stream: true };

async function run(url, body) {
  const res = await fetch(url, { method: "POST", body: JSON.stringify(body) });
  if (res.status !== 200) throw new Error(`worker answered ${res.status}: ${await res.text()}`);
  return res.json();
}

const model = await startModel();
const mf = new Miniflare({
  modules: true,
  script: WORKER,
  bindings: { MODEL_URL: model.url },
  compatibilityDate: runnerOptions({ bundleDir: path.join(ROOT, "build/payload/runner") }).compatibilityDate,
  host: "127.0.0.1",
  port: 0,
});
try {
  const url = (await mf.ready).href;
  console.log(`answer ${(BYTES / 1048576).toFixed(1)} MiB in deltas of ${CHUNK} characters; ${ROUNDS} rounds per path; load ${(await import("node:os")).loadavg().map((x) => x.toFixed(1)).join(" ")}`);
  console.log("path          reads   bytes/read  largest  first  last byte   burst tail at (pause " + PAUSE_MS + " ms)");
  const answer = { kind: "text", text: "x".repeat(BYTES), chunkSize: CHUNK };
  await queue(model, answer);
  const length = (await run(url, { path: "whole", body: request })).bytes; // for FixedLengthStream
  for (const name of PATHS) {
    const rounds = [];
    for (let i = 0; i <= ROUNDS; i++) {
      await queue(model, answer);
      const out = await run(url, { path: name, length, body: request });
      if (i) rounds.push(out); // the first round warms up
    }
    const events = [...Array(BURST_EVENTS + 1)].map(() => BURST_EVENT);
    await queue(model, { kind: "stream", events, pauseAfter: BURST_EVENTS, pauseMs: PAUSE_MS });
    const burstBytes = BURST_EVENTS * BURST_EVENT.length;
    const burst = await run(url, { path: name, burstBytes, length: burstBytes + BURST_EVENT.length, body: request });
    const reads = median(rounds.map((r) => r.reads));
    const bytes = rounds[0].bytes;
    console.log(
      `${name.padEnd(13)} ${String(reads).padStart(6)} ${(bytes / reads).toFixed(0).padStart(10)} ${String(median(rounds.map((r) => r.largest))).padStart(8)} ` +
        `${String(median(rounds.map((r) => r.first))).padStart(6)} ${String(median(rounds.map((r) => r.ms))).padStart(7)} ms   ` +
        `${burst.burstAt} ms${burst.burstAt >= PAUSE_MS * 0.9 ? " (held back)" : ""}`,
    );
  }
} finally {
  await mf.dispose();
  model.stop();
}
