// Completion relay benchmark: a streamed answer relayed through the runner's
// /api/complete (fake model -> local AI binding -> C++ provider -> NDJSON to
// the client) against the same stream read straight from the fake model
// server, in one run, interleaved round by round.
//   node bench/runner-complete/bench.mjs   (after make build)
// Prints time-to-first-byte and time-to-last-byte of both, their ratios
// (targets: last byte at most 1.3x, first byte at most 1.5x), and the
// runner process's memory after a 2 MiB and an 8 MiB answer. A third row,
// "platform", times a plain Worker (no module) that only reads the model's
// stream the way the bridge does and writes the bytes on unchanged: what
// the platform's reads and writes alone cost on this machine.
//   BENCH_BYTES (2097152)  answer size    BENCH_CHUNK (256)  characters per delta
//   BENCH_ROUNDS (7)       measured rounds after one warm-up round
//   BENCH_PROFILE=1        also prints where the runner's isolate spends its
//                          time during relayed answers (V8 CPU profile)
//   BENCH_PROFILE_OUT=FILE also writes that profile (.cpuprofile JSON)
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { Miniflare } from "miniflare";
import { ROOT, median, mib, printSelfTimes, profileIsolate, startRunner, workerdMemory, workerdPids } from "../runner-kit.mjs";

const BYTES = Number(process.env.BENCH_BYTES ?? 2 * 1024 * 1024);
const CHUNK = Number(process.env.BENCH_CHUNK ?? 256);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7);
const PASSWORD = "bench";

