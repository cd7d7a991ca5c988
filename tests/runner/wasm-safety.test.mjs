// The module's own safety under workerd: a shadow stack that overflows traps
// (the stack lies below the static data), the deepest JSON the runner reads
// fits the stack with room to spare, and the model error classifiers read
// only the start of a 1 MiB error body.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startTestRunner } from "./harness.mjs";

let runner;
before(async () => {
  runner = await startTestRunner();
});
after(async () => {
  await runner?.close();
});

const stats = async () => (await runner.json("/__host/stats")).body;
const stack = async (reset = false) => (await runner.json(`/__test/stack${reset ? "?reset=1" : ""}`)).body;

describe("wasm safety", () => {
  test("a stack overflow traps: the request gets 500, the next one a fresh instance", async () => {
    const { sizeBytes } = await stack();
    const kib = sizeBytes / 1024;
    // One KiB of stack per call: a quarter of the stack fits; 8 KiB past its
    // end runs off the start of memory (with the stack above the static data
    // it would overwrite them instead and answer 200).
    const fits = await runner.json(`/__test/recurse?depth=${kib / 4}`);
    assert.equal(fits.status, 200);
    assert.equal(fits.body.depth, kib / 4);
    const before = await stats();
    const overflow = await runner.json(`/__test/recurse?depth=${kib + 8}`);
    assert.deepEqual({ status: overflow.status, body: overflow.body }, { status: 500, body: { error: "internal error" } });
    const next = await runner.json("/__test/echo?x=after-overflow");
    assert.deepEqual({ status: next.status, body: next.body }, { status: 200, body: { x: "after-overflow" } });
    assert.equal((await stats()).generation, before.generation + 1);
    // The fresh instance's static data is whole: a request that walks deep JSON works.
    const deep = await runner.json("/__test/deep-json?depth=64");
    assert.deepEqual(deep.body, { same: true, roundTrip: true });
  });

  test("JSON as deep as the model providers accept (256 levels) uses under a quarter of the stack", async () => {
    await stack(true);
    const deep = await runner.json("/__test/deep-json?depth=256");
    assert.deepEqual({ status: deep.status, body: deep.body }, { status: 200, body: { same: true, roundTrip: true } });
    const { sizeBytes, peakBytes } = await stack();
    assert.ok(peakBytes > 4096, `the walk must show on the stack (peak ${peakBytes} bytes)`);
    assert.ok(peakBytes < sizeBytes / 4, `peak ${peakBytes} of ${sizeBytes} bytes`);
  });

  test("a 1 MiB model error body is classified by its start", async () => {
    const MiB = 1 << 20;
    const fill = (unit) => unit.repeat(Math.ceil(MiB / unit.length)).slice(0, MiB);
    const cases = [
      // name, body, expected classes
      ["reason first", "Daily quota exhausted. " + fill("a"), { transient: false, quota: true, quotaText: true, gatewayCredits: false }],
      ["reason past the start", fill("a") + " daily quota exhausted", { transient: false, quota: false, quotaText: false, gatewayCredits: false }],
      ["capacity, then noise", "Capacity temporarily exceeded " + fill("rate "), { transient: true, quota: false, quotaText: false, gatewayCredits: false }],
      ["gateway words only", fill("ai gateway "), { transient: false, quota: false, quotaText: false, gatewayCredits: false }],
      ["credits, then gateway words", "AI Gateway credits exhausted " + fill("gateway credit "), { transient: false, quota: true, quotaText: true, gatewayCredits: true }],
    ];
    for (const [name, body, expected] of cases) {
      const res = await runner.json("/__test/classify", { method: "POST", body });
      assert.equal(res.status, 200, name);
      const { bytes, ...classes } = res.body;
      assert.equal(bytes, Buffer.byteLength(body), name);
      assert.deepEqual(classes, expected, name);
    }
  });
});
