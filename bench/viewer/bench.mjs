// The viewer's weight and first paint: every file of build/payload/viewer
// with its gzip and brotli sizes (what a browser downloads from the
// runner), then the page loaded in chromium from the local runner, logged
// in, five times: first paint, first contentful paint, and the time until
// the session list is live (its socket up).
//   node bench/viewer/bench.mjs
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { PASSWORD, ROOT, launchBrowser, startStack } from "../../tests/viewer/harness.mjs";

const DIR = path.join(ROOT, "build/payload/viewer");
const TARGET = 100 * 1024;
const LOADS = 5;

function files(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)]));
}

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
let raw = 0;
let gz = 0;
let br = 0;
console.log("file                      raw        gzip       brotli");
for (const file of files(DIR).sort()) {
  const bytes = fs.readFileSync(file);
  const g = zlib.gzipSync(bytes, { level: 9 }).length;
  const b = zlib.brotliCompressSync(bytes).length;
  raw += bytes.length;
  gz += g;
  br += b;
  console.log(`${path.relative(DIR, file).padEnd(24)}${kib(bytes.length).padStart(10)} ${kib(g).padStart(10)} ${kib(b).padStart(10)}`);
}
console.log(`${"whole viewer".padEnd(24)}${kib(raw).padStart(10)} ${kib(gz).padStart(10)} ${kib(br).padStart(10)}`);
console.log(`target: under ${kib(TARGET)} compressed -> gzip ${(gz / TARGET * 100).toFixed(0)}% of it`);

const stack = await startStack({ decide: () => ({ text: "ok" }) });
const browser = await launchBrowser();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const runs = [];
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await context.addInitScript((pw) => sessionStorage.setItem("tavrine_password", pw), PASSWORD);
    const page = await context.newPage();
    const started = Date.now();
    await page.goto(stack.url);
    await page.locator("#list-conn.up").waitFor();
    const live = Date.now() - started;
    const paints = await page.evaluate(() => Object.fromEntries(performance.getEntriesByType("paint").map((e) => [e.name, e.startTime])));
    const transferred = await page.evaluate(() =>
      performance.getEntriesByType("resource").concat(performance.getEntriesByType("navigation")).reduce((n, e) => n + (e.transferSize || 0), 0),
    );
    runs.push({ fp: paints["first-paint"], fcp: paints["first-contentful-paint"], live, transferred });
    await context.close();
  }
  console.log(
    `local runner, ${LOADS} cold loads (median): first paint ${median(runs.map((r) => r.fp)).toFixed(0)} ms, ` +
      `first contentful paint ${median(runs.map((r) => r.fcp)).toFixed(0)} ms, list live ${median(runs.map((r) => r.live))} ms, ` +
      `transferred (gzip as served locally, headers and API answers included) ${kib(median(runs.map((r) => r.transferred)))}`,
  );
} finally {
  await browser.close();
  await stack.stop();
}
