// The runner's front door through the real module under workerd: gates,
// failure limiter, header forms, socket authentication, body caps, the JSON
// envelope and security headers.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import http from "node:http";
import { Readable } from "node:stream";
import WebSocket from "ws";
import { startTestRunner } from "./harness.mjs";
import { API_RATE_LIMIT } from "../../runner/host/miniflare-options.mjs";

const PASSWORD = "correct horse battery";
const bearerProtocol = (pw) => "bearer." + Buffer.from(pw, "utf8").toString("base64url");
const SECURITY_HEADERS = [
  "content-security-policy",
  "cross-origin-opener-policy",
  "permissions-policy",
  "referrer-policy",
  "strict-transport-security",
  "x-content-type-options",
  "x-frame-options",
];
let clientCounter = 0;
const newClient = () => `198.51.100.${++clientCounter}`;

function openSocket(url, protocols, headers = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols, { headers });
    let upgradeHeaders = null;
    const messages = [];
    ws.on("upgrade", (res) => (upgradeHeaders = res.headers));
    ws.on("message", (data) => messages.push(data.toString()));
    ws.on("open", () => resolve({ ws, upgradeHeaders, messages }));
    ws.on("unexpected-response", (_req, res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, body, headers: res.headers }));
    });
    ws.on("error", reject);
  });
}

