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

export default {
  async fetch(request, env, ctx) {
    const url = new URL(request.url);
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
    return worker.fetch(request, env, ctx);
  },
};
