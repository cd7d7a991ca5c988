// Workspace export benchmark: a workspace of many files filled through the
// runner's upload and commit routes, then GET /api/workspaces/:id/export read
// to its end against the same blobs streamed straight from the same R2
// bucket by the same Worker (the test build's /api/__test/r2-read), in one
// run, interleaved round by round.
//   node bench/workspace-export/bench.mjs   (after the wasm build)
// Prints the fill time, both read times, their ratio (target: export at most
// 1.3x the plain read), MiB/s and the workerd process's memory.
//   BENCH_FILES (4000)        files in the workspace
//   BENCH_MIB (200)           their total size in MiB
//   BENCH_ROUNDS (5)          measured rounds after one checked warm-up round
//   BENCH_CONCURRENCY (8)     uploads in flight while filling
//   BENCH_PROFILE=1           also prints where the runner's isolate spends
//                             its time during one export (V8 CPU profile)
//   BENCH_PROFILE_OUT=FILE    also writes that profile (.cpuprofile JSON)
import { createHash, randomBytes } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  ROOT,
  fileSizes,
  median,
  mib,
  printSelfTimes,
  profileIsolate,
  startRunner,
  workerdMemory,
  workerdPids,
} from "../runner-kit.mjs";

const FILES = Number(process.env.BENCH_FILES ?? 4000);
const TOTAL = Math.round(Number(process.env.BENCH_MIB ?? 200) * 1048576);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 5);
const CONCURRENCY = Number(process.env.BENCH_CONCURRENCY ?? 8);
const MAX_FILE = 2097152;
const PASSWORD = "bench";
const INSPECTOR_PORT = Number(process.env.INSPECTOR_PORT ?? 9342);
const MAGIC = "TAVRINE-WORKSPACE-EXPORT/1\n";

const sha = (bytes) => createHash("sha256").update(bytes).digest("hex");

// Starts a new peak: the kernel resets VmHWM to the current RSS on "5".
function resetPeak() {
  for (const pid of workerdPids()) {
    try {
      fs.writeFileSync(`/proc/${pid}/clear_refs`, "5");
    } catch {}
  }
}

// Reads a response whole; its time to the last byte, its size, and (when
// asked) the bytes themselves.
async function timed(t0, res, keep = false) {
  if (res.status !== 200) throw new Error(`answered ${res.status}: ${await res.text()}`);
  const parts = [];
  let size = 0;
  for await (const chunk of res.body) {
    size += chunk.length;
    if (keep) parts.push(chunk);
  }
  return { ms: performance.now() - t0, size, bytes: keep ? Buffer.concat(parts) : null };
}

