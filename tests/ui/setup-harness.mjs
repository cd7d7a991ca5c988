// A desktop for the setup and settings tests: the page server inside a D-Bus
// session with a throw-away unlocked keyring, signed in (or not) against the
// fake Cloudflare, whose accounts run the deployed runner in workerd with
// the scripted model behind its AI binding. The page server can be stopped
// and started again on the same keyring and folders (an app restart).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { PAGE_SERVER, openPage } from "./harness.mjs";
import { startKeyring, cloudflareEnv } from "../app/harness.mjs";

export async function startDesktop(fake, { payloadDir } = {}) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-setup-"));
  for (const d of ["home", "config", "data"]) fs.mkdirSync(path.join(base, d));
  const env = {
    ...process.env,
    HOME: path.join(base, "home"),
    XDG_CONFIG_HOME: path.join(base, "config"),
    XDG_DATA_HOME: path.join(base, "data"),
    ...cloudflareEnv(fake, "setup-client"),
  };
  delete env.TAVRINE_RUNNER_URL;
  delete env.TAVRINE_RUNNER_PASSWORD;
  const keyring = await startKeyring(env, "setup");
  env.DBUS_SESSION_BUS_ADDRESS = keyring.env.DBUS_SESSION_BUS_ADDRESS;

  let server = null;
  const desktop = {
    base,
    env,
    log: "",
    url: null,
    async start({ payload = payloadDir } = {}) {
      const childEnv = { ...env };
      if (payload) childEnv.TAVRINE_PAYLOAD_DIR = payload;
      else delete childEnv.TAVRINE_PAYLOAD_DIR;
      const child = spawn(PAGE_SERVER, ["--workers-dev", fake.url], { env: childEnv, stdio: ["pipe", "pipe", "pipe"] });
      child.stderr.on("data", (d) => (desktop.log += d));
      desktop.url = await new Promise((resolve, reject) => {
        let out = "";
        child.stdout.on("data", (d) => {
          out += d;
          const m = out.match(/^page-server: (\S+)$/m);
          if (m) resolve(m[1]);
        });
        child.on("exit", (code) => reject(new Error(`page server exited with ${code}: ${desktop.log}`)));
      });
      server = child;
      return desktop.url;
    },
    async stop() {
      if (!server) return;
      const exited = new Promise((resolve) => server.on("exit", resolve));
      server.stdin.end();
      await exited;
      server = null;
    },
    // The consent pages the core opened in the "browser", newest last.
    async opened() {
      return (await fetch(`${desktop.url}__test/opened`)).json();
    },
    // Plays the browser's part of a sign-in: the redirect back to the
    // core's loopback listener with a code.
    async finishSignIn(count) {
      let consent;
      for (let i = 0; i < 100 && !consent; i++) {
        const opened = await desktop.opened();
        if (opened.length >= count) consent = new URL(opened[count - 1]);
        else await new Promise((resolve) => setTimeout(resolve, 100));
      }
      if (!consent) throw new Error("the sign-in never opened the consent page");
      const back = new URL(consent.searchParams.get("redirect_uri"));
      back.searchParams.set("code", "the-code");
      back.searchParams.set("state", consent.searchParams.get("state"));
      await fetch(back);
    },
    async close() {
      await desktop.stop();
      await keyring.close();
      fs.rmSync(base, { recursive: true, force: true });
    },
  };
  await desktop.start();
  return desktop;
}

// The page of the desktop, without the test's own start view.
export async function openSetupPage(browser, desktop, options = {}) {
  return openPage(browser, desktop.url, { setup: true, ...options });
}

export { invoke } from "./harness.mjs";

// A payload whose Worker answers /api/config with the API schema named by
// its TEST_API_SCHEMA secret once that is set (an older runner), else as
// the build's runner does.
export function payloadWithSchemaSwitch(realRunnerDir) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-payload-"));
  fs.mkdirSync(path.join(dir, "runner"));
  for (const f of ["bridge.js", "runner.wasm"]) fs.symlinkSync(path.join(realRunnerDir, f), path.join(dir, "runner", f));
  const index = fs.readFileSync(path.join(realRunnerDir, "index.js"), "utf8");
  if (!index.includes("export default worker;")) throw new Error("the runner entry changed shape");
  fs.writeFileSync(
    path.join(dir, "runner", "index.js"),
    index.replace(
      "export default worker;",
      `export default {
  ...worker,
  async fetch(request, env, ctx) {
    const response = await worker.fetch(request, env, ctx);
    if (!env.TEST_API_SCHEMA || new URL(request.url).pathname !== "/api/config" || response.status !== 200) return response;
    const config = await response.json();
    config.apiSchemaVersion = Number(env.TEST_API_SCHEMA);
    config.buildIdentity = "tavrine/worker@" + config.releaseVersion + ";api=" + config.apiSchemaVersion;
    return Response.json(config);
  },
};`,
    ),
  );
  return dir;
}