describe("front door with a password", () => {
  let runner;
  before(async () => {
    runner = await startTestRunner({ bundle: "runner-test/frontdoor", vars: { TAVRINE_PASSWORD: PASSWORD } });
  });
  after(() => runner?.close());

  const get = (path, headers = {}) =>
    runner.fetch(path, { headers: { "cf-connecting-ip": headers.client ?? newClient(), ...headers } });

  test("the three authorization header forms are accepted; others are refused 401", async () => {
    for (const value of [`Bearer ${PASSWORD}`, `bearer ${PASSWORD}`, PASSWORD]) {
      const res = await get("/api/config", { authorization: value });
      assert.equal(res.status, 200, value);
      await res.arrayBuffer();
    }
    for (const value of [undefined, "Bearer wrong", `Bearer ${PASSWORD}x`, "x"]) {
      const res = await get("/api/config", value === undefined ? {} : { authorization: value });
      assert.equal(res.status, 401);
      assert.deepEqual(await res.json(), { error: "unauthorized" });
    }
  });

  test("the 20th failure answers 429 and locks the client for the window", async () => {
    const client = newClient();
    const attempt = (pw) => get("/api/config", { client, authorization: `Bearer ${pw}` });
    // A success before the 20th failure resets the count.
    for (let i = 0; i < 19; i++) assert.equal((await attempt("nope")).status, 401);
    assert.equal((await attempt(PASSWORD)).status, 200);
    for (let i = 1; i < 20; i++) assert.equal((await attempt("nope")).status, 401, `failure ${i}`);
    const locked = await attempt("nope");
    assert.equal(locked.status, 429);
    assert.deepEqual(await locked.json(), { error: "too many failed auth attempts — try again shortly" });
    const retry = Number(locked.headers.get("retry-after"));
    assert.ok(retry >= 1 && retry <= 60, `retry-after ${retry}`);
    // The right password is refused too, and the lock has the API headers.
    const right = await attempt(PASSWORD);
    assert.equal(right.status, 429);
    assert.equal(right.headers.get("x-frame-options"), "DENY");
    // Another client is unaffected.
    assert.equal((await get("/api/config", { authorization: PASSWORD })).status, 200);
  });

  test("GET /api/auth answers without a password, even once the coarse limiter refuses the client", async () => {
    const client = newClient();
    const probe = await get("/api/auth", { client });
    assert.equal(probe.status, 200);
    assert.deepEqual(await probe.json(), {
      required: true,
      configured: true,
      devBypass: false,
      deploymentName: "tavrine",
      releaseVersion: "0.2.5",
      ownershipMarker: "dev.tavrine.runner/v1",
    });
    // Spend the client's requests per minute. The limiter counts in windows
    // of the clock's minutes, and one may end during the loop and start the
    // count again: up to twice the limit may pass before a refusal.
    let refused = null;
    for (let sent = 0; sent <= 2 * API_RATE_LIMIT.limit && !refused; sent += 20) {
      const answers = await Promise.all(
        Array.from({ length: 20 }, () => get("/api/config", { client, authorization: PASSWORD })),
      );
      for (const res of answers) {
        if (res.status === 429 && !refused) refused = res;
        else await res.arrayBuffer();
      }
    }
    assert.ok(refused, "the coarse limiter never refused");
    assert.equal(refused.headers.get("retry-after"), "60");
    assert.deepEqual(await refused.json(), { error: "request rate limit exceeded" });
    const still = await get("/api/auth", { client });
    assert.equal(still.status, 200);
    await still.arrayBuffer();
  });

  test("the bearer subprotocol is accepted only on socket upgrades; upgrades carry no security headers", async () => {
    const url = runner.url.replace(/^http/, "ws") + "/api/sessions/ws";
    const ok = await openSocket(url, ["tavrine", bearerProtocol(PASSWORD)], { "cf-connecting-ip": newClient() });
    assert.ok(ok.ws, `upgrade refused: ${ok.status} ${ok.body}`);
    assert.equal(ok.ws.protocol, "tavrine");
    for (const name of SECURITY_HEADERS) assert.equal(ok.upgradeHeaders[name], undefined, name);
    ok.ws.close();

    const wrong = await openSocket(url, ["tavrine", bearerProtocol("nope")], { "cf-connecting-ip": newClient() });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.body, "unauthorized");
    for (const name of SECURITY_HEADERS) assert.equal(wrong.headers[name], undefined, name);

    const plain = await get("/api/config", { "sec-websocket-protocol": `tavrine, ${bearerProtocol(PASSWORD)}` });
    assert.equal(plain.status, 401);
    await plain.arrayBuffer();

    const unknown = await openSocket(runner.url.replace(/^http/, "ws") + "/api/other/ws", ["tavrine"], {
      authorization: `Bearer ${PASSWORD}`,
      "cf-connecting-ip": newClient(),
    });
    assert.equal(unknown.status, 404);
    assert.equal(unknown.body, "not found");

    // A session socket path reaches the session object only for a valid id.
    const sessionSocket = (id) =>
      openSocket(runner.url.replace(/^http/, "ws") + `/api/sessions/${id}/ws`, ["tavrine", bearerProtocol(PASSWORD)], {
        "cf-connecting-ip": newClient(),
      });
    const forwarded = await sessionSocket("123E4567-E89B-42D3-A456-426614174000");
    assert.ok(forwarded.ws, `upgrade refused: ${forwarded.status} ${forwarded.body}`);
    assert.equal(forwarded.ws.protocol, "tavrine");
    if (forwarded.messages.length === 0) await once(forwarded.ws, "message");
    const welcome = JSON.parse(forwarded.messages[0]);
    assert.equal(welcome.type, "welcome"); // from a session object that holds no session
    assert.equal(welcome.sessionId, "");
    forwarded.ws.close();
    const badVersion = await sessionSocket("123e4567-e89b-02d3-a456-426614174000");
    assert.equal(badVersion.status, 404);
    assert.equal(badVersion.body, "not found");
  });

  describe("bodies", () => {
    const CAP = 65536;
    const objectOfSize = (n) => {
      const text = JSON.stringify({ a: "x".repeat(n - 8) });
      assert.equal(Buffer.byteLength(text), n);
      return text;
    };
    // Each request on a connection of its own: the runtime's local server
    // drops a connection whose request body a refusal left unread, and a
    // client reusing it would get the reset instead of the next answer.
    const post = (body, headers = {}) =>
      new Promise((resolve, reject) => {
        let answered = false;
        const sized = typeof body === "string" ? { "content-length": Buffer.byteLength(body) } : {};
        const req = http.request(
          new URL("/api/__test/body", runner.url),
          {
            method: "POST",
            agent: false,
            headers: { authorization: PASSWORD, "cf-connecting-ip": newClient(), ...sized, ...headers },
          },
          (res) => {
            answered = true;
            const chunks = [];
            res.on("data", (c) => chunks.push(c));
            res.on("error", reject);
            res.on("end", () =>
              resolve(new Response(chunks.length ? Buffer.concat(chunks) : null, { status: res.statusCode, headers: res.headers })),
            );
          },
        );
        // A refusal may close the connection before the whole body is sent;
        // only an error before the answer fails the request.
        req.on("error", (e) => {
          if (!answered) reject(e);
        });
        if (body instanceof ReadableStream) Readable.fromWeb(body).pipe(req);
        else req.end(body);
      });
    const streamOf = (text) => {
      const bytes = Buffer.from(text);
      let offset = 0;
      return new ReadableStream({
        pull(controller) {
          if (offset >= bytes.length) return controller.close();
          controller.enqueue(bytes.subarray(offset, offset + 10000));
          offset += 10000;
        },
      });
    };

    test("exactly the cap is accepted, one byte more refused, with and without content-length", async () => {
      for (const make of [(t) => t, streamOf]) {
        const exact = await post(make(objectOfSize(CAP)));
        assert.equal(exact.status, 200);
        assert.equal((await exact.json()).body.a.length, CAP - 8);
        const over = await post(make(objectOfSize(CAP + 1)));
        assert.equal(over.status, 413);
        assert.deepEqual(await over.json(), { error: `request body too large (max ${CAP} bytes)` });
        assert.equal(over.headers.get("cache-control"), "no-store");
      }
    });

    test("deeply nested bodies are refused before parsing; the module survives", async () => {
      const nested = (n) => '{"a":' + "[".repeat(n - 1) + "]".repeat(n - 1) + "}";
      const ok = await post(nested(100));
      assert.equal(ok.status, 200);
      await ok.arrayBuffer();
      const deep = await post(nested(30000));
      assert.equal(deep.status, 400);
      assert.equal((await deep.json()).error, "invalid JSON body");
      const after = await post("{}");
      assert.equal(after.status, 200);
      await after.arrayBuffer();
    });

    test("empty is {}, non-objects and broken JSON are refused 400", async () => {
      const empty = await post("");
      assert.equal(empty.status, 200);
      assert.deepEqual(await empty.json(), { body: {} });
      for (const text of ["[]", "null", "3", '"x"']) {
        const res = await post(text);
        assert.equal(res.status, 400, text);
        assert.deepEqual(await res.json(), { error: "JSON body must be an object" });
      }
      const broken = await post("{nope");
      assert.equal(broken.status, 400);
      const body = await broken.json();
      assert.equal(body.error, "invalid JSON body");
      assert.equal(typeof body.detail, "string");
    });
  });

  test("API answers carry the security headers; unknown paths and errors use the envelope", async () => {
    const res = await get("/api/definitely-not-here", { authorization: PASSWORD });
    assert.equal(res.status, 404);
    assert.deepEqual(await res.json(), { error: "not found" });
    for (const name of SECURITY_HEADERS) assert.ok(res.headers.get(name), name);
    const host = new URL(runner.url).host;
    assert.match(res.headers.get("content-security-policy"), new RegExp(`connect-src 'self' wss://${host} ws://${host};`));
    assert.equal(res.headers.get("cache-control"), "no-store");

    const failed = await runner.fetch("/api/__test/throw", {
      method: "POST",
      headers: { authorization: PASSWORD, "cf-connecting-ip": newClient() },
    });
    assert.equal(failed.status, 500);
    assert.deepEqual(await failed.json(), { error: "internal error" });

    // Outside /api/ the static files answer, with the headers but no cache rule.
    const page = await runner.fetch("/");
    assert.equal(page.status, 200);
    assert.match(await page.text(), /Tavrine runner/);
    assert.equal(page.headers.get("x-frame-options"), "DENY");
    assert.equal(page.headers.get("cache-control") === "no-store", false);
    const missing = await runner.fetch("/no-such-file.js");
    assert.equal(missing.status, 404);
    await missing.arrayBuffer();
  });
});