const state = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-export-bench-"));
const { mf, url } = await startRunner({
  bundleDir: path.join(ROOT, "build/payload/runner-test/frontdoor"),
  persistDir: state,
  vars: { TAVRINE_PASSWORD: PASSWORD, TAVRINE_MAX_WORKSPACE_STORAGE_BYTES: String(4 * TOTAL + 1048576) },
  // Thousands of uploads from one client: the coarse limiter out of the way.
  rateLimit: { limit: 1000000, period: 60 },
  inspectorPort: process.env.BENCH_PROFILE ? INSPECTOR_PORT : 0,
});
try {
  const headers = { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": "203.0.113.90" };
  const post = async (p, body, extra = {}) => {
    const res = await fetch(`${url}${p}`, {
      method: "POST",
      headers: { ...headers, "content-type": "application/json", ...extra },
      body: JSON.stringify(body),
    });
    const out = await res.json();
    if (!res.ok) throw new Error(`${p} answered ${res.status}: ${JSON.stringify(out)}`);
    return out;
  };

  // Fill: every file uploaded through the route, then one complete commit.
  const { id } = await post("/api/workspaces", { name: "export bench" }, { "idempotency-key": "export-bench-create" });
  const sizes = fileSizes(FILES, TOTAL, MAX_FILE);
  const files = sizes.map((size, i) => ({
    path: `src/m${String(Math.floor(i / 100)).padStart(2, "0")}/f${String(i).padStart(4, "0")}.bin`,
    size,
  }));
  const fillStart = performance.now();
  let nextFile = 0;
  const uploader = async () => {
    while (nextFile < files.length) {
      const file = files[nextFile++];
      const bytes = randomBytes(file.size);
      file.sha256 = sha(bytes);
      for (;;) {
        const res = await fetch(`${url}/api/workspaces/${id}/files/${file.path}`, {
          method: "PUT",
          headers: {
            ...headers,
            "content-type": "application/octet-stream",
            "x-tavrine-sha256": file.sha256,
            "x-tavrine-size": String(file.size),
          },
          body: bytes,
        });
        const out = await res.json();
        if (res.status === 200) {
          file.r2Key = out.file.r2Key;
          break;
        }
        if (res.status !== 409 || !res.headers.get("retry-after")) throw new Error(`upload answered ${res.status}: ${JSON.stringify(out)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: CONCURRENCY }, uploader));
  const committed = await post(`/api/workspaces/${id}/commit-upload`, {
    complete: true,
    files: files.map((f) => ({ path: f.path })),
  });
  const fillMs = performance.now() - fillStart;
  const total = sizes.reduce((a, b) => a + b, 0);
  console.log(
    `workspace: ${files.length} files, ${mib(total)} MiB (largest ${mib(Math.max(...sizes))} MiB), version ${committed.version}`,
  );
  console.log(`fill    : ${(fillMs / 1000).toFixed(1)} s through the upload route (${CONCURRENCY} in flight), ${(total / 1048576 / (fillMs / 1000)).toFixed(1)} MiB/s`);

  // The export orders files by path; the plain read takes the same order.
  const ordered = [...files].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const keys = ordered.map((f) => f.r2Key);
  const plain = async (keep = false) => {
    const t0 = performance.now();
    const res = await fetch(`${url}/api/__test/r2-read`, {
      method: "POST",
      headers: { ...headers, "content-type": "application/json" },
      body: JSON.stringify({ keys }),
    });
    return timed(t0, res, keep);
  };
  const exported = async (keep = false) => {
    const t0 = performance.now();
    return timed(t0, await fetch(`${url}/api/workspaces/${id}/export`, { headers }), keep);
  };

  // Warm-up round, checked: the export is the preamble and then every file's
  // bytes in path order, the plain read the same bytes without the preamble.
  const warmPlain = await plain(true);
  const warmExport = await exported(true);
  const stream = warmExport.bytes;
  const firstLine = stream.indexOf(10);
  const secondLine = stream.indexOf(10, firstLine + 1);
  if (stream.subarray(0, firstLine + 1).toString() !== MAGIC) throw new Error("export does not start with the magic line");
  const manifest = JSON.parse(stream.subarray(firstLine + 1, secondLine).toString());
  if (manifest.files.map((f) => f.path).join("\n") !== ordered.map((f) => f.path).join("\n"))
    throw new Error("export manifest lists other files");
  const content = stream.subarray(secondLine + 1);
  if (content.length !== total || warmPlain.size !== total || !content.equals(warmPlain.bytes))
    throw new Error(`content differs: export ${content.length}, plain read ${warmPlain.size}, expected ${total}`);
  let offset = 0;
  for (const f of ordered) {
    if (sha(content.subarray(offset, offset + f.size)) !== f.sha256) throw new Error(`export content of ${f.path} differs`);
    offset += f.size;
  }
  const preamble = secondLine + 1;

  const p = [];
  const e = [];
  let plainPeak = 0;
  let exportPeak = 0;
  const before = workerdMemory();
  for (let i = 0; i < ROUNDS; i++) {
    resetPeak();
    p.push((await plain()).ms);
    plainPeak = Math.max(plainPeak, workerdMemory().peak);
    resetPeak();
    e.push((await exported()).ms);
    exportPeak = Math.max(exportPeak, workerdMemory().peak);
  }
  const pMs = median(p);
  const eMs = median(e);
  const rate = (bytes, ms) => (bytes / 1048576 / (ms / 1000)).toFixed(1);
  console.log(`${ROUNDS} rounds after a checked warm-up, medians:`);
  console.log(`plain R2 read: ${pMs.toFixed(0)} ms, ${rate(total, pMs)} MiB/s  (rounds ${p.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`export       : ${eMs.toFixed(0)} ms, ${rate(total + preamble, eMs)} MiB/s, preamble ${(preamble / 1024).toFixed(0)} KiB  (rounds ${e.map((x) => x.toFixed(0)).join(" ")})`);
  console.log(`ratio        : ${(eMs / pMs).toFixed(2)}x (target <= 1.3x)`);
  const after = workerdMemory();
  console.log(
    `workerd memory: resident ${mib(before.rss)} MiB before the rounds, ${mib(after.rss)} MiB after; peak during a plain read ${mib(plainPeak)} MiB, during an export ${mib(exportPeak)} MiB`,
  );

  if (process.env.BENCH_PROFILE) {
    const profile = await profileIsolate({ port: INSPECTOR_PORT, interval: 200, work: () => exported() });
    if (process.env.BENCH_PROFILE_OUT) fs.writeFileSync(process.env.BENCH_PROFILE_OUT, JSON.stringify(profile));
    printSelfTimes(profile, { title: "profile of the runner isolate during one export" });
  }
} finally {
  await mf.dispose();
  fs.rmSync(state, { recursive: true, force: true });
}
