// Runner bridge benchmark: per-request cost of a C++ route against a plain
// JavaScript Worker, cold start to first answer, and the module's size.
//   node bench/runner-bridge/bench.mjs   (after make build)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { ROOT, median, moduleWorker, percentile, runnerWorker as bundleWorker } from "../runner-kit.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAYLOAD = path.resolve(ROOT, process.env.BENCH_PAYLOAD ?? "build/payload");
const REQUESTS = Number(process.env.BENCH_REQUESTS ?? 4000);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY ?? 8);
const COLD_RUNS = Number(process.env.BENCH_COLD_RUNS ?? 5);
// Many short rounds: a C++ round and a JS round side by side see much the
// same load from whatever else runs on the machine.
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 32);
const WARMUP = Number(process.env.BENCH_WARMUP ?? 500);

const runnerWorker = (bundle) => bundleWorker({ bundleDir: path.join(PAYLOAD, bundle) });
// The same configuration as the runner (flags, objects, bucket, variables);
// only the module differs.
const plainWorker = (bundle = "runner-test") =>
  moduleWorker(runnerWorker(bundle), "plain", path.join(HERE, "plain-worker.js"));

async function load(base, n, concurrency = CONCURRENCY) {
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
  await Promise.all(Array.from({ length: concurrency }, client));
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

// In-isolate cost: n requests dispatched one after another inside the
// isolate, without the network in between.
async function loop(base, n) {
  const t0 = performance.now();
  const res = await fetch(`${base}/__host/loop?n=${n}`);
  const body = await res.json();
  if (body.n !== n) throw new Error("loop failed");
  return ((performance.now() - t0) / n) * 1000;
}

// The runtime's CPU time so far (all its threads, nanoseconds): what it
// spent serving a round, whatever the scheduler did with the wall clock.
function runtimePid() {
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[1]) === process.pid && stat.includes("(workerd)")) return Number(entry);
    } catch {
      // gone already
    }
  }
  return 0;
}
function runtimeCpuNs(pid) {
  if (!pid) return NaN;
  let ns = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, "utf8").split(" ")[0]);
    } catch {
      // thread ended
    }
  }
  return ns;
}

// One round against one worker: latency percentiles, throughput and the CPU
// time per request of the runtime and of this client.
async function round(base, n, concurrency, pid) {
  const cpu0 = runtimeCpuNs(pid);
  const client0 = process.cpuUsage();
  const r = await load(base, n, concurrency);
  const client = process.cpuUsage(client0);
  r.runtimeUs = (runtimeCpuNs(pid) - cpu0) / 1000 / n;
  r.clientUs = (client.user + client.system) / n;
  return r;
}

// Per-request cost, both workers in one runtime, in interleaved rounds (the
// order flips every round so neither side always runs second).
const mf = new Miniflare({ workers: [runnerWorker("runner-test"), plainWorker()] });
await mf.ready;
const pid = runtimePid();
const cppBase = (await mf.unsafeGetDirectURL("runner")).href.replace(/\/$/, "");
const jsBase = (await mf.unsafeGetDirectURL("plain")).href.replace(/\/$/, "");
// Warm-up. The module's code is compiled in a baseline tier first and
// optimised function by function as it runs, which takes tens of thousands of
// requests; BENCH_WARMUP=20000 measures closer to that steady state.
await load(cppBase, WARMUP);
await load(jsBase, WARMUP);
const perRound = Math.max(50, Math.round(REQUESTS / ROUNDS));
const rounds = { cpp: [], js: [] };
for (let r = 0; r < ROUNDS; r++) {
  const order = r % 2 ? ["js", "cpp"] : ["cpp", "js"];
  for (const side of order) rounds[side].push(await round(side === "cpp" ? cppBase : jsBase, perRound, CONCURRENCY, pid));
}
// Latency of one request at a time: no queueing behind other clients.
const serial = { cpp: [], js: [] };
for (let r = 0; r < 6; r++) {
  const order = r % 2 ? ["js", "cpp"] : ["cpp", "js"];
  for (const side of order) serial[side].push(await round(side === "cpp" ? cppBase : jsBase, 200, 1, pid));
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
  runtimeUs: median(rs.map((r) => r.runtimeUs)),
  clientUs: median(rs.map((r) => r.clientUs)),
  errors: rs.reduce((a, r) => a + r.errors, 0),
});
// Median over rounds of the ratio within each round (C++ over JS).
const signed = (x) => `${x >= 0 ? "+" : ""}${x.toFixed(0)}`;
const roundRatio = (side, key) => median(side.cpp.map((r, i) => r[key] / side.js[i][key]));
const cpp = summary(rounds.cpp);
const js = summary(rounds.js);
const line = (name, s) =>
  `${name} p50 ${s.p50.toFixed(3)} ms  p99 ${s.p99.toFixed(3)} ms  ${s.rps.toFixed(0)} req/s  ` +
  `runtime CPU ${s.runtimeUs.toFixed(0)} us/req  client CPU ${s.clientUs.toFixed(0)} us/req  errors ${s.errors}`;
console.log(`requests: ${perRound * ROUNDS} per worker in ${ROUNDS} interleaved rounds after ${WARMUP} to warm up, ${CONCURRENCY} concurrent clients; load average ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
console.log(line("C++ route:     ", cpp));
console.log(line("plain JS:      ", js));
console.log(`per-request ratio (p50 C++/JS): ${(cpp.p50 / js.p50).toFixed(3)}x  (throughput JS/C++: ${(js.rps / cpp.rps).toFixed(3)}x)  target <= 1.15x`);
console.log(`  median of per-round ratios: p50 ${roundRatio(rounds, "p50").toFixed(3)}x, runtime CPU per request ${roundRatio(rounds, "runtimeUs").toFixed(3)}x (C++ - JS: ${signed(median(rounds.cpp.map((r, i) => r.runtimeUs - rounds.js[i].runtimeUs)))} us), throughput ${median(rounds.cpp.map((r, i) => rounds.js[i].rps / r.rps)).toFixed(3)}x`);
const sc = summary(serial.cpp);
const sj = summary(serial.js);
console.log(`one client at a time: p50 C++ ${sc.p50.toFixed(3)} ms, JS ${sj.p50.toFixed(3)} ms, ratio ${roundRatio(serial, "p50").toFixed(3)}x; runtime CPU ${sc.runtimeUs.toFixed(0)} vs ${sj.runtimeUs.toFixed(0)} us/req, ratio ${roundRatio(serial, "runtimeUs").toFixed(3)}x`);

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
const bundle = path.join(PAYLOAD, "runner");
let raw = 0;
let gz = 0;
for (const f of fs.readdirSync(bundle)) {
  const bytes = fs.readFileSync(path.join(bundle, f));
  raw += bytes.length;
  gz += zlib.gzipSync(bytes, { level: 9 }).length;
  console.log(`  ${f}: ${bytes.length} bytes (${zlib.gzipSync(bytes, { level: 9 }).length} gzipped)`);
}
console.log(`runner bundle: ${raw} bytes, ${gz} gzipped (target < 1 MiB gzipped for the complete runner)`);
