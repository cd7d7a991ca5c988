// Starts the test build of the runner under miniflare (workerd) for a suite.
import path from "node:path";
import { fileURLToPath } from "node:url";
import fs from "node:fs";
import { Miniflare, Response as WorkerResponse } from "miniflare";
import { runnerOptions, withWrappedBindings } from "../../runner/host/miniflare-options.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// `wrapped` binds stand-ins as wrapped bindings: binding name -> {module,
// bindings} (see withWrappedBindings). `outbound`, a function from a Request
// to a Response, answers every fetch the Worker makes to the internet.
export async function startTestRunner({ vars = {}, bundle = "runner-test", wrapped = null, outbound = null } = {}) {
  const options = runnerOptions({
    bundleDir: path.join(ROOT, "build/payload", bundle),
    vars,
    extraObjects: bundle === "runner-test" ? { BRIDGE_TEST: { className: "BridgeTestDO", useSQLite: true } } : {},
    port: 0,
    host: "127.0.0.1",
  });
  // A socket straight to the Worker (without miniflare's entry proxy) so that
  // a client going away reaches the Worker as it does in production.
  options.unsafeDirectSockets = [{ host: "127.0.0.1", port: 0 }];
  if (outbound) options.outboundService = outbound;
  const workers = [{ name: "runner", ...options }];
  if (bundle === "runner-test") {
    // Test-only stand-ins, under names of their own: an AI binding, a rate
    // limiter with a tiny limit and a static-assets service.
    const fixtures = path.join(ROOT, "tests/runner/fixtures");
    const { port, host, ...workerOptions } = workers[0];
    workers[0] = {
      ...workerOptions,
      wrappedBindings: { ...(workerOptions.wrappedBindings ?? {}), TEST_AI: { scriptName: "fake-ai" } },
      ratelimits: { ...(workerOptions.ratelimits ?? {}), TEST_LIMITER: { simple: { limit: 2, period: 60 } } },
      serviceBindings: { ...(workerOptions.serviceBindings ?? {}), TEST_ASSETS: "fake-assets" },
    };
    workers.push({
      name: "fake-ai",
      modulesRoot: fixtures,
      // A wrapped binding takes the compatibility date of the Worker using it.
      modules: [{ type: "ESModule", path: path.join(fixtures, "fake-ai.js"), contents: fs.readFileSync(path.join(fixtures, "fake-ai.js")) }],
    });
    workers.push({
      name: "fake-assets",
      modules: [{ type: "ESModule", path: path.join(fixtures, "fake-assets.js"), contents: fs.readFileSync(path.join(fixtures, "fake-assets.js")) }],
      compatibilityDate: "2026-04-01",
    });
    const mf = new Miniflare({ port, host, workers });
    return wrap(mf, options);
  }
  const mf = new Miniflare(wrapped ? withWrappedBindings(options, wrapped) : options);
  return wrap(mf, options);
}

async function wrap(mf) {
  const url = await mf.ready;
  const directUrl = await mf.unsafeGetDirectURL("runner").catch(() => mf.unsafeGetDirectURL());
  return {
    mf,
    url: url.href.replace(/\/$/, ""),
    directUrl: directUrl.href.replace(/\/$/, ""),
    fetch: (p, init) => fetch(new URL(p, url), init),
    // The status and parsed body; a body that is not JSON is kept as `text`
    // so that a failing assertion shows what came back.
    json: async (p, init) => {
      const res = await fetch(new URL(p, url), init);
      const text = await res.text();
      try {
        return { status: res.status, body: JSON.parse(text) };
      } catch {
        return { status: res.status, body: null, text };
      }
    },
    close: () => mf.dispose(),
  };
}

// An `outbound` for startTestRunner: requests to the origin of `model` (a
// fake model server) go to it and stream back; GitHub's API goes to the
// fake `github`, after `beforeGitHub(request, url)` when given; anything
// else is refused with a 502, its address passed to `refused`.
export function forwardOutbound({ model = null, github = null, beforeGitHub = null, refused = null }) {
  return async (request) => {
    const url = new URL(request.url);
    const init = { method: request.method, headers: request.headers };
    const withBody = async () => {
      if (request.method !== "GET" && request.method !== "HEAD") init.body = await request.arrayBuffer();
      return init;
    };
    if (model && url.origin === new URL(model.url).origin) {
      const res = await fetch(request.url, await withBody());
      return new WorkerResponse(res.body, { status: res.status, headers: res.headers });
    }
    if (github && url.origin === "https://api.github.com") {
      await beforeGitHub?.(request, url);
      const res = await fetch(`${github.url}${url.pathname}${url.search}`, await withBody());
      return new WorkerResponse(await res.arrayBuffer(), {
        status: res.status,
        headers: { "content-type": res.headers.get("content-type") ?? "application/json" },
      });
    }
    refused?.(request.url);
    return new WorkerResponse("not forwarded", { status: 502 });
  };
}
