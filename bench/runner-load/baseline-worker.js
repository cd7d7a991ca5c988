// Baseline for the front-door load test: the same front door written as a
// plain JavaScript Worker (coarse rate limit, SHA-256 password comparison,
// security headers) answering the same JSON as the runner's echo route.
import { DurableObject } from "cloudflare:workers";

class Trivial extends DurableObject {}
export class SessionDO extends Trivial {}
export class RegistryDO extends Trivial {}
export class WorkspaceDO extends Trivial {}
export class OwnerUsageDO extends Trivial {}
export class TavrineThinkAgent extends Trivial {}

const encoder = new TextEncoder();

async function timingSafeEquals(a, b) {
  const [da, db] = await Promise.all([
    crypto.subtle.digest("SHA-256", encoder.encode(a)),
    crypto.subtle.digest("SHA-256", encoder.encode(b)),
  ]);
  const x = new Uint8Array(da);
  const y = new Uint8Array(db);
  let diff = 0;
  for (let i = 0; i < x.length; i++) diff |= x[i] ^ y[i];
  return diff === 0;
}

function withHeaders(response, url) {
  const h = response.headers;
  h.set("cross-origin-opener-policy", "same-origin");
  h.set("permissions-policy", "camera=(), geolocation=(), microphone=(), payment=(), usb=()");
  h.set("referrer-policy", "no-referrer");
  h.set("strict-transport-security", "max-age=31536000; includeSubDomains");
  h.set("x-content-type-options", "nosniff");
  h.set("x-frame-options", "DENY");
  h.set(
    "content-security-policy",
    `default-src 'self'; base-uri 'none'; connect-src 'self' wss://${url.host} ws://${url.host}; form-action 'self'; ` +
      "frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; style-src 'self'; upgrade-insecure-requests",
  );
  h.set("cache-control", "no-store");
  return response;
}

const json = (status, body) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json; charset=UTF-8" } });

export default {
  async fetch(request, env) {
    const url = new URL(request.url);
    const client = request.headers.get("cf-connecting-ip") || "anon";
    if (env.API_RATE_LIMITER && !(await env.API_RATE_LIMITER.limit({ key: "api:" + client })).success)
      return withHeaders(json(429, { error: "request rate limit exceeded" }), url);
    const presented = (request.headers.get("authorization") ?? "").replace(/^Bearer\s*/i, "");
    if (!(await timingSafeEquals(presented, env.TAVRINE_PASSWORD ?? "")))
      return withHeaders(json(401, { error: "unauthorized" }), url);
    if (url.pathname === "/api/__test/echo") return withHeaders(json(200, { id: url.searchParams.get("id") ?? "" }), url);
    return withHeaders(json(404, { error: "not found" }), url);
  },
};
