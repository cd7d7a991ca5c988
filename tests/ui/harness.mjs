// The UI tests' rig: the real bundled page and the real desktop core served
// over loopback by tavrine-page-server, loaded in Debian's chromium through
// playwright-core (no browser download).
import { spawn } from "node:child_process";
import { before, after } from "node:test";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";
import { startStack, RUNNER_PASSWORD } from "../app/harness.mjs";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const PAGE_SERVER = process.env.TAVRINE_PAGE_SERVER || path.join(ROOT, "build/native/app/ui/tavrine-page-server");
const CHROMIUM = process.env.TAVRINE_CHROMIUM || "/usr/bin/chromium";

// Starts the page server with its own empty user folders (or those of
// `base`, from an earlier server stopped with `keep`); `runner` {url,
// password} is the runner its core's runs use. Answers {url, base, stop()}.
export async function startPageServer({ base = null, runner = null } = {}) {
  if (!base) {
    base = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-ui-"));
    for (const d of ["home", "config", "data"]) fs.mkdirSync(path.join(base, d));
  }
  const child = spawn(PAGE_SERVER, [], {
    env: {
      ...process.env,
      HOME: path.join(base, "home"),
      XDG_CONFIG_HOME: path.join(base, "config"),
      XDG_DATA_HOME: path.join(base, "data"),
      ...(runner ? { TAVRINE_RUNNER_URL: runner.url, TAVRINE_RUNNER_PASSWORD: runner.password } : {}),
    },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/^page-server: (\S+)$/m);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`page server exited with ${code}: ${out}`)));
  });
  return {
    url,
    base,
    // `keep` leaves the user folders for a server started after it.
    async stop({ keep = false } = {}) {
      const exited = new Promise((resolve) => child.on("exit", resolve));
      child.stdin.end();
      await exited;
      if (!keep) fs.rmSync(base, { recursive: true, force: true });
    },
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--no-default-browser-check",
    ],
  });
}

// Opens the page with its bridge's event stream open; every page error and
// dialog is recorded in `problems`. `bypassCSP` lets a test add its own
// script (and shows what the page's code does without the policy's help).
// The page opens on the workspace unless `setup` asks for the start-up
// sequence.
export async function openPage(browser, url, { bypassCSP = false, setup = false, viewport = { width: 900, height: 700 } } = {}) {
  const page = await browser.newPage({ viewport, bypassCSP });
  if (!setup) await page.addInitScript(() => (window.__TAVRINE_START_VIEW__ = "workspace"));
  const problems = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("dialog", async (d) => {
    problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  await page.goto(url);
  await page.evaluate(() => window.__TAVRINE_TEST_READY__);
  // The workspace opens its current chat after start; tests that replace
  // the page's body wait for that first.
  if (!setup) await page.waitForFunction(() => document.documentElement.hasAttribute("data-started"));
  return { page, problems };
}

// Calls a core command from the page.
export function invoke(page, command, args = {}) {
  return page.evaluate(([c, a]) => window.__TAVRINE__.invoke(c, a), [command, args]);
}

// Bundles one of the page's modules as a script that sets `globalThis[name]`
// to its exports, and adds it to the page.
export async function addModule(page, source, name) {
  const result = await esbuild.build({
    entryPoints: [path.join(ROOT, "app/ui/src", source)],
    bundle: true,
    format: "iife",
    globalName: name,
    target: "es2022",
    write: false,
    logLevel: "warning",
  });
  await page.addScriptTag({ content: result.outputFiles[0].text });
}

// The rig a test file shares, up before its tests and stopped after them:
// with `stack`, the scripted model and a local runner in front of it (see
// ../app/harness.mjs); unless `server` is false, a page server, its core's
// runs going to `runner` ({url, password}, or "stack" for the stack's
// runner); a browser. With
// `page` or `modules`, also one page the tests share; the modules
// ([source, globalName] pairs, see addModule) need the page's content
// security policy bypassed. Answers {stack, server, browser, page,
// problems}, filled in once the rig is up.
export function useRig({ stack = false, server = true, runner = null, page = false, modules = [] } = {}) {
  const rig = { stack: null, server: null, browser: null, page: null, problems: null };
  before(async () => {
    if (stack) rig.stack = await startStack();
    if (server) rig.server = await startPageServer({ runner: runner === "stack" ? { url: rig.stack.runner.url, password: RUNNER_PASSWORD } : runner });
    rig.browser = await launchBrowser();
    if (!page && !modules.length) return;
    ({ page: rig.page, problems: rig.problems } = await openPage(rig.browser, rig.server.url, { bypassCSP: modules.length > 0 }));
    for (const [source, name] of modules) await addModule(rig.page, source, name);
  });
  after(async () => {
    await rig.browser?.close();
    await rig.server?.stop();
    await rig.stack?.stop();
  });
  return rig;
}
