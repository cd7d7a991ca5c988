// The agent core built for wasm32 runs its own checks (a scripted run of the
// loop with a tool, the stream reader and its shape reuse, the error
// classifiers, exceptions) under node's WASI; each check answers by name.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { WASI } from "node:wasi";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const MODULE = path.join(ROOT, "build/wasm/agent-core/agent-core-link-check.wasm");

const CHECKS = [
  "planningTextIsToolless",
  "summaryIsNotPlanning",
  "providerQuotaError",
  "workersAIQuotaError",
  "loopRunsAToolThenAnswers",
  "streamJoinsTextAcrossChunks",
  "secondChunkReadThroughFirstShape",
  "exceptionKeepsItsText",
];

test("agent core checks pass inside wasm32", async (t) => {
  assert.ok(fs.existsSync(MODULE), `${MODULE} is missing (run make build)`);
  const wasi = new WASI({ version: "preview1", args: [], env: {} });
  const module = await WebAssembly.compile(fs.readFileSync(MODULE));
  assert.deepEqual(
    WebAssembly.Module.exports(module).map((e) => e.name).sort(),
    ["_initialize", "agent_core_checks", "memory"],
  );
  const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
  wasi.initialize(instance);
  const ptr = instance.exports.agent_core_checks();
  const memory = new Uint8Array(instance.exports.memory.buffer);
  const results = JSON.parse(new TextDecoder().decode(memory.subarray(ptr, memory.indexOf(0, ptr))));
  assert.deepEqual(Object.keys(results).sort(), [...CHECKS].sort());
  for (const name of CHECKS) await t.test(name, () => assert.equal(results[name], true));
});