// The fake model in a process of its own, so that serving it does not share
// the event loop of the client being timed.
async function startModel() {
  const child = spawn(process.execPath, [path.join(ROOT, "tests/fake-openai/cli.mjs"), "--stdin-exit"], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise((resolve) => readline.createInterface({ input: child.stdout }).once("line", resolve));
  return { url: JSON.parse(line).url, stop: () => child.kill("SIGTERM") };
}

async function queue(model, bytes) {
  const script = { kind: "text", text: "x".repeat(bytes), chunkSize: CHUNK };
  await fetch(`${model.url}/__fake/queue`, { method: "POST", body: JSON.stringify(script) });
}

// Reads a response whole; times to its first and last body byte.
async function timed(t0, res) {
  let first = 0;
  let size = 0;
  for await (const chunk of res.body) {
    if (!first) first = performance.now() - t0;
    size += chunk.length;
  }
  return { ttfb: first, ttlb: performance.now() - t0, size, status: res.status };
}

async function direct(model, bytes) {
  await queue(model, bytes);
  const t0 = performance.now();
  const res = await fetch(`${model.url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ model: "m", messages: [{ role: "user", content: "hi" }], stream: true }),
  });
  return timed(t0, res);
}

async function relayed(runnerUrl, model, bytes) {
  await queue(model, bytes);
  const t0 = performance.now();
  const res = await fetch(`${runnerUrl}/api/complete`, {
    method: "POST",
    headers: { authorization: `Bearer ${PASSWORD}`, "content-type": "application/json" },
    body: JSON.stringify({ messages: [{ role: "user", content: "hi" }], stream: true }),
  });
  const out = await timed(t0, res);
  if (out.status !== 200) throw new Error(`relay answered ${out.status}`);
  return out;
}

const INSPECTOR_PORT = Number(process.env.INSPECTOR_PORT ?? 9341);

// The platform's share: a Worker that reads the model's stream as the bridge
// does (BYOB reads of at least one byte ahead of the consumer into a 64 KiB
// batch; a batch under 16 KiB waits one timer turn for more) and writes each
// batch on as it is, with no module in between.
const PLATFORM_WORKER = `
export default {
  async fetch(request, env) {
    const res = await fetch(env.MODEL_URL + "/v1/chat/completions", {
      method: "POST", headers: { "content-type": "application/json" }, body: await request.text() });
    const { readable, writable } = new IdentityTransformStream();
    const writer = writable.getWriter();
    const reader = res.body.getReader({ mode: "byob" });
    const batch = new Uint8Array(65536);
    let filled = 0, done = false, reading = false, wake = null, spare = new ArrayBuffer(65536);
    const readAhead = async () => {
      reading = true;
      while (!done && filled < batch.length) {
        const got = await reader.read(new Uint8Array(spare, 0, batch.length - filled));
        if (got.value) { batch.set(got.value, filled); filled += got.value.byteLength; spare = got.value.buffer; }
        if (got.done) done = true;
        wake?.();
      }
      reading = false;
      wake?.();
    };
    (async () => {
      for (;;) {
        if (!reading && !done) readAhead();
        while (!filled && !done) await new Promise((resolve) => (wake = resolve));
        wake = null;
        if (filled && filled < 16384 && reading) await new Promise((resolve) => setTimeout(resolve, 0));
        if (!filled) break;
        const out = batch.slice(0, filled);
        filled = 0;
        if (!reading && !done) readAhead();
        await writer.write(out);
      }
      await writer.close();
    })();
    return new Response(readable, { headers: { "content-type": "text/event-stream" } });
  },
};`;

async function platform(platformUrl, model, bytes) {
  await queue(model, bytes);
  const t0 = performance.now();
  const res = await fetch(platformUrl, {
    method: "POST",
    body: JSON.stringify({ model: "m", messages: [{ role: "user", content: "hi" }], stream: true }),
  });
  return timed(t0, res);
}

const model = await startModel();
const limit = String(Math.max(8 * BYTES, 16777216));
const { mf, url: runnerUrl, options } = await startRunner({
  bundleDir: path.join(ROOT, "build/payload/runner"),
  vars: {
    TAVRINE_PASSWORD: PASSWORD,
    TAVRINE_MAX_MODEL_CONTENT_BYTES: limit,
    TAVRINE_MAX_PROVIDER_RESPONSE_BYTES: limit,
    TAVRINE_MAX_PROVIDER_STREAM_BYTES: String(8 * Number(limit)),
    TAVRINE_MAX_DAILY_MODEL_REQUESTS: "100000",
  },
  model,
  inspectorPort: process.env.BENCH_PROFILE ? INSPECTOR_PORT : 0,
});
const runnerPids = workerdPids();
const plain = new Miniflare({
  modules: true,
  script: PLATFORM_WORKER,
  bindings: { MODEL_URL: model.url },
  compatibilityDate: options.compatibilityDate,
  host: "127.0.0.1",
  port: 0,
});
try {
  const platformUrl = (await plain.ready).href;
  await direct(model, BYTES);
  await platform(platformUrl, model, BYTES);
  const warm = await relayed(runnerUrl, model, BYTES);
  const d = [];
  const p = [];
  const r = [];
  for (let i = 0; i < ROUNDS; i++) {
    d.push(await direct(model, BYTES));
    p.push(await platform(platformUrl, model, BYTES));
    r.push(await relayed(runnerUrl, model, BYTES));
  }
  const dFirst = median(d.map((x) => x.ttfb));
  const dLast = median(d.map((x) => x.ttlb));
  const rFirst = median(r.map((x) => x.ttfb));
  const rLast = median(r.map((x) => x.ttlb));
  const pFirst = median(p.map((x) => x.ttfb));
  const pLast = median(p.map((x) => x.ttlb));
  const load = os.loadavg().map((x) => x.toFixed(1)).join(" ");
  console.log(`answer ${mib(BYTES)} MiB in ${Math.ceil(BYTES / CHUNK)} deltas of ${CHUNK} characters; ${ROUNDS} rounds; load average ${load}`);
  console.log(`direct : first byte ${dFirst.toFixed(1)} ms, last byte ${dLast.toFixed(1)} ms (${mib(d[0].size)} MiB of events)`);
  console.log(`platform: first byte ${pFirst.toFixed(1)} ms, last byte ${pLast.toFixed(1)} ms (${(pLast / dLast).toFixed(2)}x direct: a plain Worker's reads and writes of the same events)`);
  console.log(`relayed: first byte ${rFirst.toFixed(1)} ms, last byte ${rLast.toFixed(1)} ms (${mib(warm.size)} MiB of lines)`);
  // The model server takes a while to start answering (it builds every
  // event first); the span from first to last byte is the streaming alone.
  const span = (xs) => median(xs.map((x) => x.ttlb - x.ttfb));
  console.log(`span   : first to last byte: direct ${span(d).toFixed(1)} ms, platform ${span(p).toFixed(1)} ms, relayed ${span(r).toFixed(1)} ms`);
  console.log(`ratio  : first byte ${(rFirst / dFirst).toFixed(2)}x (target <= 1.5x), last byte ${(rLast / dLast).toFixed(2)}x (target <= 1.3x), last byte ${(rLast / pLast).toFixed(2)}x platform`);

  if (process.env.BENCH_PROFILE) {
    const profile = await profileIsolate({
      port: INSPECTOR_PORT,
      work: async () => {
        for (let i = 0; i < 3; i++) await relayed(runnerUrl, model, BYTES);
      },
    });
    if (process.env.BENCH_PROFILE_OUT) fs.writeFileSync(process.env.BENCH_PROFILE_OUT, JSON.stringify(profile));
    printSelfTimes(profile, { title: "profile of the runner isolate" });
  }

  // Memory against answer size: the process's growth from a 2 MiB to an
  // 8 MiB answer, against the 6 MiB more of content (held once, as the
  // final line carries it).
  console.log("runner memory after one answer of each size (workerd resident / peak):");
  const sizes = [2 * 1048576, 8 * 1048576];
  const seen = [];
  for (const bytes of sizes) {
    await relayed(runnerUrl, model, bytes);
    const m = workerdMemory(runnerPids);
    seen.push(m);
    console.log(`  ${mib(bytes).padStart(5)} MiB answer: ${mib(m.rss)} / ${mib(m.peak)} MiB`);
  }
  const grown = seen[1].peak - seen[0].peak;
  console.log(`  peak grew ${mib(grown)} MiB for ${mib(sizes[1] - sizes[0])} MiB more answer (${(grown / (sizes[1] - sizes[0])).toFixed(2)}x)`);
} finally {
  await plain.dispose();
  await mf.dispose();
  model.stop();
}
