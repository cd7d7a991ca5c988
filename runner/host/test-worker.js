// Test build of the runner's Worker: the deployed classes plus the object
// that the bridge tests use. Never deployed.
import wasm from "./runner.wasm";
import { createHost } from "./bridge.js";

const { worker, durableObject, host } = createHost(wasm);

export const SessionDO = durableObject("SessionDO");
export const RegistryDO = durableObject("RegistryDO");
export const WorkspaceDO = durableObject("WorkspaceDO");
export const OwnerUsageDO = durableObject("OwnerUsageDO");
export const TavrineThinkAgent = durableObject("TavrineThinkAgent");
export const BridgeTestDO = durableObject("BridgeTestDO");

function jsEcho(request) {
  const url = new URL(request.url);
  return new Response(JSON.stringify({ x: url.searchParams.get("x") ?? "" }), {
    headers: { "content-type": "application/json; charset=UTF-8" },
  });
}

export default {
  // Everything but the host's own paths goes straight to the module's entry,
  // as it does in the deployed Worker.
  fetch(request, env, ctx) {
    const raw = request.url;
    if (!raw.startsWith("/__host/", raw.indexOf("/", raw.indexOf("//") + 2))) return worker.fetch(request, env, ctx);
    return hostRoute(new URL(raw), request, env, ctx);
  },
};

// The host's own paths: facts about the module instance and the in-isolate loop.
async function hostRoute(url, request, env, ctx) {
  // Host-level facts for the tests: the module instance's generation and
  // linear memory size.
  if (url.pathname === "/__host/stats") {
    const inst = host.current;
    return Response.json({
      generation: host.generation,
      memoryBytes: inst && !inst.dead ? inst.memory.buffer.byteLength : 0,
      pendingOps: inst ? inst.ops.size : 0,
      pendingEvents: inst ? inst.events.size : 0,
      handles: inst ? inst.handles.size : 0,
    });
  }
  // Runs n requests inside the isolate, one after another, through the C++
  // route or an equivalent JavaScript handler: the per-request cost without
  // the network in between.
  if (url.pathname === "/__host/loop") {
    const n = Number(url.searchParams.get("n") ?? 1000);
    const target = url.searchParams.get("target");
    // headers=1: each request carries this request's headers.
    const init = url.searchParams.get("headers") ? { headers: request.headers } : undefined;
    let bytes = 0;
    for (let i = 0; i < n; i++) {
      const req = new Request(`http://runner/__test/echo?x=${i}`, init);
      const res = target === "js" ? jsEcho(req) : await worker.fetch(req, env, ctx);
      bytes += (await res.text()).length;
    }
    return Response.json({ n, bytes });
  }
  return worker.fetch(request, env, ctx);
}
