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
import WebSocket from "ws";
import { runnerOptions } from "../../runner/host/miniflare-options.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const HERE = path.dirname(fileURLToPath(import.meta.url));
const PAYLOAD = path.resolve(ROOT, process.env.BENCH_PAYLOAD ?? "build/payload");
const side = process.argv[2] ?? "runner";
const requests = Number(process.argv[3] ?? 4000);
const INSPECTOR_PORT = Number(process.env.INSPECTOR_PORT ?? 9339);

const o = runnerOptions({ bundleDir: path.join(PAYLOAD, "runner-test") });
o.durableObjects.BRIDGE_TEST = { className: "BridgeTestDO", useSQLite: true };
const runner = { name: "runner", ...o, unsafeDirectSockets: [{ host: "127.0.0.1", port: 0 }] };
const plain = { ...runner, name: "plain", modulesRoot: HERE, modules: [{ type: "ESModule", path: path.join(HERE, "plain-worker.js") }] };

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
  const targets = await (await fetch(`http://127.0.0.1:${INSPECTOR_PORT}/json`)).json();
  const target = targets.find((t) => (t.webSocketDebuggerUrl ?? "").endsWith(`core:user:${side}`));
  if (!target) throw new Error(`no inspector target for ${side}`);
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => ws.on("open", resolve).on("error", reject));
  let nextId = 0;
  const waiting = new Map();
  ws.on("message", (m) => {
    const msg = JSON.parse(m);
    waiting.get(msg.id)?.(msg);
    waiting.delete(msg.id);
  });
  const send = (method, params = {}) =>
    new Promise((resolve) => {
      const id = ++nextId;
      waiting.set(id, resolve);
      ws.send(JSON.stringify({ id, method, params }));
    });
  await send("Profiler.enable");
  await send("Profiler.setSamplingInterval", { interval: 100 });
  await send("Profiler.start");
  await load(base, requests);
  const { profile } = (await send("Profiler.stop")).result;
  ws.close();
  const out = path.join(ROOT, "build", `${side}.cpuprofile`);
  fs.writeFileSync(out, JSON.stringify(profile));

  // Self time per function (sample i lasts timeDeltas[i + 1]).
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let total = 0;
  profile.samples.forEach((id, i) => {
    const dt = profile.timeDeltas[i + 1] ?? 0;
    const f = byId.get(id).callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url ? `${path.basename(f.url)}:${f.lineNumber + 1}` : ""}`;
    self.set(key, (self.get(key) ?? 0) + dt);
    total += dt;
  });
  console.log(`${side}: ${requests} requests, ${(total / 1000).toFixed(0)} ms sampled; profile in ${out}`);
  for (const [key, us] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30))
    console.log(`${((us / total) * 100).toFixed(1).padStart(5)}%  ${(us / requests).toFixed(1).padStart(6)} us/req  ${key.slice(0, 140)}`);
} finally {
  await mf.dispose();
}
