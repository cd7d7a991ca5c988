// Status, model completion and AI Gateway routes through the deployed
// runner under workerd. The model is the local runner's AI binding
// (runner/host/local-model.js) in front of the fake OpenAI-compatible server.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Response as WorkerResponse } from "miniflare";
import { startTestRunner } from "./harness.mjs";
import { startFakeOpenAI } from "../fake-openai/server.mjs";
import { LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";

const FIXTURES = path.join(path.dirname(fileURLToPath(import.meta.url)), "fixtures");
const PASSWORD = "routes secret";
const AUTH = { authorization: `Bearer ${PASSWORD}` };
const MESSAGES = [{ role: "user", content: "hi" }];

function post(runner, p, body, headers = AUTH) {
  return runner.fetch(p, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
}

async function ndjson(res) {
  const text = await res.text();
  return text.split("\n").filter(Boolean).map((l) => JSON.parse(l));
}

async function until(check, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
}

// Sends raw HTTP/1.1 requests one after the other on one connection, each
// once the answer before it has come whole (answers with a content-length);
// the statuses of the answers that came before the connection ended.
async function onOneConnection(base, requests) {
  const { hostname, port } = new URL(base);
  const socket = net.connect(Number(port), hostname);
  socket.on("error", () => {});
  let received = Buffer.alloc(0);
  let ended = false;
  let wake = () => {};
  socket.on("data", (d) => {
    received = Buffer.concat([received, d]);
    wake();
  });
  socket.on("close", () => {
    ended = true;
    wake();
  });
  const statuses = [];
  try {
    for (const request of requests) {
      if (ended) break;
      socket.write(request);
      for (;;) {
        const headEnd = received.indexOf("\r\n\r\n");
        const head = headEnd < 0 ? "" : received.subarray(0, headEnd).toString();
        const length = Number(/\r\ncontent-length: *(\d+)/i.exec(head)?.[1] ?? NaN);
        if (headEnd >= 0 && received.length >= headEnd + 4 + length) {
          statuses.push(Number(head.split(" ")[1]));
          received = received.subarray(headEnd + 4 + length);
          break;
        }
        if (ended) return statuses;
        await new Promise((r) => (wake = r));
      }
    }
    return statuses;
  } finally {
    socket.destroy();
  }
}

// A stand-in for the Cloudflare API: answers the three AI Gateway reads with
// the status given for the gateway record.
async function startFakeCloudflare() {
  const state = { gatewayStatus: 200, requests: [] };
  const server = http.createServer((req, res) => {
    state.requests.push({ url: req.url, authorization: req.headers.authorization });
    const send = (status, body) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (req.url.includes("/routes")) return send(200, { success: true, result: [{ name: "fast" }, { id: "r-2" }] });
    if (req.url.includes("/provider_configs")) return send(200, { success: true, result: [{}, {}, {}] });
    if (state.gatewayStatus !== 200)
      return send(state.gatewayStatus, { success: false, errors: [{ code: 10000, message: "Authentication error" }] });
    return send(200, { success: true, result: { collect_logs: true, cache_ttl: 60, zdr: false } });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  state.url = `http://127.0.0.1:${server.address().port}`;
  state.close = () => new Promise((r) => server.close(r));
  return state;
}

describe("runner routes with a model", () => {
  let model, cloudflare, runner;
  before(async () => {
    model = await startFakeOpenAI();
    cloudflare = await startFakeCloudflare();
    runner = await startTestRunner({
      bundle: "runner",
      vars: {
        TAVRINE_PASSWORD: PASSWORD,
        TAVRINE_MAX_CONCURRENT_COMPLETIONS: "1",
        CLOUDFLARE_ACCOUNT_ID: "acc-1",
        CLOUDFLARE_API_TOKEN: "cf-token",
        CLOUDFLARE_API_BASE_URL: cloudflare.url,
        AI_SEARCH_INSTANCE_IDS: "docs-index",
      },
      wrapped: {
        AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: `${model.url}/v1` } },
        BROWSER: { module: path.join(FIXTURES, "fake-browser.js") },
        AI_SEARCH: { module: path.join(FIXTURES, "fake-ai-search.js") },
      },
    });
  });
  after(async () => {
    await runner?.close();
    await model?.close();
    await cloudflare?.close();
  });

  test("a streamed completion relays deltas and ends with the final result, tool calls included", async () => {
    model.reset();
    model.queue({ kind: "toolCall", name: "read_file", arguments: { path: "README.md" }, content: "Reading." });
    const res = await post(runner, "/api/complete", {
      messages: MESSAGES,
      tools: [{ name: "read_file", description: "Reads", parameters: { type: "object" } }],
      stream: true,
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("content-type"), "application/x-ndjson; charset=utf-8");
    assert.equal(res.headers.get("cache-control"), "no-store");
    assert.equal(res.headers.get("x-content-type-options"), "nosniff");
    const lines = await ndjson(res);
    const final = lines.at(-1);
    assert.equal(final.type, "final", JSON.stringify(lines));
    assert.equal(final.model, "@cf/zai-org/glm-4.7-flash");
    assert.deepEqual(final.toolCalls, [{ id: "call_fake_1", name: "read_file", arguments: '{"path":"README.md"}' }]);
    assert.equal(lines.filter((l) => l.type === "final" || l.type === "error").length, 1);
    const sent = model.requests.at(-1).body;
    assert.equal(sent.stream, true);
    assert.equal(sent.model, "@cf/zai-org/glm-4.7-flash");
    assert.equal(sent.tools[0].function.name, "read_file");
  });

  // The final line's content is written in 64 KiB slices: one slice ends
  // just before a three-byte character, escapes and non-ASCII text follow.
  test("a long answer's final line carries its content exactly", async () => {
    model.reset();
    const text = "a".repeat(65535) + "\u20ac\"\\\n\t\u0001" + "\u00fc".repeat(40000) + " end";
    model.queue({ kind: "text", text, chunkSize: 3000 });
    const lines = await ndjson(await post(runner, "/api/complete", { messages: MESSAGES, stream: true }));
    const final = lines.at(-1);
    assert.equal(final.type, "final");
    assert.equal(final.content, text);
    assert.equal(lines.filter((l) => l.type === "delta").map((l) => l.text).join(""), text);
  });

  // A model that streams a burst and then goes quiet: the burst's text
  // reaches the client during the pause, not with whatever comes after it.
  test("a burst of deltas followed by a pause reaches the client before the pause ends", async () => {
    model.reset();
    const piece = "b".repeat(256);
    const burst = Array.from({ length: 80 }, () => ({ choices: [{ index: 0, delta: { content: piece } }] }));
    const tail = { choices: [{ index: 0, delta: { content: "tail" }, finish_reason: "stop" }] };
    model.queue({ kind: "stream", events: [...burst, tail], done: true, pauseAfter: burst.length, pauseMs: 4000 });
    const res = await post(runner, "/api/complete", { messages: MESSAGES, stream: true });
    assert.equal(res.status, 200);
    const decoder = new TextDecoder();
    let text = "";
    let burstAt = 0;
    for await (const chunk of res.body) {
      text += decoder.decode(chunk, { stream: true });
      const relayed = text
        .split("\n")
        .slice(0, -1)
        .map((l) => JSON.parse(l))
        .filter((l) => l.type === "delta")
        .reduce((n, l) => n + l.text.length, 0);
      if (!burstAt && relayed >= burst.length * piece.length) burstAt = Date.now();
    }
    const endAt = Date.now();
    assert.ok(burstAt, "the burst's text never arrived whole");
    assert.ok(endAt - burstAt >= 2000, `the burst's text arrived ${endAt - burstAt} ms before the end, not during the pause`);
    assert.equal(JSON.parse(text.trim().split("\n").at(-1)).content, piece.repeat(80) + "tail");
  });

  test("a whole completion answers the result with the model", async () => {
    model.reset();
    model.queue({ kind: "text", text: "Plain answer." });
    const res = await post(runner, "/api/complete", { messages: MESSAGES, model: " local/m " });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), { content: "Plain answer.", toolCalls: [], model: "local/m" });
    assert.equal(model.requests.at(-1).body.model, "local/m");
  });

  test("refusals: empty messages, bad JSON, a too large body, a model failure", async () => {
    const empty = await post(runner, "/api/complete", { messages: [], stream: true });
    assert.equal(empty.status, 400);
    assert.deepEqual(await empty.json(), { error: "messages are required" });
    const bad = await runner.fetch("/api/complete", { method: "POST", headers: AUTH, body: "{" });
    assert.equal(bad.status, 400);
    assert.equal((await bad.json()).error, "invalid JSON body");
    const big = await runner.fetch("/api/complete", { method: "POST", headers: AUTH, body: "x".repeat(2097153) });
    assert.equal(big.status, 413);
    await big.arrayBuffer();
    model.reset();
    model.queue({ kind: "json", status: 402, body: { error: { message: "insufficient credits" } } });
    const quota = await post(runner, "/api/complete", { messages: MESSAGES });
    assert.equal(quota.status, 402);
    const body = await quota.json();
    assert.equal(body.quota, true);
    assert.match(body.error, /Provider returned 402: /);
    model.queue({ kind: "json", status: 503, body: "overloaded" });
    const busy = await post(runner, "/api/complete", { messages: MESSAGES });
    assert.equal(busy.status, 503);
    assert.equal((await busy.json()).transient, true);
  });

  test("a stream failing after fragments ends with exactly one error line and frees its slot", async () => {
    model.reset();
    model.queue({
      kind: "stream",
      events: [
        { choices: [{ index: 0, delta: { content: "part one " } }] },
        { error: { message: "upstream exploded" } },
      ],
    });
    const lines = await ndjson(await post(runner, "/api/complete", { messages: MESSAGES, stream: true }));
    assert.deepEqual(lines[0], { type: "delta", text: "part one " });
    assert.equal(lines.length, 2);
    assert.equal(lines[1].type, "error");
    assert.equal(lines[1].error, "upstream exploded");
    assert.equal(lines[1].transient, false);
    assert.equal(lines[1].quota, false);
    assert.equal(lines[1].billing, "workers-ai");
    // The concurrency limit is 1: the next completion is admitted.
    model.queue({ kind: "text", text: "again" });
    assert.equal((await post(runner, "/api/complete", { messages: MESSAGES })).status, 200);
  });

  test("an open stream holds the only slot; a client going away ends the upstream request", async () => {
    model.reset();
    // A slow model: 200 fragments, one every 50 ms.
    model.queue({ kind: "text", text: "slow".repeat(200), chunkSize: 4, delayMs: 50 });
    const controller = new AbortController();
    // Straight to the Worker, so that the client going away reaches it.
    const res = await fetch(`${runner.directUrl}/api/complete`, {
      method: "POST",
      headers: { ...AUTH, "content-type": "application/json" },
      body: JSON.stringify({ messages: MESSAGES, stream: true }),
      signal: controller.signal,
    });
    assert.equal(res.status, 200);
    const reader = res.body.getReader();
    const { value } = await reader.read();
    assert.match(new TextDecoder().decode(value), /"type":"delta"/);
    const second = await post(runner, "/api/complete", { messages: MESSAGES, stream: true });
    assert.equal(second.status, 429);
    assert.equal(second.headers.get("retry-after"), "1");
    await second.arrayBuffer();
    controller.abort();
    // The runner notices at its next write to the client, and cancels the
    // model's stream.
    assert.ok(await until(() => model.requests[0].closedEarly), "the model server never saw the request end");
    assert.equal(model.requests[0].finished, false);
    // The slot comes back once the stream has been cancelled.
    model.queue({ kind: "text", text: "after" });
    assert.ok(
      await until(async () => {
        const r = await post(runner, "/api/complete", { messages: MESSAGES });
        await r.arrayBuffer();
        return r.status === 200;
      }),
      "the reservation was not released",
    );
  });

  test("a stream over the content limit is cut with the error line, never read whole", async () => {
    model.reset();
    model.queue({ kind: "text", text: "y".repeat(2 * 1024 * 1024), chunkSize: 4096, delayMs: 1 });
    const lines = await ndjson(await post(runner, "/api/complete", { messages: MESSAGES, stream: true }));
    const last = lines.at(-1);
    assert.equal(last.type, "error");
    assert.equal(last.error, "model response content limit exceeded");
    const relayed = lines.filter((l) => l.type === "delta").reduce((n, l) => n + l.text.length, 0);
    assert.ok(relayed <= 524288, `relayed ${relayed} bytes`);
    assert.ok(await until(() => model.requests[0].closedEarly), "the model server was read to the end");
  });

  test("readiness is 200 with every binding; config reports the model and limits", async () => {
    const ready = await runner.json("/api/readiness", { headers: AUTH });
    assert.equal(ready.status, 200, JSON.stringify(ready.body));
    assert.equal(ready.body.ready, true);
    assert.equal(Object.values(ready.body.checks).length, 14);
    assert.ok(Object.values(ready.body.checks).every((c) => c === true));
    assert.equal(ready.body.deploymentName, "tavrine");
    const config = await runner.json("/api/config", { headers: AUTH });
    assert.equal(config.status, 200);
    assert.equal(config.body.model, "@cf/zai-org/glm-4.7-flash");
    assert.equal(config.body.deployConfigured, true);
    assert.equal(config.body.browserRunConfigured, true);
    assert.equal(config.body.aiSearchConfigured, true);
    assert.equal(config.body.providerStreamLimitBytes, 8388608);
  });

  test("web routes answer the tools' text results", async () => {
    const search = await post(runner, "/api/search-index", { query: " workers ", max_results: 25 });
    assert.equal(search.status, 200);
    const { result } = await search.json();
    assert.match(result, /^Indexed search results for: workers\n\n1\. docs\/a\.md\nScore: 0\.91 · Instance: docs-index\nText: First chunk\./);
    assert.match(result, /Query was workers; max 10/);
    const rendered = await post(runner, "/api/fetch-url-rendered", { url: "https://developers.cloudflare.com/workers/" });
    assert.equal(rendered.status, 200);
    assert.equal((await rendered.json()).result, "Rendered developers.cloudflare.com/workers/\n\n# Rendered https://developers.cloudflare.com/workers/");
    const crawl = await post(runner, "/api/crawl-site", { url: "https://developers.cloudflare.com/start", limit: 5 });
    assert.equal(crawl.status, 200);
    assert.match((await crawl.json()).result, /^Crawled 2 pages from developers\.cloudflare\.com/);
    const plain = await post(runner, "/api/fetch-url", { url: "http://developers.cloudflare.com/" });
    assert.deepEqual(await plain.json(), { result: "Egress denied: only https URLs are allowed." });
    const denied = await post(runner, "/api/fetch-url", { url: "https://evil.example/" });
    assert.match((await denied.json()).result, /^Egress denied: evil\.example is not on the allowlist/);
  });

  test("web routes: a failing browser call fails the request; bodies are capped", async () => {
    const failed = await post(runner, "/api/fetch-url-rendered", { url: "https://developers.cloudflare.com/explode" });
    assert.equal(failed.status, 500);
    assert.deepEqual(await failed.json(), { error: "internal error" });
    const big = await runner.fetch("/api/fetch-url", { method: "POST", headers: AUTH, body: JSON.stringify({ url: "x".repeat(70000) }) });
    assert.equal(big.status, 413);
    await big.arrayBuffer();
  });

  // A refusal answered before the upload was read must leave the connection
  // usable: the client gets the answer and can send its next request on it.
  test("an upload refused before its end: the answer arrives and the connection carries the next request", async () => {
    const body = JSON.stringify({ url: "x".repeat(70000) });
    const uploads = {
      declared: `content-length: ${body.length}\r\n\r\n${body}`,
      chunked: `transfer-encoding: chunked\r\n\r\n${body.length.toString(16)}\r\n${body}\r\n0\r\n\r\n`,
    };
    for (const base of [runner.url, runner.directUrl]) {
      for (const [name, upload] of Object.entries(uploads)) {
        const statuses = await onOneConnection(base, [
          `POST /api/fetch-url HTTP/1.1\r\nhost: runner\r\nauthorization: ${AUTH.authorization}\r\n${upload}`,
          `GET /api/readiness HTTP/1.1\r\nhost: runner\r\nauthorization: ${AUTH.authorization}\r\n\r\n`,
        ]);
        assert.deepEqual(statuses, [413, 200], `${name} upload through ${base}`);
      }
    }
  });

  test("gateway status reads the Cloudflare API; a token without permission is explained", async () => {
    cloudflare.gatewayStatus = 200;
    const ok = await runner.json("/api/ai-gateway/status?gatewayId=%20my-gw%20", { headers: AUTH });
    assert.equal(ok.status, 200);
    assert.equal(ok.body.gatewayId, "my-gw");
    assert.equal(ok.body.healthReadable, true);
    assert.equal(ok.body.health.logs, true);
    assert.equal(ok.body.health.cache, true);
    assert.deepEqual(ok.body.routes, ["fast", "r-2"]);
    assert.equal(ok.body.providerKeyCount, 3);
    assert.equal(ok.body.links.logs, "https://dash.cloudflare.com/acc-1/ai/ai-gateway/gateways/my-gw/logs");
    assert.ok(cloudflare.requests.some((r) => r.url === "/client/v4/accounts/acc-1/ai-gateway/gateways/my-gw"));
    assert.ok(cloudflare.requests.every((r) => r.authorization === "Bearer cf-token"));
    cloudflare.gatewayStatus = 403;
    const denied = await runner.json("/api/ai-gateway/status", { headers: AUTH });
    assert.equal(denied.status, 200);
    assert.equal(denied.body.healthReadable, false);
    assert.equal(denied.body.reason, "Cloudflare API token cannot read AI Gateway settings.");
    assert.equal(denied.body.health, null);
  });

  test("log feedback without a gateway accessor is refused 503", async () => {
    const res = await post(runner, "/api/ai-gateway/log-feedback", { logId: "l", feedback: 1 });
    assert.equal(res.status, 503);
    assert.deepEqual(await res.json(), { error: "AI Gateway binding is unavailable" });
  });
});

describe("runner routes with the development bypass and a spent budget", () => {
  let runner;
  before(async () => {
    runner = await startTestRunner({
      bundle: "runner",
      vars: { ALLOW_UNAUTHENTICATED_DEV: "true", TAVRINE_MAX_DAILY_MODEL_REQUESTS: "0", TAVRINE_MAX_DAILY_BROWSER_REQUESTS: "0" },
      wrapped: {
        AI: { module: path.join(FIXTURES, "fake-ai.js") },
        BROWSER: { module: path.join(FIXTURES, "fake-browser.js") },
      },
    });
  });
  after(() => runner?.close());

  test("a streamed completion over the daily budget is refused as JSON, not a stream", async () => {
    const res = await post(runner, "/api/complete", { messages: MESSAGES, stream: true }, {});
    assert.equal(res.status, 403);
    assert.match(res.headers.get("content-type"), /application\/json/);
    assert.deepEqual(await res.json(), { error: "daily model request budget exhausted", code: "budget_exhausted" });
  });

  test("readiness names what is missing; gateway status explains the missing account", async () => {
    const ready = await runner.json("/api/readiness");
    assert.equal(ready.status, 503);
    assert.equal(ready.body.checks.authentication, true);
    assert.equal(ready.body.checks.aiSearch, false);
    assert.equal(ready.body.checks.browser, true);
    const status = await runner.json("/api/ai-gateway/status");
    assert.equal(status.body.healthReadable, false);
    assert.equal(status.body.reason, "CLOUDFLARE_ACCOUNT_ID/CLOUDFLARE_API_TOKEN are not configured on this Worker.");
    assert.equal(status.body.links.overview, "https://dash.cloudflare.com/?to=/:account/ai/ai-gateway");
  });

  test("web routes: a spent browser budget refuses the costly tools only", async () => {
    const rendered = await post(runner, "/api/fetch-url-rendered", { url: "https://developers.cloudflare.com/" }, {});
    assert.equal(rendered.status, 403);
    assert.deepEqual(await rendered.json(), { error: "daily browser request budget exhausted", code: "budget_exhausted" });
    const search = await post(runner, "/api/search-index", { query: "x" }, {});
    assert.equal(search.status, 200);
    assert.match((await search.json()).result, /^AI Search is not configured/);
    const plain = await post(runner, "/api/fetch-url", { url: "ftp://x" }, {});
    assert.equal(plain.status, 200);
  });

  test("log feedback: a string feedback is refused; a valid one patches the log", async () => {
    const bad = await post(runner, "/api/ai-gateway/log-feedback", { logId: "log-1", feedback: "1" }, {});
    assert.equal(bad.status, 400);
    assert.deepEqual(await bad.json(), { error: "feedback must be 1 or -1" });
    const ok = await post(runner, "/api/ai-gateway/log-feedback", { logId: "log-1", feedback: -1, metadata: { a: 1 } }, {});
    assert.equal(ok.status, 200);
    assert.deepEqual(await ok.json(), { ok: true });
  });
});

describe("fetch_url through the platform's own fetch", () => {
  test("redirects come back to the runner: one to a host off the allowlist is refused before it is requested", async () => {
    const seen = [];
    const runner = await startTestRunner({
      bundle: "runner",
      vars: { TAVRINE_PASSWORD: PASSWORD },
      outbound: (request) => {
        seen.push(request.url);
        const url = new URL(request.url);
        if (url.pathname === "/old") return new WorkerResponse(null, { status: 302, headers: { location: "/new" } });
        if (url.pathname === "/away") return new WorkerResponse(null, { status: 301, headers: { location: "https://evil.example/x" } });
        return new WorkerResponse(`page ${url.pathname}`, { status: 200, headers: { "content-type": "text/plain" } });
      },
    });
    try {
      const followed = await post(runner, "/api/fetch-url", { url: "https://developers.cloudflare.com/old" });
      assert.deepEqual(await followed.json(), { result: "HTTP 200 developers.cloudflare.com/new\n\npage /new" });
      assert.deepEqual(seen, ["https://developers.cloudflare.com/old", "https://developers.cloudflare.com/new"]);
      seen.length = 0;
      const refused = await post(runner, "/api/fetch-url", { url: "https://developers.cloudflare.com/away" });
      assert.match((await refused.json()).result, /^Egress denied: evil\.example is not on the allowlist/);
      assert.deepEqual(seen, ["https://developers.cloudflare.com/away"]);
    } finally {
      await runner.close();
    }
  });
});
