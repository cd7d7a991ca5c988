// Runner bridge benchmark: per-request cost of a C++ route against a plain
// JavaScript Worker, cold start to first answer, and the module's size.
//   node bench/runner-bridge/bench.mjs   (after make build)
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { runnerOptions } from "../../runner/host/miniflare-options.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const HERE = path.dirname(fileURLToPath(import.meta.url));
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 3000);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY ?? 8);
const COLD_RUNS = Number(process.env.BENCH_COLD_RUNS ?? 5);

function runnerWorker(bundle) {
  const o = runnerOptions({ bundleDir: path.join(ROOT, "build/payload", bundle) });
  if (bundle === "runner-test") o.durableObjects.BRIDGE_TEST = { className: "BridgeTestDO", useSQLite: true };
  return { name: "runner", ...o, unsafeDirectSockets: [{ host: "127.0.0.1", port: 0 }] };
}
// The same configuration as the runner (flags, objects, bucket, variables);
// only the module differs.
function plainWorker(bundle = "runner-test") {
  const base = runnerWorker(bundle);
  return {
    ...base,
    name: "plain",
    modulesRoot: HERE,
    modules: [{ type: "ESModule", path: path.join(HERE, "plain-worker.js") }],
  };
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

async function load(base, n) {
  const times = [];
  let next = 0;
  let errors = 0;
  async function client() {
    for (;;) {
      const i = next++;
      if (i >= n) return;
      const t0 = performance.now();
      const res = await fetch(`${base}/__test/echo?x=${i}`);
      const body = await res.json();
      times.push(performance.now() - t0);
      if (res.status !== 200 || body.x !== String(i)) errors++;
    }
  }
  const t0 = performance.now();
  await Promise.all(Array.from({ length: CONCURRENCY }, client));
  const total = performance.now() - t0;
  times.sort((a, b) => a - b);
  return { p50: percentile(times, 50), p99: percentile(times, 99), rps: (n / total) * 1000, errors };
}

async function coldStart(worker) {
  const t0 = performance.now();
  const mf = new Miniflare({ workers: [worker] });
  await mf.ready;
  const url = await mf.unsafeGetDirectURL(worker.name);
  const t1 = performance.now();
  const res = await fetch(`${url.href.replace(/\/$/, "")}/__test/echo?x=cold`);
  await res.text();
  const t2 = performance.now();
  await mf.dispose();
  return { startup: t1 - t0, firstAnswer: t2 - t1, total: t2 - t0 };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// In-isolate cost: n requests dispatched one after another inside the
// isolate, without the network in between.
async function loop(base, n) {
  const t0 = performance.now();
  const res = await fetch(`${base}/__host/loop?n=${n}`);
  const body = await res.json();
  if (body.n !== n) throw new Error("loop failed");
  return ((performance.now() - t0) / n) * 1000;
}

// Per-request cost, both workers in one runtime, interleaved rounds.
const mf = new Miniflare({ workers: [runnerWorker("runner-test"), plainWorker()] });
await mf.ready;
const cppBase = (await mf.unsafeGetDirectURL("runner")).href.replace(/\/$/, "");
const jsBase = (await mf.unsafeGetDirectURL("plain")).href.replace(/\/$/, "");
await load(cppBase, 300); // warm-up
await load(jsBase, 300);
const rounds = { cpp: [], js: [] };
for (let r = 0; r < 3; r++) {
  rounds.cpp.push(await load(cppBase, REQUESTS / 3));
  rounds.js.push(await load(jsBase, REQUESTS / 3));
}
const loops = { cpp: [], js: [] };
for (let r = 0; r < 5; r++) {
  loops.cpp.push(await loop(cppBase, 2000));
  loops.js.push(await loop(jsBase, 2000));
}
await mf.dispose();
const summary = (rs) => ({
  p50: median(rs.map((r) => r.p50)),
  p99: median(rs.map((r) => r.p99)),
  rps: median(rs.map((r) => r.rps)),
  errors: rs.reduce((a, r) => a + r.errors, 0),
});
const cpp = summary(rounds.cpp);
const js = summary(rounds.js);
console.log(`requests: ${REQUESTS} per worker, ${CONCURRENCY} concurrent clients`);
console.log(`C++ route:      p50 ${cpp.p50.toFixed(3)} ms  p99 ${cpp.p99.toFixed(3)} ms  ${cpp.rps.toFixed(0)} req/s  errors ${cpp.errors}`);
console.log(`plain JS:       p50 ${js.p50.toFixed(3)} ms  p99 ${js.p99.toFixed(3)} ms  ${js.rps.toFixed(0)} req/s  errors ${js.errors}`);
console.log(`per-request ratio (p50 C++/JS): ${(cpp.p50 / js.p50).toFixed(3)}x  (throughput JS/C++: ${(js.rps / cpp.rps).toFixed(3)}x)  target <= 1.15x`);

const lc = median(loops.cpp);
const lj = median(loops.js);
console.log(`in-isolate cost per request: C++ route ${lc.toFixed(1)} us, JS handler ${lj.toFixed(1)} us, bridge overhead ${(lc - lj).toFixed(1)} us`);

// Cold start: a fresh runtime, then the first answer.
const cold = { cpp: [], js: [] };
for (let r = 0; r < COLD_RUNS; r++) {
  cold.cpp.push(await coldStart(runnerWorker("runner")));
  cold.js.push(await coldStart(plainWorker("runner")));
}
const coldSummary = (xs) => ({ first: median(xs.map((x) => x.firstAnswer)), total: median(xs.map((x) => x.total)) });
const cc = coldSummary(cold.cpp);
const cj = coldSummary(cold.js);
console.log(`cold start, first answer after ready: C++ ${cc.first.toFixed(1)} ms, JS ${cj.first.toFixed(1)} ms, ratio ${(cc.first / cj.first).toFixed(2)}x`);
console.log(`cold start, runtime start to first answer: C++ ${cc.total.toFixed(0)} ms, JS ${cj.total.toFixed(0)} ms, ratio ${(cc.total / cj.total).toFixed(2)}x  target <= 1.5x`);

// Size of the deployed module.
const bundle = path.join(ROOT, "build/payload/runner");
let raw = 0;
let gz = 0;
for (const f of fs.readdirSync(bundle)) {
  const bytes = fs.readFileSync(path.join(bundle, f));
  raw += bytes.length;
  gz += zlib.gzipSync(bytes, { level: 9 }).length;
  console.log(`  ${f}: ${bytes.length} bytes (${zlib.gzipSync(bytes, { level: 9 }).length} gzipped)`);
}
console.log(`runner bundle: ${raw} bytes, ${gz} gzipped (target < 1 MiB gzipped for the complete runner)`);
