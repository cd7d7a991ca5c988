// The real window under Xvfb on a first launch: the setup view walked from
// the welcome screen through the Cloudflare sign-in (a stand-in browser on
// PATH answers the consent page), the deployment into a fake Cloudflare
// (whose workers.dev edge runs the uploaded runner) and the done screen, to
// the workspace's Settings panel. The window saves each screen in the light
// and the dark theme into build/window-setup-*.png; the runner password is
// masked in all of them.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useFakeCloudflare, cloudflareEnv, startKeyring, userEnv, runWindow, clearShots, assertShots, BUILD } from "./harness.mjs";

const ACCOUNT = "5e7a1b2c3d4e5f60718293a4b5c6d7e8";
const VIEWS = ["welcome", "done", "settings-models", "settings-connections"];
const SHOTS = VIEWS.flatMap((v) => [`window-setup-${v}-light.png`, `window-setup-${v}-dark.png`]);

const fake = useFakeCloudflare();

// A browser for xdg-open: it records every URL and answers a consent page
// by sending its redirect back with a code. Like a real launcher it returns
// at once and leaves the page to a process of its own.
function standInBrowser(dir) {
  const log = path.join(dir, "opened.txt");
  const script = path.join(dir, "xdg-open");
  fs.writeFileSync(
    script,
    `#!/usr/bin/env node
const fs = require("node:fs");
const { spawn } = require("node:child_process");
const url = new URL(process.argv[2]);
if (process.argv[3] === "--answer") {
  const answer = new URL(url.searchParams.get("redirect_uri"));
  answer.searchParams.set("code", "window-code");
  answer.searchParams.set("state", url.searchParams.get("state"));
  fetch(answer).then(() => process.exit(0), () => process.exit(1));
} else {
  fs.appendFileSync(${JSON.stringify(log)}, url.origin + url.pathname + "\\n");
  if (url.searchParams.get("redirect_uri")) spawn(process.execPath, [__filename, url.href, "--answer"], { detached: true, stdio: "ignore" }).unref();
}
`,
    { mode: 0o755 },
  );
  return { dir, log };
}

test("a first launch in the window deploys the runner, shows the done screen and opens Settings", { timeout: 360000 }, async () => {
  fake.addAccount({ id: ACCOUNT, name: "Acme Corp.", subdomain: "acme" });
  const { base, env: user } = userEnv();
  fs.mkdirSync(path.join(base, "bin"));
  const browser = standInBrowser(path.join(base, "bin"));
  clearShots(SHOTS);
  const vars = {
    ...user,
    PATH: `${browser.dir}:${process.env.PATH}`,
    ...cloudflareEnv(fake, "window-client"),
    TAVRINE_SELF_TEST_SETUP: "1",
    TAVRINE_SELF_TEST_WORKERS_DEV: fake.url,
  };
  for (const name of ["TAVRINE_RUNNER_URL", "TAVRINE_RUNNER_PASSWORD", "TAVRINE_SELF_TEST_RUNNER", "TAVRINE_SELF_TEST_WORKSPACE"]) delete vars[name];
  // The runner's credential is saved in a throw-away keyring.
  const keyring = await startKeyring(vars, "window");
  let out;
  let err;
  try {
    ({ out, err } = await runWindow("window-setup", { env: keyring.env, screenshot: path.join(BUILD, "window-setup.png") }));
  } finally {
    await keyring.close();
  }

  for (const scheme of ["light", "dark"]) {
    const shot = (view) => `scheme=${scheme} shot=window-setup-${view}-${scheme}\\.png$`;
    assert.match(out, new RegExp(`^self-test: setup welcome button="Login with Cloudflare" waiting=hidden ${shot("welcome")}`, "m"));
    assert.match(out, new RegExp(`^self-test: setup done title="You're live\\." url=tavrine\\.acme\\.workers\\.dev password=masked open=true ${shot("done")}`, "m"));
    assert.match(out, new RegExp(`^self-test: settings tab=Models models=\\d+ ${shot("settings-models")}`, "m"));
    assert.match(out, new RegExp(`^self-test: settings tab=Connections health=6 password=masked ${shot("settings-connections")}`, "m"));
  }
  assertShots(out, SHOTS);
  // The sign-in went through the system browser, once.
  const opened = fs.readFileSync(browser.log, "utf8").trim().split("\n");
  assert.deepEqual(opened, [`${fake.url}/oauth2/auth`]);
  // The password never reached the output.
  const password = fake.secret(ACCOUNT, "tavrine", "TAVRINE_PASSWORD");
  assert.ok(password && !out.includes(password) && !err.includes(password));
  fs.rmSync(base, { recursive: true, force: true });
});
