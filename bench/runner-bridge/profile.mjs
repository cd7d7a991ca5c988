// V8 CPU profile of one Worker isolate under the benchmark's load: the runner
// answering /__test/echo (or the plain JavaScript Worker), 8 clients, through
// the runtime's inspector. Writes the profile for DevTools and prints the
// functions with the most time of their own.
//   node bench/runner-bridge/profile.mjs [runner|plain] [requests]
// BENCH_PAYLOAD picks another bundle directory (a build that keeps function
// names shows C++ names instead of wasm-function[N]). The profiler slows
// calls into the runtime far more than plain JavaScript, so read the shares,
// not the absolute times.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { ROOT, moduleWorker, printSelfTimes, profileIsolate, runnerWorker } from "../runner-kit.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAYLOAD = path.resolve(ROOT, process.env.BENCH_PAYLOAD ?? "build/payload");
const side = process.argv[2] ?? "runner";
const requests = Number(process.argv[3] ?? 4000);
const INSPECTOR_PORT = Number(process.env.INSPECTOR_PORT ?? 9339);

const runner = runnerWorker({ bundleDir: path.join(PAYLOAD, "runner-test") });
const plain = moduleWorker(runner, "plain", path.join(HERE, "plain-worker.js"));

async function load(base, n) {
  let next = 0;
  const client = async () => {
    while (next < n) {
      const i = next++;
      await (await fetch(`${base}/__test/echo?x=${i}`)).text();
    }
  };
  await Promise.all(Array.from({ length: 8 }, client));
}

const mf = new Miniflare({ inspectorPort: INSPECTOR_PORT, workers: [side === "plain" ? plain : runner] });
try {
  await mf.ready;
  const base = (await mf.unsafeGetDirectURL(side)).href.replace(/\/$/, "");
  await load(base, 1000);
  const profile = await profileIsolate({ port: INSPECTOR_PORT, worker: side, work: () => load(base, requests) });
  const out = path.join(ROOT, "build", `${side}.cpuprofile`);
  fs.writeFileSync(out, JSON.stringify(profile));
  printSelfTimes(profile, { title: `${side}: ${requests} requests, profile in ${out}`, top: 30, requests });
} finally {
  await mf.dispose();
}
