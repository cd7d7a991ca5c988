// Usage limits and idempotent operations through the real module: the
// owner-usage object serialises admissions and operation records.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { startTestRunner } from "./harness.mjs";

const PASSWORD = "usage-test-password";
let clientCounter = 0;

describe("usage limits and idempotent operations", () => {
  let runner;
  before(async () => {
    runner = await startTestRunner({
      bundle: "runner-test/frontdoor",
      vars: {
        TAVRINE_PASSWORD: PASSWORD,
        TAVRINE_MAX_CONCURRENT_COMPLETIONS: "3",
        TAVRINE_MAX_DAILY_BROWSER_REQUESTS: "3",
      },
    });
  });
  after(() => runner?.close());

  const call = (path, { method = "POST", body, headers = {} } = {}) =>
    runner.fetch(path, {
      method,
      headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": `203.0.113.${++clientCounter % 250}`, ...headers },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  const callJson = async (path, options) => {
    const res = await call(path, options);
    return { status: res.status, headers: res.headers, body: await res.json() };
  };
  const object = (binding, method, args = {}) =>
    callJson(`/api/__test/call/${binding}/${method}`, { body: args }).then((r) => r.body.result);

  test("two concurrent creates with one key: exactly one executes, both get its answer", async () => {
    const body = { payload: { prompt: "build it", model: "@cf/x" }, delayMs: 300 };
    const headers = { "idempotency-key": "concurrent-key-1" };
    const [a, b] = await Promise.all([
      callJson("/api/__test/idempotent", { body, headers }),
      callJson("/api/__test/idempotent", { body, headers }),
    ]);
    assert.equal(a.status, 201);
    assert.equal(b.status, 201);
    assert.deepEqual(a.body, b.body);
    assert.equal(a.body.execution, 1);
    const count = await callJson(`/api/__test/executions?resourceId=${a.body.resourceId}`, { method: "GET" });
    assert.equal(count.body.executions, 1);
  });

  test("a slow executor makes a waiting retry answer 503 in progress", async () => {
    const body = { payload: { n: 1 }, delayMs: 5000 };
    const headers = { "idempotency-key": "slow-key-0001" };
    const first = callJson("/api/__test/idempotent", { body, headers });
    await new Promise((r) => setTimeout(r, 200));
    const waiting = await callJson("/api/__test/idempotent", { body, headers });
    assert.equal(waiting.status, 503);
    assert.equal(waiting.headers.get("retry-after"), "1");
    assert.deepEqual(waiting.body, { error: "idempotency operation is still in progress" });
    assert.equal((await first).status, 201);
  });

  test("replay, payload conflict, operationId and key errors", async () => {
    const body = { payload: { prompt: "x", options: { b: 1, a: [1, { d: 2, c: null }] } } };
    const first = await callJson("/api/__test/idempotent", { body, headers: { "idempotency-key": "replay-key-01" } });
    assert.equal(first.status, 201);
    // Same payload with its keys in another order, key given as operationId.
    const reordered = { payload: { options: { a: [1, { c: null, d: 2 }], b: 1 }, prompt: "x" }, operationId: "replay-key-01" };
    const again = await callJson("/api/__test/idempotent", { body: reordered });
    assert.equal(again.status, 201);
    assert.deepEqual(again.body, first.body);
    assert.equal(again.headers.get("content-type"), "application/json; charset=UTF-8");
    const other = await callJson("/api/__test/idempotent", {
      body: { payload: { prompt: "y" } },
      headers: { "idempotency-key": "replay-key-01" },
    });
    assert.equal(other.status, 409);
    assert.deepEqual(other.body, { error: "idempotency key was already used with a different payload" });

    for (const [headers, extra, message] of [
      [{ "idempotency-key": "header-key-1" }, { idempotencyKey: "body-key-22" }, "conflicting idempotency keys"],
      [{ "idempotency-key": "short-7" }, {}, "invalid idempotency key"],
      [{ "idempotency-key": "has/slash-1" }, {}, "invalid idempotency key"],
      [{}, { requireKey: true }, "idempotency key is required"],
    ]) {
      const res = await callJson("/api/__test/idempotent", { body: { payload: {}, ...extra }, headers });
      assert.equal(res.status, 400);
      assert.deepEqual(res.body, { error: message });
    }
    const same = await callJson("/api/__test/idempotent", {
      body: { payload: {}, idempotencyKey: "same-key-0001" },
      headers: { "idempotency-key": "same-key-0001" },
    });
    assert.equal(same.status, 201);
  });

  test("an aborted operation executes again on retry", async () => {
    const headers = { "idempotency-key": "abort-key-001" };
    const failed = await callJson("/api/__test/idempotent", { body: { payload: {}, fail: true }, headers });
    assert.equal(failed.status, 500);
    const retried = await callJson("/api/__test/idempotent", { body: { payload: {} }, headers });
    assert.equal(retried.status, 201);
    assert.equal(retried.body.state, "execute");
    const replayed = await callJson("/api/__test/idempotent", { body: { payload: {} }, headers });
    assert.deepEqual(replayed.body, retried.body);
  });

  test("concurrent model requests beyond the limit answer 429 with retry-after", async () => {
    const held = Array.from({ length: 3 }, () => call("/api/__test/costly?kind=model&holdMs=3000"));
    for (let i = 0; i < 100 && (await object("OWNER_USAGE", "usageSnapshot")).modelInFlight < 3; i++)
      await new Promise((r) => setTimeout(r, 20));
    const refused = await callJson("/api/__test/costly?kind=model");
    assert.equal(refused.status, 429);
    assert.equal(refused.headers.get("retry-after"), "1");
    assert.deepEqual(refused.body, { error: "too many concurrent model requests" });
    for (const res of await Promise.all(held)) assert.equal(res.status, 200);
    assert.equal((await callJson("/api/__test/costly?kind=model")).status, 200);
  });

  test("failed work releases its reservation", async () => {
    for (let i = 0; i < 5; i++) {
      const res = await callJson("/api/__test/costly?kind=model&fail=1");
      assert.equal(res.status, 500);
      assert.deepEqual(res.body, { error: "work failed" });
    }
    assert.equal((await object("OWNER_USAGE", "usageSnapshot")).modelInFlight, 0);
  });

  test("a spent daily budget answers 403 budget_exhausted", async () => {
    for (let i = 0; i < 3; i++) assert.equal((await callJson("/api/__test/costly?kind=browser")).status, 200);
    const spent = await callJson("/api/__test/costly?kind=browser");
    assert.equal(spent.status, 403);
    assert.deepEqual(spent.body, { error: "daily browser request budget exhausted", code: "budget_exhausted" });
  });

  test("reconciliation counts sessions that the registry knows but the count lost", async () => {
    const ids = ["11111111-1111-4111-8111-111111111111", "22222222-2222-4222-9222-222222222222"];
    for (const id of ids)
      await object("REGISTRY", "upsert", { id, repo: "ws", prompt: "p", status: "running", createdAt: 1, updatedAt: 1, workspaceId: "w-1" });
    await object("REGISTRY", "upsert", { id: "33333333-3333-4333-a333-333333333333", repo: "ws", prompt: "p", status: "done", createdAt: 1, updatedAt: 1 });
    // A reservation that never got confirmed is swept by its expiry; the two
    // live sessions were never admitted here (a leaked count).
    const before = await object("OWNER_USAGE", "usageSnapshot");
    assert.equal(before.sessions, 0);
    assert.equal((await callJson("/api/__test/reconcile")).status, 200);
    const afterSnap = await object("OWNER_USAGE", "usageSnapshot");
    assert.equal(afterSnap.sessions, 2);
    assert.equal(afterSnap.workspaces, 1);
    const full = await object("OWNER_USAGE", "reserveResource", { kind: "session", id: "new-session", limit: 2 });
    assert.deepEqual(full, { ok: false, reason: "capacity", retryAfter: 30 });
    const existing = await object("OWNER_USAGE", "reserveResource", { kind: "session", id: ids[0], limit: 2 });
    assert.deepEqual(existing, { ok: true, existing: true });
  });
});
