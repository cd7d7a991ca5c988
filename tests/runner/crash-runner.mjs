#!/usr/bin/env node
// The local runner's setup (scripts/local-runner: the deployed bundle, state
// persisted under --state, the AI binding over an OpenAI-compatible server)
// for tests that kill it: deployment variables can be set, and every request
// for api.github.com can be handed to a fake GitHub server:
//   node tests/runner/crash-runner.mjs --state DIR --model-url URL
//     [--github-url URL] [--var NAME=VALUE ...]
// Prints "listening on http://127.0.0.1:P" when ready. TAVRINE_PASSWORD and
// GITHUB_TOKEN come from the environment as for the local runner.
import path from "node:path";
import fs from "node:fs";
import { Miniflare, Response as WorkerResponse } from "miniflare";
import { runnerOptions, withWrappedBindings, LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";
import { ROOT } from "./session-kit.mjs";

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : null;
};
const stateDir = path.resolve(option("--state"));
const modelUrl = option("--model-url");
const githubUrl = option("--github-url");
fs.mkdirSync(stateDir, { recursive: true });

const vars = {};
for (const name of ["TAVRINE_PASSWORD", "GITHUB_TOKEN"]) if (process.env[name]) vars[name] = process.env[name];
args.forEach((a, i) => {
  if (a !== "--var") return;
  const [name, ...value] = args[i + 1].split("=");
  vars[name] = value.join("=");
});
const options = runnerOptions({ bundleDir: path.join(ROOT, "build/payload/runner"), persistDir: stateDir, vars, port: 0, host: "127.0.0.1" });
options.outboundService = async (request) => {
  const url = new URL(request.url);
  let target = null;
  if (githubUrl && url.origin === "https://api.github.com") target = `${githubUrl}${url.pathname}${url.search}`;
  else if (url.origin === new URL(modelUrl).origin) target = request.url;
  if (!target) return new WorkerResponse("not forwarded", { status: 502 });
  const init = { method: request.method, headers: request.headers };
  if (request.method !== "GET" && request.method !== "HEAD") init.body = await request.arrayBuffer();
  const res = await fetch(target, init);
  // Model answers stream through as they come.
  if (target === request.url) return new WorkerResponse(res.body, { status: res.status, headers: res.headers });
  return new WorkerResponse(await res.arrayBuffer(), { status: res.status, headers: { "content-type": res.headers.get("content-type") ?? "application/json" } });
};
const mf = new Miniflare(withWrappedBindings(options, { AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: modelUrl } } }));
const url = await mf.ready;
console.log(`listening on http://127.0.0.1:${url.port}`);
for (const signal of ["SIGINT", "SIGTERM"]) {
  process.removeAllListeners(signal);
  process.on(signal, async () => {
    await mf.dispose();
    process.exit(0);
  });
}
