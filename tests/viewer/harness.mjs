// The viewer tests' rig: the deployed runner bundle with the built viewer
// as its static assets (tests/runner/crash-runner.mjs, a separate process),
// a scripted model server, the fake GitHub server behind api.github.com, and
// Debian's chromium through playwright-core.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { ROOT, startRunnerProcess, startScriptedModel } from "../runner/session-kit.mjs";
import { startFakeGitHub } from "../fake-github/server.mjs";
import { launchBrowser } from "../ui/harness.mjs";

export { ROOT, launchBrowser };
export const PASSWORD = "viewer-test-password-7";
export const SCREENS = path.join(ROOT, "build/viewer-screens");
const CRASH_RUNNER = path.join(ROOT, "tests/runner/crash-runner.mjs");

export function assertViewerBuilt() {
  const index = path.join(ROOT, "build/payload/viewer/index.html");
  if (!fs.existsSync(index)) throw new Error(`${index} is missing: build the wasm preset (target runner-viewer)`);
}

// `decide(messages)` answers each model call (see startScriptedModel).
export async function startStack({ decide, password = PASSWORD }) {
  assertViewerBuilt();
  const github = await startFakeGitHub();
  const model = await startScriptedModel({ decide });
  const stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrine-viewer-"));
  const env = { GITHUB_TOKEN: "test-token", TAVRINE_PASSWORD: password };
  const runner = await startRunnerProcess(
    process.execPath,
    [CRASH_RUNNER, "--state", stateDir, "--model-url", `${model.url}/v1`, "--github-url", github.url],
    env,
  );
  const api = apiClient(runner.url, password);
  return {
    url: runner.url,
    api,
    github,
    model,
    async stop() {
      await runner.stop().catch(() => {});
      await model.close();
      await github.close();
      fs.rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

let client = 0;
export function apiClient(base, password) {
  const call = async (p, { method = "GET", body, headers = {} } = {}) => {
    const res = await fetch(base + p, {
      method,
      headers: { authorization: `Bearer ${password}`, "cf-connecting-ip": `198.18.7.${++client % 250}`, ...headers },
      body: body === undefined ? undefined : typeof body === "string" || Buffer.isBuffer(body) ? body : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, body: json, text };
  };
  const key = () => `viewer-${crypto.randomUUID()}`;
  const api = {
    call,
    async createSession(body) {
      const r = await call("/api/sessions", { method: "POST", body, headers: { "idempotency-key": key() } });
      if (r.status !== 201) throw new Error(`create answered ${r.status}: ${r.text}`);
      return r.body.id;
    },
    // A workspace holding `files` (path -> text), uploaded and committed.
    async workspace(name, files) {
      const r = await call("/api/workspaces", { method: "POST", body: { name }, headers: { "idempotency-key": key() } });
      if (r.status !== 201) throw new Error(`workspace create answered ${r.status}: ${r.text}`);
      const id = r.body.id;
      for (const [p, text] of Object.entries(files)) {
        const bytes = Buffer.from(text, "utf8");
        const up = await call(`/api/workspaces/${id}/files/${p}`, {
          method: "PUT",
          body: bytes,
          headers: { "x-tavrine-sha256": crypto.createHash("sha256").update(bytes).digest("hex"), "x-tavrine-size": String(bytes.length) },
        });
        if (up.status !== 200) throw new Error(`upload answered ${up.status}: ${up.text}`);
      }
      const c = await call(`/api/workspaces/${id}/commit-upload`, { method: "POST", body: {} });
      if (c.status !== 200) throw new Error(`commit answered ${c.status}: ${c.text}`);
      return id;
    },
    async waitFor(id, done, what, timeoutMs = 60000) {
      const deadline = Date.now() + timeoutMs;
      let last = null;
      while (Date.now() < deadline) {
        last = await call(`/api/sessions/${id}`);
        if (last.status === 200 && done(last.body)) return last.body;
        await sleep(100);
      }
      throw new Error(`session ${id} never reached ${what}: ${last?.text?.slice(0, 400)}`);
    },
  };
  return api;
}

// A page whose tab already holds the password (as after logging in), with
// page errors and browser dialogs recorded in `problems`.
export async function openViewer(browser, url, { password = PASSWORD, viewport = { width: 1200, height: 800 }, bypassCSP = false } = {}) {
  const context = await browser.newContext({ viewport, bypassCSP });
  if (password) await context.addInitScript((pw) => sessionStorage.setItem("tavrine_password", pw), password);
  const page = await context.newPage();
  const problems = watch(page);
  await page.goto(url);
  return { context, page, problems };
}

export function watch(page) {
  const problems = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("dialog", async (d) => {
    problems.push(`dialog: ${d.message()}`);
    await d.dismiss();
  });
  return problems;
}

export async function screenshot(page, name) {
  fs.mkdirSync(SCREENS, { recursive: true });
  await page.screenshot({ path: path.join(SCREENS, `${name}.png`) });
}
