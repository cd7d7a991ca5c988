// The runner's Worker entry: the fetch handler and the Durable Object
// classes, all thin shells around the C++ module.
import wasm from "./runner.wasm";
import { createHost } from "./bridge.js";

const { worker, durableObject } = createHost(wasm);

export const SessionDO = durableObject("SessionDO");
export const RegistryDO = durableObject("RegistryDO");
export const WorkspaceDO = durableObject("WorkspaceDO");
export const OwnerUsageDO = durableObject("OwnerUsageDO");
export const TavrineThinkAgent = durableObject("TavrineThinkAgent");
// The same classes a second time under the names of the canary deployment.
export const CanarySessionDO = SessionDO;
export const CanaryRegistryDO = RegistryDO;
export const CanaryWorkspaceDO = WorkspaceDO;
export const CanaryOwnerUsageDO = OwnerUsageDO;
export const CanaryTavrineThinkAgent = TavrineThinkAgent;

export default worker;
