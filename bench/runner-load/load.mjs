// Front-door load test: 2,000 authenticated requests from 20 concurrent
// clients against the runner (C++ front door in wasm) and against a plain
// JavaScript Worker with the same front door, in one miniflare run, over
// loopback. Prints p50/p99 latency, errors and the runner/baseline ratio.
//   node bench/runner-load/load.mjs   (after make build; LOAD_PAYLOAD=dir
//   takes the bundles from another payload directory)
// Each answer must be the one asked for (the echoed id), never another's.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { ROOT, moduleWorker, percentile, runnerWorker as bundleWorker } from "../runner-kit.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAYLOAD = path.resolve(ROOT, process.env.LOAD_PAYLOAD ?? "build/payload");
const REQUESTS = Number(process.env.LOAD_REQUESTS ?? 2000);
const CLIENTS = Number(process.env.LOAD_CLIENTS ?? 20);
const ROUNDS = Number(process.env.LOAD_ROUNDS ?? 7);
const PASSWORD = "load-test-password";

const runnerWorker = () =>
  bundleWorker({ bundleDir: path.join(PAYLOAD, "runner-test/frontdoor"), vars: { TAVRINE_PASSWORD: PASSWORD } });
const baselineWorker = () => moduleWorker(runnerWorker(), "baseline", path.join(HERE, "baseline-worker.js"));

// CLIENTS clients, each with its own address, sending its share in sequence.
async function load(base, total, tag) {
  const times = [];
  let errors = 0;
  let mismatches = 0;
  const perClient = Math.ceil(total / CLIENTS);
  async function client(c) {
    for (let i = 0; i < perClient && c * perClient + i < total; i++) {
      const id = `${tag}-${c}-${i}`;
      const t0 = performance.now();
      try {
        const res = await fetch(`${base}/api/__test/echo?id=${id}`, {
          headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": `client-${tag}-${c}` },
          signal: AbortSignal.timeout(10000),
        });
        const body = await res.json();
        times.push(performance.now() - t0);
        if (res.status !== 200) errors++;
        else if (body.id !== id) mismatches++;
      } catch {
        errors++;
      }
    }
  }
  const start = performance.now();
  await Promise.all(Array.from({ length: CLIENTS }, (_, c) => client(c)));
  const wall = performance.now() - start;
  times.sort((a, b) => a - b);
  return {
    n: times.length,
    p50: percentile(times, 50),
    p99: percentile(times, 99),
    mean: times.reduce((a, b) => a + b, 0) / times.length,
    rps: (times.length / wall) * 1000,
    errors,
    mismatches,
  };
}

// Paired round: each of the CLIENTS clients alternates between the two
// targets, so background load on the machine hits both alike.
async function paired(runnerBase, baselineBase, total) {
  const times = { runner: [], baseline: [] };
  let bad = 0;
  const perClient = Math.ceil(total / CLIENTS);
  async function client(c) {
    for (let i = 0; i < perClient; i++) {
      for (const [name, base] of i % 2 ? [["runner", runnerBase], ["baseline", baselineBase]] : [["baseline", baselineBase], ["runner", runnerBase]]) {
        const id = `p-${name}-${c}-${i}`;
        const t0 = performance.now();
        try {
          const res = await fetch(`${base}/api/__test/echo?id=${id}`, {
            headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": `client-p-${c}` },
            signal: AbortSignal.timeout(10000),
          });
          const body = await res.json();
          times[name].push(performance.now() - t0);
          if (res.status !== 200 || body.id !== id) bad++;
        } catch {
          bad++;
        }
      }
    }
  }
  await Promise.all(Array.from({ length: CLIENTS }, (_, c) => client(c)));
  const stat = (list) => {
    list.sort((a, b) => a - b);
    return { p50: percentile(list, 50), p99: percentile(list, 99) };
  };
  return { runner: stat(times.runner), baseline: stat(times.baseline), bad };
}

const fmt = (r) =>
  `n=${r.n} p50=${r.p50.toFixed(2)}ms p99=${r.p99.toFixed(2)}ms mean=${r.mean.toFixed(2)}ms ` +
  `${r.rps.toFixed(0)} req/s errors=${r.errors} wrong-data=${r.mismatches}`;

const mf = new Miniflare({ host: "127.0.0.1", port: 0, workers: [runnerWorker(), baselineWorker()] });
try {
  await mf.ready;
  const runnerUrl = (await mf.unsafeGetDirectURL("runner")).href.replace(/\/$/, "");
  const baselineUrl = (await mf.unsafeGetDirectURL("baseline")).href.replace(/\/$/, "");
  // Warm both (module instantiation, connection pool).
  await load(runnerUrl, 200, "w");
  await load(baselineUrl, 200, "w");
  let failed = 0;
  const ratios = [];
  for (let round = 1; round <= ROUNDS; round++) {
    const baseline = await load(baselineUrl, REQUESTS, `b${round}`);
    const runner = await load(runnerUrl, REQUESTS, `r${round}`);
    failed += baseline.errors + baseline.mismatches + runner.errors + runner.mismatches;
    ratios.push(runner.p50 / baseline.p50);
    console.log(`round ${round}`);
    console.log(`  baseline (JavaScript) ${fmt(baseline)}`);
    console.log(`  runner   (C++/wasm)   ${fmt(runner)}`);
    console.log(`  p50 ratio runner/baseline ${(runner.p50 / baseline.p50).toFixed(2)}x, p99 ratio ${(runner.p99 / baseline.p99).toFixed(2)}x`);
  }
  const p = await paired(runnerUrl, baselineUrl, REQUESTS);
  failed += p.bad;
  console.log(
    `paired round (${REQUESTS} requests to each, alternating): baseline p50=${p.baseline.p50.toFixed(2)}ms ` +
      `p99=${p.baseline.p99.toFixed(2)}ms, runner p50=${p.runner.p50.toFixed(2)}ms p99=${p.runner.p99.toFixed(2)}ms, ` +
      `p50 ratio ${(p.runner.p50 / p.baseline.p50).toFixed(2)}x, failures ${p.bad}`,
  );
  ratios.sort((a, b) => a - b);
  const median = ratios[Math.floor(ratios.length / 2)];
  const pairedRatio = p.runner.p50 / p.baseline.p50;
  console.log(`median p50 ratio of the sequential rounds ${median.toFixed(2)}x`);
  // The paired round is the one that background load cannot skew.
  console.log(`paired p50 ratio ${pairedRatio.toFixed(2)}x (target 1.20x): ${pairedRatio <= 1.2 ? "met" : "missed"}`);
  if (failed) {
    console.error(`${failed} requests failed or got another request's data`);
    process.exitCode = 1;
  }
} finally {
  await mf.dispose();
}
