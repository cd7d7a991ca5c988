// Baseline: a plain JavaScript Worker answering what the C++ echo route
// answers, with the same Durable Object classes (trivial ones) so that both
// runtimes start the same configuration.
import { DurableObject } from "cloudflare:workers";

class Trivial extends DurableObject {}
export class SessionDO extends Trivial {}
export class RegistryDO extends Trivial {}
export class WorkspaceDO extends Trivial {}
export class OwnerUsageDO extends Trivial {}
export class TavrineThinkAgent extends Trivial {}
export class BridgeTestDO extends Trivial {}

function echo(request) {
  const url = new URL(request.url);
  return new Response(JSON.stringify({ x: url.searchParams.get("x") ?? "" }), {
    headers: { "content-type": "application/json; charset=UTF-8" },
  });
}

export default {
  async fetch(request) {
    const url = new URL(request.url);
    if (url.pathname === "/__host/loop") {
      const n = Number(url.searchParams.get("n") ?? 1000);
      let bytes = 0;
      for (let i = 0; i < n; i++) bytes += (await echo(new Request(`http://runner/__test/echo?x=${i}`)).text()).length;
      return Response.json({ n, bytes });
    }
    return echo(request);
  },
};
