// The session registry's push socket through the real module.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startTestRunner } from "./harness.mjs";

const PASSWORD = "registry-socket-pw";
let runner;
before(async () => {
  runner = await startTestRunner({ bundle: "runner-test/frontdoor", vars: { TAVRINE_PASSWORD: PASSWORD } });
});
after(() => runner?.close());

function connect() {
  const ws = new WebSocket(runner.url.replace(/^http/, "ws") + "/api/sessions/ws", [
    "tavrine",
    "bearer." + Buffer.from(PASSWORD).toString("base64url"),
  ]);
  const queue = [];
  const waiters = [];
  ws.on("message", (data) => {
    const text = data.toString();
    const w = waiters.shift();
    if (w) w(text);
    else queue.push(text);
  });
  const next = (ms = 3000) =>
    queue.length
      ? Promise.resolve(queue.shift())
      : new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error("no message")), ms);
          waiters.push((t) => (clearTimeout(timer), resolve(t)));
        });
  return new Promise((resolve, reject) => {
    ws.on("open", () => resolve({ ws, next }));
    ws.on("error", reject);
  });
}

const registry = (method, args) =>
  fetch(`${runner.url}/api/__test/call/REGISTRY/${method}`, {
    method: "POST",
    headers: { authorization: PASSWORD },
    body: JSON.stringify(args),
  }).then((r) => r.json());

test("viewers hear sessions_changed on connect and after every change", async () => {
  const a = await connect();
  const b = await connect();
  const changed = JSON.stringify({ type: "sessions_changed" });
  assert.equal(await a.next(), changed);
  assert.equal(await b.next(), changed);
  const id = "44444444-4444-4444-8444-444444444444";
  const steps = [
    ["upsert", { id, repo: "o/r", prompt: "p", status: "queued", createdAt: 5, updatedAt: 5 }],
    ["rename", { id, title: "Named" }],
    ["setPinned", { id, pinned: true }],
    ["remove", { id }],
  ];
  for (const [method, args] of steps) {
    await registry(method, args);
    assert.equal(await a.next(), changed, method);
    assert.equal(await b.next(), changed, method);
  }
  // Workspace bookkeeping is silent; "ping" is answered with "pong".
  await registry("registerWorkspace", { id: "w" });
  a.ws.send("ping");
  assert.equal(await a.next(), "pong");
  a.ws.close();
  // The remaining viewer still hears changes after the other left.
  await registry("upsert", { id, repo: "o/r", prompt: "p", status: "running", createdAt: 5, updatedAt: 6 });
  assert.equal(await b.next(), changed);
  const list = await registry("list", {});
  assert.equal(list.result.total, 1);
  assert.equal(list.result.sessions[0].status, "running");
  b.ws.close();
});
