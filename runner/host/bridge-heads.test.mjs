// Request and response heads across the bridge: what the module sees of a
// request, and response headers that a name -> value record cannot carry.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startTestRunner } from "../../tests/runner/harness.mjs";

let runner;
before(async () => {
  runner = await startTestRunner();
});
after(async () => {
  await runner?.close();
});

const seen = (body, name) => body.headers.filter(([k]) => k === name).map(([, v]) => v);

describe("bridge heads", () => {
  test("the module sees the request's method, URL and headers; heads of any size, one after another", async () => {
    // A long head first, then a short one: the second must not see leftovers.
    const cases = [
      { method: "PATCH", query: "?a=1&b=%C3%A9", headers: { "x-one": "1", "x-long": "v".repeat(20000) } },
      { method: "GET", query: "", headers: { "x-two": "two words", "X-Mixed-Case": "Value: with colon" } },
      { method: "DELETE", query: "?x=%0A", headers: {} },
    ];
    for (const c of cases) {
      const url = `${runner.directUrl}/__test/headers${c.query}`;
      const res = await fetch(url, { method: c.method, headers: c.headers });
      assert.equal(res.status, 200);
      const body = await res.json();
      assert.equal(body.method, c.method);
      assert.equal(body.url, url);
      for (const [k, v] of Object.entries(c.headers)) assert.deepEqual(seen(body, k.toLowerCase()), [v], k);
      assert.equal(seen(body, "x-long").length, c.headers["x-long"] ? 1 : 0);
      // Names arrive as the platform gives them (lower case), each once.
      const names = body.headers.map(([k]) => k);
      assert.deepEqual(names, [...new Set(names)]);
      assert.ok(names.every((k) => k === k.toLowerCase()));
    }
  });

  test("repeated response headers and names an object would reorder or inherit", async () => {
    const repeat = await fetch(`${runner.directUrl}/__test/headers?mode=repeat`);
    assert.equal(repeat.status, 200);
    assert.deepEqual(repeat.headers.getSetCookie(), ["a=1", "b=2"]);
    assert.equal(repeat.headers.get("x-b"), "first, second");
    assert.equal(repeat.headers.get("content-type"), "application/json; charset=UTF-8");

    const names = await fetch(`${runner.directUrl}/__test/headers?mode=names`);
    assert.equal(names.status, 200);
    for (const [k, v] of [["x-z", "z"], ["9lives", "cat"], ["constructor", "c"], ["__proto__", "p"]])
      assert.equal(names.headers.get(k), v, k);
    assert.equal(typeof (await names.json()).method, "string");
  });

  test("a response header value from the query reaches the client; a line break in it never splits it", async () => {
    const plain = await fetch(`${runner.directUrl}/__test/headers?value=${encodeURIComponent("plain value")}`);
    assert.equal(plain.headers.get("x-value"), "plain value");
    await plain.arrayBuffer();

    const res = await fetch(`${runner.directUrl}/__test/headers?value=${encodeURIComponent("a\nx-injected\nyes")}`);
    await res.arrayBuffer();
    assert.equal(res.headers.get("x-injected"), null);
    assert.notEqual(res.status, 200, "an invalid header value is refused, as the platform refuses it");
  });
});
