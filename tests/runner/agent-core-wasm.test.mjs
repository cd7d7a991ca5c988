// The agent core built for wasm32 runs its own checks (a scripted run of the
// loop with a tool, the stream parser, regular expressions and exceptions)
// under node's WASI.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { WASI } from "node:wasi";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const MODULE = path.join(ROOT, "build/wasm/agent-core/agent-core-link-check.wasm");

test("agent core checks pass inside wasm32", async () => {
  assert.ok(fs.existsSync(MODULE), `${MODULE} is missing (run make build)`);
  const wasi = new WASI({ version: "preview1", args: [], env: {} });
  const module = await WebAssembly.compile(fs.readFileSync(MODULE));
  const instance = await WebAssembly.instantiate(module, wasi.getImportObject());
  wasi.initialize(instance);
  assert.equal(instance.exports.agent_core_check(), 63);
});
