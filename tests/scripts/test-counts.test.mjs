// The test command's closing line: a test that cannot run because the
// keyring or node is missing counts as skipped, never as passed, and a
// strict run (CI) fails on it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const MISSING = new Set(["node", "nodejs", "dbus-run-session", "gnome-keyring-daemon"]);

// A PATH with every program of the current one except the missing ones.
function pathWithout() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-path-"));
  for (const from of process.env.PATH.split(":")) {
    let names = [];
    try {
      names = fs.readdirSync(from);
    } catch {
      continue;
    }
    for (const name of names) {
      const target = path.join(dir, name);
      if (MISSING.has(name) || fs.existsSync(target)) continue;
      fs.symlinkSync(path.join(from, name), target);
    }
  }
  return dir;
}

function runTests(env) {
  const logs = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-logs-"));
  const r = spawnSync("bash", [path.join(ROOT, "scripts/test")], {
    cwd: ROOT,
    encoding: "utf8",
    env: { ...process.env, TAVRINE_STRICT: "0", TAVRINE_TEST_LOGDIR: logs, TAVRINE_CTEST_ARGS: "-R ^Secrets\\.", ...env },
  });
  fs.rmSync(logs, { recursive: true, force: true });
  const last = r.stdout.trim().split("\n").pop();
  return { status: r.status, last, stdout: r.stdout };
}

test("with the keyring the secret-store tests pass", () => {
  const r = runTests({ TAVRINE_NODE_TESTS: "none" });
  assert.equal(r.last, "3 passed, 0 failed, 0 skipped", r.stdout);
  assert.equal(r.status, 0);
});

test("without keyring and node the same tests and a node suite count as skipped", () => {
  const bin = pathWithout();
  try {
    const env = { PATH: bin, DBUS_SESSION_BUS_ADDRESS: "", TAVRINE_NODE_TESTS: "tests/fake-openai/fake-openai.test.mjs" };
    const r = runTests(env);
    assert.equal(r.last, "0 passed, 0 failed, 4 skipped", r.stdout);
    assert.match(r.stdout, /note: node is not installed: 1 JavaScript test files not run/);
    assert.equal(r.status, 0);
    const strict = runTests({ ...env, TAVRINE_STRICT: "1" });
    assert.equal(strict.last, "0 passed, 0 failed, 4 skipped");
    assert.notEqual(strict.status, 0);
  } finally {
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
