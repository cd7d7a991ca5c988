// What the runner benchmarks share: the runner Worker of a payload bundle
// (and Workers beside it that differ only in their module) started in
// miniflare, with a model behind its AI binding when asked; a V8 CPU profile
// of one isolate read through the runtime's inspector and its self times;
// and the deterministic file sizes of a source tree.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import WebSocket from "ws";
import { LOCAL_MODEL_MODULE, runnerOptions, withWrappedBindings } from "../runner/host/miniflare-options.mjs";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const mib = (n) => (n / 1048576).toFixed(1);
// The p-th percentile of ascending `sorted`.
export const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

// The runner Worker of `bundleDir` (named "runner"), with a socket straight
// to it (no entry proxy) for unsafeGetDirectURL; the runner-test bundle
// brings its test object. `vars`, `persistDir` and `rateLimit` as for
// runnerOptions.
export function runnerWorker({ bundleDir, vars, persistDir, rateLimit }) {
  const { port, host, ...options } = runnerOptions({ bundleDir, vars, persistDir, rateLimit });
  if (path.basename(bundleDir) === "runner-test")
    options.durableObjects.BRIDGE_TEST = { className: "BridgeTestDO", useSQLite: true };
  return { name: "runner", ...options, unsafeDirectSockets: [{ host: "127.0.0.1", port: 0 }] };
}

// A Worker with the same configuration as `base` (flags, objects, bucket,
// variables) whose only module is `modulePath`: a plain JavaScript baseline.
export function moduleWorker(base, name, modulePath) {
  return { ...base, name, modulesRoot: path.dirname(modulePath), modules: [{ type: "ESModule", path: modulePath }] };
}

// Starts the runner of `bundleDir` on a loopback port: `model` {url, name?}
// puts an OpenAI-compatible server behind the AI binding, `inspectorPort`
// opens the runtime's inspector. Answers {mf, url, options}; the caller
// disposes of mf.
export async function startRunner({ bundleDir, vars, persistDir, rateLimit, model, inspectorPort }) {
  const options = runnerOptions({ bundleDir, vars, persistDir, rateLimit, port: 0, host: "127.0.0.1" });
  const bindings = model ? { MODEL_URL: `${model.url}/v1`, ...(model.name ? { MODEL_NAME: model.name } : {}) } : null;
  const config = bindings
    ? withWrappedBindings(options, { AI: { module: LOCAL_MODEL_MODULE, bindings } })
    : { ...options, name: "runner" };
  if (inspectorPort) config.inspectorPort = inspectorPort;
  const mf = new Miniflare(config);
  const url = (await mf.ready).href.replace(/\/$/, "");
  return { mf, url, options };
}

// The V8 CPU profile of the isolate of Worker `worker` while `work` runs,
// sampled every `interval` microseconds, through the inspector on `port`.
export async function profileIsolate({ port, worker = "runner", interval = 100, work }) {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
  const target = targets.find((t) => (t.webSocketDebuggerUrl ?? "").endsWith(`core:user:${worker}`));
  if (!target) throw new Error(`no inspector target for ${worker}`);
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
  try {
    await send("Profiler.enable");
    await send("Profiler.setSamplingInterval", { interval });
    await send("Profiler.start");
    await work();
    return (await send("Profiler.stop")).result.profile;
  } finally {
    ws.close();
  }
}

// Self time per function of a profile (sample i lasts timeDeltas[i + 1]):
// {total} microseconds and `rows` [key, microseconds], most first.
export function selfTimes(profile) {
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
  return { total, rows: [...self].sort((a, b) => b[1] - a[1]) };
}

// Prints `title` with the sampled time, then the `top` functions by self
// time (with microseconds per request when `requests` is given).
export function printSelfTimes(profile, { title, top = 20, requests = 0 }) {
  const { total, rows } = selfTimes(profile);
  console.log(`${title}: ${(total / 1000).toFixed(0)} ms sampled`);
  for (const [key, us] of rows.slice(0, top)) {
    const perRequest = requests ? `${(us / requests).toFixed(1).padStart(6)} us/req  ` : "";
    console.log(`${((us / total) * 100).toFixed(1).padStart(5)}%  ${perRequest}${key.slice(0, requests ? 140 : 120)}`);
  }
}

// The workerd processes this benchmark has started so far.
export function workerdPids() {
  return execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(process.pid)], { encoding: "utf8" })
    .split("\n")
    .filter((l) => l.includes("workerd"))
    .map((l) => Number(l.trim().split(/\s+/)[0]));
}

// Resident and peak memory (bytes) of the workerd processes in `pids`.
export function workerdMemory(pids = workerdPids()) {
  let rss = 0;
  let peak = 0;
  for (const pid of pids) {
    const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
    rss += Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) * 1024;
    peak += Number(/VmHWM:\s+(\d+)/.exec(status)?.[1] ?? 0) * 1024;
  }
  return { rss, peak };
}

// File sizes summing to exactly `total`: a source tree's shape, many small
// files (1-40 KiB) and one in 40 large enough to carry the rest, none over
// `maxFile`. Deterministic for given arguments.
export function fileSizes(files, total, maxFile) {
  let seed = 0x9e3779b9;
  const next = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const large = Math.max(1, Math.floor(files / 40));
  const sizes = [];
  let small = 0;
  for (let i = 0; i < files - large; i++) {
    const size = 1024 + Math.floor(next() * 39 * 1024);
    sizes.push(size);
    small += size;
  }
  const rest = total - small;
  const each = Math.floor(rest / large);
  if (rest < 0 || each + (rest % large) > maxFile) throw new Error(`cannot fit ${mib(total)} MiB into ${files} files`);
  for (let i = 0; i < large; i++) sizes.push(each + (i === 0 ? rest % large : 0));
  return sizes;
}

