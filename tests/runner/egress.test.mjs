// The web fetch route through the deployed runner under workerd, against a
// loopback host: the runner asks for https://docs.fake-egress.test/...,
// which the outbound service forwards to tests/fake-egress, so the
// allowlist and redirect checks run on real https addresses.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Response as WorkerResponse } from "miniflare";
import { startTestRunner } from "./harness.mjs";
import { startFakeEgress, PAGE } from "../fake-egress/server.mjs";

const HOST = "docs.fake-egress.test";
const AWAY = "away.fake-egress.test";
const PASSWORD = "egress secret";
const MAX_BYTES = 200000;

let fake;
let runner;
const elsewhere = []; // requests for any other host (none may be made)

before(async () => {
  fake = await startFakeEgress({ awayHost: AWAY });
  runner = await startTestRunner({
    bundle: "runner",
    vars: { TAVRINE_PASSWORD: PASSWORD, EGRESS_ALLOWLIST: HOST },
    outbound: async (request) => {
      const url = new URL(request.url);
      if (url.hostname !== HOST) {
        elsewhere.push(request.url);
        return new WorkerResponse("not forwarded", { status: 502 });
      }
      const res = await fetch(`${fake.url}${url.pathname}${url.search}`, { headers: request.headers, redirect: "manual" });
      const headers = {};
      for (const name of ["content-type", "location"]) if (res.headers.has(name)) headers[name] = res.headers.get(name);
      return new WorkerResponse(res.body, { status: res.status, headers });
    },
  });
});
after(async () => {
  await runner?.close();
  await fake?.close();
});

async function fetchUrl(url) {
  fake.requests.length = 0;
  const res = await runner.fetch("/api/fetch-url", {
    method: "POST",
    headers: { authorization: `Bearer ${PASSWORD}`, "content-type": "application/json" },
    body: JSON.stringify({ url }),
  });
  assert.equal(res.status, 200);
  return (await res.json()).result;
}

test("an allowed page comes back as its text; a slow body is read to its end", async () => {
  assert.equal(await fetchUrl(`https://${HOST}/page`), `HTTP 200 ${HOST}/page\n\n${PAGE}`);
  assert.equal(await fetchUrl(`https://${HOST}/slow`), `HTTP 200 ${HOST}/slow\n\npart 0\npart 1\npart 2\npart 3\npart 4\n`);
});

test("redirects: five are followed, a sixth is refused, one to another host is refused before it is asked", async () => {
  assert.equal(await fetchUrl(`https://${HOST}/hop/5`), `HTTP 200 ${HOST}/page\n\n${PAGE}`);
  assert.deepEqual(fake.requests, ["/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1", "/page"]);
  assert.equal(await fetchUrl(`https://${HOST}/hop/6`), "Egress denied: more than 5 redirects.");
  assert.deepEqual(fake.requests, ["/hop/6", "/hop/5", "/hop/4", "/hop/3", "/hop/2", "/hop/1"]);
  assert.match(await fetchUrl(`https://${HOST}/away`), new RegExp(`^Egress denied: ${AWAY.replaceAll(".", "\\.")} is not on the allowlist`));
  assert.deepEqual(fake.requests, ["/away"]);
  assert.deepEqual(elsewhere, []);
});

test("a body that never ends is cut at the byte cap while it is read", async () => {
  const result = await fetchUrl(`https://${HOST}/endless`);
  assert.equal(result, `HTTP 200 ${HOST}/endless\n\n${"e".repeat(MAX_BYTES)}\n\u2026[response capped]`);
});

test("hostile addresses are refused without a request", async () => {
  const cases = [
    [`http://${HOST}/page`, /^Egress denied: only https URLs are allowed\.$/],
    [`https://user:pw@${HOST}/page`, /^Egress denied: URLs with user info are not allowed\.$/],
    ["https://127.0.0.1/page", /^Egress denied: IP address hosts are not allowed/],
    [`https://${HOST}:8443/page`, /^Egress denied: port 8443 is not allowed/],
    [`https://${AWAY}/page`, /is not on the allowlist/],
  ];
  for (const [url, refusal] of cases) {
    assert.match(await fetchUrl(url), refusal, url);
    assert.deepEqual(fake.requests, [], url);
  }
  assert.deepEqual(elsewhere, []);
});
