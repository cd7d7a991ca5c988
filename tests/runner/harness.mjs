// Starts the test build of the runner under miniflare (workerd) for a suite.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { Miniflare } from "miniflare";
import { runnerOptions } from "../../runner/host/miniflare-options.mjs";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

export async function startTestRunner({ vars = {}, bundle = "runner-test" } = {}) {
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
  const mf = new Miniflare(options);
  const url = await mf.ready;
  const directUrl = await mf.unsafeGetDirectURL();
  return {
    mf,
    url: url.href.replace(/\/$/, ""),
    directUrl: directUrl.href.replace(/\/$/, ""),
    fetch: (p, init) => fetch(new URL(p, url), init),
    json: async (p, init) => {
      const res = await fetch(new URL(p, url), init);
      return { status: res.status, body: await res.json() };
    },
    close: () => mf.dispose(),
  };
}
