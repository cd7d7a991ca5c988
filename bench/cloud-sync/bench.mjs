#!/usr/bin/env node
// Cloud sync benchmark: `tavrine chat --cloud` turns over a large folder
// against the local runner (workerd) with the scripted model answering each
// turn at once, in one run:
//   (a) the first upload of the folder (manifest diff, every file, commit)
//       against the same bytes sent as plain PUTs to a fresh workspace of
//       the same runner, one request in flight as the desktop sends them;
//   (b) a turn with nothing changed: its sync against `fs_manifest` of the
//       same folder (through `tavrine --invoke`);
//   (c) a turn with one file changed, through a counting proxy: every byte
//       the desktop sent to the runner during the turn, by route.
//   node bench/cloud-sync/bench.mjs   (after building `tavrine` and the runner payload)
//   BENCH_FILES (4000)   files in the folder
//   BENCH_MIB (200)      their total size in MiB
//   BENCH_ROUNDS (3)     no-change turns and manifests, interleaved
// A turn's sync runs from the terminal's "Running in your runner" line to
// its "Synced to Tavrine" line (the runner check, manifest, diff, uploads
// and commit; the chat store writes the cloud record on every change).
import { createHash, randomBytes, randomUUID } from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileSizes, median, mib, startRunner } from "../runner-kit.mjs";
import { startFakeOpenAI } from "../../tests/fake-openai/server.mjs";
import { ROOT, RUNNER_PASSWORD, TAVRINE, runTavrine, tempDir, text, userEnv } from "../../tests/app/harness.mjs";

const FILES = Number(process.env.BENCH_FILES ?? 4000);
const TOTAL = Math.round(Number(process.env.BENCH_MIB ?? 200) * 1048576);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
// The desktop syncs files up to 2 MiB; the large ones stay below that.
const MAX_FILE = 2000000;

const secs = (ms) => `${(ms / 1000).toFixed(2)} s`;
const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

if (!fs.existsSync(TAVRINE)) {
  console.error(`missing ${TAVRINE}: cmake --build build/native --target tavrine`);
  process.exit(1);
}

// Text the desktop uploads as it is: lines of base64 of random bytes.
function textOf(size) {
  const line = 77;
  const raw = randomBytes(Math.ceil((size * 3) / 4) + 3).toString("base64").slice(0, size);
  const out = Buffer.from(raw);
  for (let at = line - 1; at < size; at += line) out[at] = 10;
  return out;
}

// A proxy in front of the runner that counts what the desktop sends: the
// request line, headers and body of every request, by method and route,
// and the time from the request's last byte to the runner's whole answer.
function startCountingProxy(target) {
  const byRoute = new Map();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", async () => {
      const body = Buffer.concat(chunks);
      let head = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (let i = 0; i < req.rawHeaders.length; i += 2) head += `${req.rawHeaders[i]}: ${req.rawHeaders[i + 1]}\r\n`;
      head += "\r\n";
      const route = `${req.method} ${req.url.split("?")[0].replace(/\/api\/(workspaces|sessions)\/[^/]+/, "/api/$1/:id").replace(/\/files\/.*/, "/files/*")}`;
      const entry = byRoute.get(route) ?? { requests: 0, headers: 0, body: 0, ms: 0 };
      entry.requests++;
      entry.headers += Buffer.byteLength(head);
      entry.body += body.length;
      byRoute.set(route, entry);
      const headers = { ...req.headers };
      delete headers.host;
      try {
        const t0 = performance.now();
        const answer = await fetch(`${target}${req.url}`, {
          method: req.method,
          headers,
          body: req.method === "GET" || req.method === "HEAD" ? undefined : body,
        });
        const out = Buffer.from(await answer.arrayBuffer());
        entry.ms += performance.now() - t0;
        const outHeaders = Object.fromEntries(answer.headers);
        delete outHeaders["content-encoding"];
        delete outHeaders["transfer-encoding"];
        outHeaders["content-length"] = String(out.length);
        res.writeHead(answer.status, outHeaders);
        res.end(out);
      } catch (e) {
        res.writeHead(502).end(String(e));
      }
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        byRoute,
        reset: () => byRoute.clear(),
        close: () => new Promise((r) => server.close(r)),
      }),
    ),
  );
}

