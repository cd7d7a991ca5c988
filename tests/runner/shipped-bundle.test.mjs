// The bundle that ships (build/payload/runner/) carries no test code: its
// module exports exactly the bridge's entry points and holds none of the test
// builds' routes, and its Worker entry exports only the deployed classes. The
// test builds (build/payload/runner-test/) are looked at the same way, so the
// checks are seen to find test code where it is.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const PAYLOAD = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../build/payload");
const SHIPPED = path.join(PAYLOAD, "runner");
const TEST_BUNDLES = [path.join(PAYLOAD, "runner-test"), path.join(PAYLOAD, "runner-test/frontdoor")];

// What the host calls, and nothing else.
const BRIDGE_EXPORTS = [
  "_initialize",
  "memory",
  "tv_event",
  "tv_event_abort",
  "tv_fetch",
  "tv_init",
  "tv_object_drop",
  "tv_object_new",
  "tv_resume",
  "tv_scratch",
  "tv_transaction_body",
];
const DEPLOYED_CLASSES = ["SessionDO", "RegistryDO", "WorkspaceDO", "OwnerUsageDO", "TavrineThinkAgent"];

const moduleOf = (dir) => new WebAssembly.Module(fs.readFileSync(path.join(dir, "runner.wasm")));
const exportsOf = (dir) => WebAssembly.Module.exports(moduleOf(dir)).map((e) => e.name).sort();
// Test routes all live under "__test"; test hooks of the host under "__host".
const testMarks = (dir) =>
  ["__test", "__host", "BridgeTestDO"].filter(
    (mark) =>
      fs.readFileSync(path.join(dir, "runner.wasm")).includes(mark) ||
      fs.readFileSync(path.join(dir, "index.js"), "utf8").includes(mark),
  );

test("the shipped bundle is the entry, the bridge and the module, nothing more", () => {
  assert.deepEqual(fs.readdirSync(SHIPPED).sort(), ["bridge.js", "index.js", "runner.wasm"]);
});

test("the shipped module exports only the bridge's entry points and imports only the host", () => {
  assert.deepEqual(exportsOf(SHIPPED), BRIDGE_EXPORTS);
  const importModules = new Set(WebAssembly.Module.imports(moduleOf(SHIPPED)).map((i) => i.module));
  assert.deepEqual([...importModules].sort(), ["tavrine", "wasi_snapshot_preview1"]);
});

test("the shipped bundle holds no test routes, hooks or classes; the test bundles do", () => {
  assert.deepEqual(testMarks(SHIPPED), []);
  for (const dir of TEST_BUNDLES) assert.ok(testMarks(dir).includes("__test"), `${dir} shows no test routes`);
});

test("the shipped Worker entry exports the deployed classes and their canary names only", async () => {
  const source = fs.readFileSync(path.join(SHIPPED, "index.js"), "utf8");
  const exported = [...source.matchAll(/^export const (\w+)/gm)].map((m) => m[1]).sort();
  const expected = [...DEPLOYED_CLASSES, ...DEPLOYED_CLASSES.map((c) => `Canary${c}`)].sort();
  assert.deepEqual(exported, expected);
  assert.match(source, /^export default worker;$/m);
});