describe("front door without a password", () => {
  for (const [value, open] of [
    ["TRUE", true],
    ["on", false],
    [undefined, false],
  ]) {
    test(`ALLOW_UNAUTHENTICATED_DEV=${value}: authenticated routes ${open ? "open" : "answer 503"}`, async () => {
      const vars = value === undefined ? {} : { ALLOW_UNAUTHENTICATED_DEV: value };
      const runner = await startTestRunner({ bundle: "runner", vars });
      try {
        const probe = await runner.json("/api/auth");
        assert.equal(probe.status, 200);
        assert.deepEqual(
          { required: probe.body.required, configured: probe.body.configured, devBypass: probe.body.devBypass },
          { required: !open, configured: false, devBypass: open },
        );
        const res = await runner.fetch("/api/config");
        if (open) {
          assert.equal(res.status, 200);
          assert.equal((await res.json()).ownershipMarker, "dev.tavrine.runner/v1");
        } else {
          assert.equal(res.status, 503);
          assert.deepEqual(await res.json(), {
            error:
              "TAVRINE_PASSWORD is not configured. Set the secret or enable ALLOW_UNAUTHENTICATED_DEV for local development only.",
          });
          const agents = await runner.fetch("/agents/tavrine-think-agent/x");
          assert.equal(agents.status, 503);
          assert.equal(agents.headers.get("content-type"), "application/json");
          assert.deepEqual(await agents.json(), { error: "TAVRINE_PASSWORD is not configured." });
        }
      } finally {
        await runner.close();
      }
    });
  }
});
