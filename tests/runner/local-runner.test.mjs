// scripts/local-runner: starts, serves, persists state across restarts,
// stops cleanly on SIGTERM and SIGINT, and forwards its AI binding to an
// OpenAI-compatible server given with --model-url.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeOpenAI } from "../fake-openai/server.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

function start(stateDir, args = ["--bundle", "runner-test"], env = {}) {
  const child = spawn(path.join(ROOT, "scripts/local-runner"), ["--port", "0", "--state", stateDir, ...args], {
    env: { ...process.env, TAVRINE_PASSWORD: "local-secret", ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const ready = new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`exited ${code}: ${stderr}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return { child, ready, exited, stderr: () => stderr };
}

test("local runner persists state under --state and stops cleanly on signals", { timeout: 90000 }, async () => {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-runner-"));
  try {
    const first = start(stateDir);
    const url = await first.ready;
    const sql = await (await fetch(`${url}/__test/sql?name=persist`)).json();
    assert.equal(sql.afterCommit, 2);
    const add = await fetch(`${url}/__test/work?id=5&delays=1,1,1`);
    assert.equal(add.status, 200);
    first.child.kill("SIGTERM");
    assert.deepEqual(await first.exited, { code: 0, signal: null });
    assert.ok(fs.readdirSync(stateDir).length > 0, "state folder is empty");

    const second = start(stateDir);
    const url2 = await second.ready;
    // The SQL table written by the first process is still there.
    const res = await fetch(`${url2}/__test/work?id=10&delays=1,1,1`);
    assert.equal(res.status, 200);
    second.child.kill("SIGINT");
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.match(second.stderr(), /stopped \(SIGINT\)/);
  } finally {
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
});

test("local runner refuses bad arguments", () => {
  return new Promise((resolve) => {
    const child = spawn(path.join(ROOT, "scripts/local-runner"), ["--port", "x"], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    child.on("exit", (code) => {
      assert.equal(code, 2);
      assert.match(err, /--port must be a port number/);
      resolve();
    });
  });
});

async function complete(url, body) {
  return fetch(`${url}/api/complete`, {
    method: "POST",
    headers: { authorization: "Bearer local-secret", "content-type": "application/json" },
    body: JSON.stringify({ messages: [{ role: "user", content: "hi" }], ...body }),
  });
}

test("local runner forwards its model to --model-url, tool calls streamed", { timeout: 90000 }, async () => {
  const model = await startFakeOpenAI();
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-runner-"));
  const runner = start(stateDir, ["--model-url", `${model.url}/v1/`, "--model", "qwen-local"], {
    TAVRINE_MODEL_API_KEY: "model-key",
  });
  try {
    const url = await runner.ready;
    model.queue({ kind: "toolCall", name: "list_files", arguments: { ref: "main" } });
    const res = await complete(url, { stream: true, tools: [{ name: "list_files", description: "Lists", parameters: {} }] });
    assert.equal(res.status, 200);
    const lines = (await res.text()).split("\n").filter(Boolean).map((l) => JSON.parse(l));
    const final = lines.at(-1);
    assert.equal(final.type, "final", JSON.stringify(lines));
    assert.equal(final.model, "qwen-local");
    assert.deepEqual(final.toolCalls, [{ id: "call_fake_1", name: "list_files", arguments: '{"ref":"main"}' }]);
    const sent = model.requests.at(-1);
    assert.equal(sent.path, "/v1/chat/completions");
    assert.equal(sent.headers.authorization, "Bearer model-key");
    assert.equal(sent.body.model, "qwen-local");
    assert.equal(sent.body.stream, true);
  } finally {
    runner.child.kill("SIGTERM");
    await runner.exited;
    await model.close();
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
});

test("local runner without a model says how to give it one", { timeout: 90000 }, async () => {
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-runner-"));
  const runner = start(stateDir, []);
  try {
    const url = await runner.ready;
    const res = await complete(url, {});
    assert.equal(res.status, 502);
    const body = await res.json();
    assert.match(body.error, /no model is configured for the local runner; start it with --model-url URL/);
    assert.match(runner.stderr(), /no --model-url given/);
  } finally {
    runner.child.kill("SIGTERM");
    await runner.exited;
    fs.rmSync(stateDir, { recursive: true, force: true });
  }
});
