// Miniflare options for a runner bundle (build/payload/<bundle>): the Worker
// modules, its Durable Object classes with SQLite storage, the R2 bucket and
// the variables of the deploy configuration.
import fs from "node:fs";
import path from "node:path";

export const DEPLOY_VARS = {
  TAVRINE_OWNERSHIP: "dev.tavrine.runner/v1",
  TAVRINE_DEPLOYMENT_NAME: "tavrine",
  TAVRINE_VERSION: "0.2.5",
  TAVRINE_MODEL: "@cf/zai-org/glm-4.7-flash",
  TAVRINE_AGENT_RUNTIME: "legacy",
};

export function runnerOptions({ bundleDir, persistDir, vars = {}, extraObjects = {}, port, host } = {}) {
  const file = (name) => path.join(bundleDir, name);
  for (const name of ["index.js", "bridge.js", "runner.wasm"]) {
    if (!fs.existsSync(file(name))) throw new Error(`runner bundle is incomplete: ${file(name)} is missing (run make build)`);
  }
  const options = {
    modulesRoot: bundleDir,
    modules: [
      { type: "ESModule", path: file("index.js") },
      { type: "ESModule", path: file("bridge.js") },
      { type: "CompiledWasm", path: file("runner.wasm") },
    ],
    compatibilityDate: "2026-04-01",
    compatibilityFlags: ["nodejs_compat", "enable_request_signal"],
    durableObjects: {
      SESSION: { className: "SessionDO", useSQLite: true },
      REGISTRY: { className: "RegistryDO", useSQLite: true },
      WORKSPACE: { className: "WorkspaceDO", useSQLite: true },
      OWNER_USAGE: { className: "OwnerUsageDO", useSQLite: true },
      TavrineThinkAgent: { className: "TavrineThinkAgent", useSQLite: true },
      ...extraObjects,
    },
    r2Buckets: ["WORKSPACES"],
    bindings: { ...DEPLOY_VARS, ...vars },
  };
  if (persistDir) {
    options.durableObjectsPersist = path.join(persistDir, "do");
    options.r2Persist = path.join(persistDir, "r2");
  }
  if (port !== undefined) options.port = port;
  if (host !== undefined) options.host = host;
  return options;
}
