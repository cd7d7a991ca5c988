// Miniflare options for a runner bundle (build/payload/<bundle>): the Worker
// modules, its Durable Object classes with SQLite storage, the R2 bucket and
// the variables of the deploy configuration.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

// The release version has one source: package.json.
const PACKAGE = JSON.parse(fs.readFileSync(new URL("../../package.json", import.meta.url), "utf8"));

export const DEPLOY_VARS = {
  TAVRINE_OWNERSHIP: "dev.tavrine.runner/v1",
  TAVRINE_DEPLOYMENT_NAME: "tavrine",
  TAVRINE_VERSION: PACKAGE.version,
  TAVRINE_MODEL: "@cf/zai-org/glm-4.7-flash",
  TAVRINE_AGENT_RUNTIME: "legacy",
  TAVRINE_MAX_ACTIVE_SESSIONS: "4",
  TAVRINE_MAX_WORKSPACES: "50",
  TAVRINE_MAX_CONCURRENT_COMPLETIONS: "3",
  TAVRINE_MAX_CONCURRENT_BROWSER: "2",
  TAVRINE_MAX_DAILY_MODEL_REQUESTS: "1000",
  TAVRINE_MAX_DAILY_BROWSER_REQUESTS: "250",
  TAVRINE_MAX_WORKSPACE_STORAGE_BYTES: "536870912",
  TAVRINE_MAX_PROVIDER_RESPONSE_BYTES: "1048576",
  TAVRINE_MAX_PROVIDER_STREAM_BYTES: "8388608",
  TAVRINE_MAX_MODEL_CONTENT_BYTES: "524288",
  TAVRINE_MAX_MODEL_TOOL_CALLS: "16",
  TAVRINE_MAX_MODEL_TOOL_ARGUMENT_BYTES: "65536",
  TAVRINE_MAX_CHECKPOINTS_PER_WORKSPACE: "50",
  EGRESS_ALLOWLIST: [
    "github.com",
    "raw.githubusercontent.com",
    "api.github.com",
    "developers.cloudflare.com",
    "workers.cloudflare.com",
    "registry.npmjs.org",
    "huggingface.co",
    "arxiv.org",
    "paperswithcode.com",
    "docs.nvidia.com",
    "developer.nvidia.com",
    "ollama.com",
    "openrouter.ai",
  ].join(","),
};

// The coarse per-client limit of the deploy configuration.
export const API_RATE_LIMIT = { limit: 600, period: 60 };

// Paths that reach the Worker even when a static file matches them.
export const RUN_WORKER_FIRST = ["/", "/index.html", "/api/*", "/agents/*"];

const HOST_DIR = path.dirname(fileURLToPath(import.meta.url));
const VIEWER_PLACEHOLDER = path.join(HOST_DIR, "viewer-placeholder");

// The built viewer beside the bundle (build/payload/viewer), else the
// placeholder page.
function viewerDir(bundleDir) {
  for (let dir = path.dirname(bundleDir); ; dir = path.dirname(dir)) {
    const built = path.join(dir, "viewer");
    if (fs.existsSync(path.join(built, "index.html"))) return built;
    if (path.basename(dir) === "payload" || path.dirname(dir) === dir) return VIEWER_PLACEHOLDER;
  }
}

// The local runner's AI binding over an OpenAI-compatible server (wrapped
// binding module; see local-model.js).
export const LOCAL_MODEL_MODULE = path.join(HOST_DIR, "local-model.js");

// `rateLimit` replaces the coarse limiter's settings; `assetsDir` the viewer
// files, the built viewer by default (the AI, BROWSER and AI_SEARCH bindings
// have no local stand-in here).
export function runnerOptions({
  bundleDir,
  persistDir,
  vars = {},
  extraObjects = {},
  port,
  host,
  rateLimit = API_RATE_LIMIT,
  assetsDir = viewerDir(bundleDir),
} = {}) {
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
    ratelimits: { API_RATE_LIMITER: { simple: rateLimit } },
  };
  if (assetsDir) {
    options.assets = {
      directory: assetsDir,
      binding: "ASSETS",
      routerConfig: { has_user_worker: true, static_routing: { user_worker: RUN_WORKER_FIRST } },
    };
  }
  if (persistDir) {
    options.durableObjectsPersist = path.join(persistDir, "do");
    options.r2Persist = path.join(persistDir, "r2");
  }
  if (port !== undefined) options.port = port;
  if (host !== undefined) options.host = host;
  return options;
}

// Turns runner options into a Miniflare configuration where each named
// binding is a wrapped binding over a module of its own: `wrapped` maps a
// binding name to {module, bindings}. The runner Worker is named "runner";
// options shared by every Worker (address, persistence) stay at the top.
export function withWrappedBindings(options, wrapped = {}) {
  const entries = Object.entries(wrapped);
  if (!entries.length) return options;
  const { port, host, durableObjectsPersist, r2Persist, ...runner } = options;
  runner.name = "runner";
  runner.wrappedBindings = { ...(runner.wrappedBindings ?? {}) };
  const workers = [runner];
  for (const [binding, { module, bindings = {} }] of entries) {
    const name = `wrapped-${binding.toLowerCase().replace(/_/g, "-")}`;
    runner.wrappedBindings[binding] = { scriptName: name, bindings };
    // A wrapped binding takes the compatibility date of the Worker using it.
    workers.push({
      name,
      modulesRoot: path.dirname(module),
      modules: [{ type: "ESModule", path: module, contents: fs.readFileSync(module) }],
    });
  }
  const shared = { workers };
  for (const [k, v] of Object.entries({ port, host, durableObjectsPersist, r2Persist })) if (v !== undefined) shared[k] = v;
  return shared;
}