// One cloud turn; answers its sync time (see the header) and its output.
async function turn(env, folder, runnerUrl, args) {
  const marks = {};
  const r = await runTavrine(["chat", "--cloud", "--folder", folder, "--runner", runnerUrl, ...args], {
    env,
    onStdout: (out) => {
      if (!marks.start && out.includes("Running in your runner")) marks.start = performance.now();
      if (!marks.synced && out.includes("Synced to Tavrine")) marks.synced = performance.now();
    },
  });
  if (r.code !== 0 || !marks.start || !marks.synced) throw new Error(`cloud turn failed (${r.code}):\n${r.stdout}\n${r.stderr}`);
  return { ms: marks.synced - marks.start, stdout: r.stdout };
}

const scratch = tempDir("tavrine-cloud-bench-");
const folder = path.join(scratch, "folder");
const model = await startFakeOpenAI();
// The coarse per-client limiter raised (thousands of uploads from one
// address) and room for the folder twice over.
const { mf, url } = await startRunner({
  bundleDir: path.join(ROOT, "build/payload/runner"),
  persistDir: path.join(scratch, "runner"),
  vars: {
    TAVRINE_PASSWORD: RUNNER_PASSWORD,
    TAVRINE_MODEL: "fake-model",
    TAVRINE_MAX_WORKSPACE_STORAGE_BYTES: String(4 * TOTAL + 1048576),
  },
  rateLimit: { limit: 1000000, period: 60 },
  model: { url: model.url, name: "fake-model" },
});
const proxy = await startCountingProxy(url);
try {
  // The folder: FILES text files totalling TOTAL bytes in 100-file folders.
  const sizes = fileSizes(FILES, TOTAL, MAX_FILE);
  const files = sizes.map((size, i) => ({
    path: `src/m${String(Math.floor(i / 100)).padStart(2, "0")}/f${String(i).padStart(4, "0")}.txt`,
    size,
  }));
  for (const f of files) {
    const target = path.join(folder, f.path);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.writeFileSync(target, textOf(f.size));
  }
  const total = sizes.reduce((a, b) => a + b, 0);
  console.log(`folder: ${files.length} text files, ${mib(total)} MiB (largest ${mib(Math.max(...sizes))} MiB)`);
  const { env } = userEnv(path.join(scratch, "user"));

  // (a) The first upload, then the plain uploads of the same bytes.
  const first = await turn(env, folder, url, ["look", "around"]);
  const uploaded = /Uploading 0\/(\d+) files/.exec(first.stdout)?.[1];
  if (Number(uploaded) !== files.length) throw new Error(`the first turn uploaded ${uploaded} files:\n${first.stdout}`);

  // Plain PUTs into a fresh workspace, then again into another one with an
  // idempotency key each, as the desktop sends them (the runner keeps an
  // operation record for every keyed request).
  const headers = { authorization: `Bearer ${RUNNER_PASSWORD}` };
  const bodies = files.map((f) => {
    const bytes = fs.readFileSync(path.join(folder, f.path));
    return { path: f.path, bytes, sha256: sha(bytes) };
  });
  const plainUploads = async (keyed) => {
    const created = await fetch(`${url}/api/workspaces`, {
      method: "POST",
      headers: { ...headers, "content-type": "application/json", "idempotency-key": `plain-${keyed}-${Date.now()}` },
      body: JSON.stringify({ name: "plain uploads" }),
    });
    const { id } = await created.json();
    const t0 = performance.now();
    for (const f of bodies) {
      const res = await fetch(`${url}/api/workspaces/${id}/files/${f.path}`, {
        method: "PUT",
        headers: {
          ...headers,
          "content-type": "text/plain; charset=utf-8",
          "x-tavrine-sha256": f.sha256,
          "x-tavrine-size": String(f.bytes.length),
          ...(keyed ? { "idempotency-key": randomUUID() } : {}),
        },
        body: f.bytes,
      });
      if (res.status !== 200) throw new Error(`plain upload answered ${res.status}: ${await res.text()}`);
      await res.arrayBuffer();
    }
    return performance.now() - t0;
  };
  const plainMs = await plainUploads(false);
  const keyedMs = await plainUploads(true);
  const rate = (ms) => `${(total / 1048576 / (ms / 1000)).toFixed(1)} MiB/s`;
  console.log(`(a) first upload: ${secs(first.ms)} (${rate(first.ms)}); plain PUTs of the same bytes: ${secs(plainMs)} (${rate(plainMs)}); plain PUTs with idempotency keys: ${secs(keyedMs)} (${rate(keyedMs)})`);
  console.log(`    ratio ${(first.ms / plainMs).toFixed(2)}x (target <= 1.3x); against the keyed PUTs ${(first.ms / keyedMs).toFixed(2)}x`);

  // (b) Turns with nothing changed against the manifest alone.
  const rootId = sha(fs.realpathSync(folder));
  const syncs = [];
  const manifests = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t = await turn(env, folder, url, ["--continue", "again"]);
    if (!t.stdout.includes("Local and Tavrine are in sync")) throw new Error(`a no-change turn uploaded:\n${t.stdout}`);
    syncs.push(t.ms);
    const t0 = performance.now();
    const m = await runTavrine(["--invoke", "fs_manifest", JSON.stringify({ rootId })], { env });
    manifests.push(performance.now() - t0);
    if (m.code !== 0 || JSON.parse(m.stdout).files.length !== files.length) throw new Error(`fs_manifest failed: ${m.stderr}`);
  }
  const syncMs = median(syncs);
  const manifestMs = median(manifests);
  const list = (xs) => xs.map((x) => x.toFixed(0)).join(" ");
  console.log(`(b) no-change turn sync: ${secs(syncMs)} (rounds ${list(syncs)} ms); fs_manifest through tavrine --invoke: ${secs(manifestMs)} (rounds ${list(manifests)} ms)`);
  console.log(`    ratio ${(syncMs / manifestMs).toFixed(2)}x (target <= 1.5x)`);

  // (c) One file changed: what the turn sends, through the counting proxy.
  const changed = files[Math.floor(files.length / 2)];
  const before = fs.readFileSync(path.join(folder, changed.path));
  fs.writeFileSync(path.join(folder, changed.path), Buffer.concat([before.subarray(0, before.length - 1), Buffer.from("!\n")]));
  proxy.reset();
  const third = await turn(env, folder, proxy.url, ["--continue", "one", "more"]);
  if (!third.stdout.includes("Uploading 0/1 files")) throw new Error(`the one-change turn did not upload one file:\n${third.stdout}`);
  let sent = 0;
  console.log(`(c) one changed file (${changed.size} bytes): sync ${secs(third.ms)}; sent to the runner during the turn (and the runner's time):`);
  for (const [route, e] of [...proxy.byRoute].sort((a, b) => b[1].headers + b[1].body - (a[1].headers + a[1].body))) {
    sent += e.headers + e.body;
    console.log(`    ${route.padEnd(44)} ${String(e.requests).padStart(3)} requests  ${String(e.body).padStart(9)} body bytes  ${String(e.headers).padStart(6)} header bytes  ${e.ms.toFixed(0).padStart(5)} ms`);
  }
  console.log(`    total ${sent} bytes (${(sent / 1024).toFixed(0)} KiB), ${(sent / changed.size).toFixed(1)}x the changed file`);
} finally {
  await proxy.close();
  await mf.dispose();
  await model.close();
  fs.rmSync(scratch, { recursive: true, force: true });
}
