// What the desktop's end-to-end tests share: the scripted fake model, the
// real local runner (workerd) forwarding its AI binding to it, and the
// `tavrine` binary run with its own throw-away home, config and data folders.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { before, after } from "node:test";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeOpenAI } from "../fake-openai/server.mjs";
import { startRunnerProcess } from "../runner/session-kit.mjs";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const TAVRINE = path.join(ROOT, "build/native/app/tavrine");
export const BUILD = path.join(ROOT, "build");
export const RUNNER_PASSWORD = "e2e-runner-secret";

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the local runner on a free port; answers {url, child, stop()}.
export async function startLocalRunner({ modelUrl, stateDir = tempDir("tavrine-runner-") } = {}) {
  const args = ["--port", "0", "--state", stateDir];
  if (modelUrl) args.push("--model-url", modelUrl, "--model", "fake-model");
  const runner = await startRunnerProcess(path.join(ROOT, "scripts/local-runner"), args, { TAVRINE_PASSWORD: RUNNER_PASSWORD });
  return {
    url: runner.url,
    child: runner.child,
    async stop() {
      await runner.stop();
      fs.rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

// The fake model and a local runner in front of it.
export async function startStack() {
  const model = await startFakeOpenAI();
  const runner = await startLocalRunner({ modelUrl: `${model.url}/v1` });
  return {
    model,
    runner,
    async stop() {
      await runner.stop();
      await model.close();
    },
  };
}

// startStack() for the tests of a file: up before them, stopped after them.
// The answer is filled in once the stack is up.
export function useStack() {
  const stack = {};
  before(async () => Object.assign(stack, await startStack()));
  after(async () => stack.stop?.());
  return stack;
}

// A fake Cloudflare (../fake-cloudflare/server.mjs) for the tests of a
// file, filled in once it is up.
export function useFakeCloudflare() {
  const fake = {};
  before(async () => {
    // Loaded here: it brings miniflare, which most files need not load.
    const { startFakeCloudflare } = await import("../fake-cloudflare/server.mjs");
    Object.assign(fake, await startFakeCloudflare());
  });
  after(async () => fake.close?.());
  return fake;
}

// What points the core's sign-in and Cloudflare calls at `fake`.
export function cloudflareEnv(fake, clientId) {
  return {
    TAVRINE_CLOUDFLARE_API_BASE: fake.url,
    TAVRINE_CLOUDFLARE_DASHBOARD_BASE: fake.url,
    TAVRINE_OAUTH_CLIENT_ID: clientId,
  };
}

// A user's machine: home, config and data folders of its own.
export function userEnv(base = tempDir("tavrine-user-")) {
  for (const d of ["home", "config", "data"]) fs.mkdirSync(path.join(base, d), { recursive: true });
  return {
    base,
    env: {
      ...process.env,
      HOME: path.join(base, "home"),
      XDG_CONFIG_HOME: path.join(base, "config"),
      XDG_DATA_HOME: path.join(base, "data"),
      TAVRINE_RUNNER_PASSWORD: RUNNER_PASSWORD,
    },
  };
}

// A folder of `files` (relative path -> contents).
export function folderWith(files, prefix = "tavrine-folder-") {
  const dir = tempDir(prefix);
  for (const [rel, contents] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), contents);
  }
  return dir;
}

// Collects a child's output; answers {code, out, err} when it exits.
export function exited(child) {
  let out = "";
  let err = "";
  child.stdout?.on("data", (d) => (out += d));
  child.stderr?.on("data", (d) => (err += d));
  return new Promise((resolve) => child.on("exit", (code) => resolve({ code, out, err })));
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = "";
    stream.on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(text.split("\n")[0].trim());
    });
    stream.on("end", () => reject(new Error(`no line in: ${text}`)));
  });
}

// A D-Bus session of its own with a throw-away Secret Service keyring,
// unlocked with `secret`, for the keychain of the processes run with the
// answer's `env` (`base` and the session's address). The session ends when
// close() closes its stdin.
export async function startKeyring(base, secret = "e2e") {
  const bus = spawn(
    "dbus-run-session",
    [
      "--",
      "sh",
      "-c",
      `echo -n ${secret} | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat`,
    ],
    { env: base, stdio: ["pipe", "pipe", "ignore"] },
  );
  const ended = new Promise((resolve) => bus.on("exit", resolve));
  const env = { ...base, DBUS_SESSION_BUS_ADDRESS: await firstLine(bus.stdout) };
  return {
    env,
    async close() {
      bus.stdin.end();
      await ended;
    },
  };
}

// Plays the browser's part of a sign-in once the consent page at
// `consentUrl` was opened: the redirect back to the loopback listener with
// `code`, tried until the listener answers.
export async function answerConsent(consentUrl, code) {
  const consent = new URL(consentUrl);
  const back = new URL(consent.searchParams.get("redirect_uri"));
  back.searchParams.set("code", code);
  back.searchParams.set("state", consent.searchParams.get("state"));
  for (let i = 0; i < 50; i++) {
    try {
      await fetch(back);
      return;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
}

// The real window under Xvfb in its self-test mode, with `env` (the
// screenshots go next to `screenshot`). Its output is kept in
// build/test-logs/NAME.txt; it must end well with no FAIL line. Answers
// {out, err}.
export async function runWindow(name, { env, screenshot }) {
  fs.mkdirSync(path.join(BUILD, "test-logs"), { recursive: true });
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1280x900x24", TAVRINE, "--self-test-page", "--screenshot", screenshot], {
    env: { ...env, WEBKIT_DISABLE_DMABUF_RENDERER: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const { code, out, err } = await exited(child);
  fs.writeFileSync(path.join(BUILD, "test-logs", `${name}.txt`), out);
  assert.equal(code, 0, `${out}\n${err}`);
  assert.doesNotMatch(out, /FAIL/);
  return { out, err };
}

// What the window's self-test needs to run against `stack`'s runner, with
// `folder` as the folder the user picks.
export function windowRunnerEnv(stack, folder) {
  return { TAVRINE_SELF_TEST_PICK: folder, TAVRINE_SELF_TEST_RUNNER: stack.runner.url, TAVRINE_SELF_TEST_RUNNER_PASSWORD: RUNNER_PASSWORD };
}

// The window's screenshots in build/: none left from an earlier run before
// it, and after it each one saved (named in the output) and big enough to
// show the window.
export function clearShots(names) {
  for (const name of names) fs.rmSync(path.join(BUILD, name), { force: true });
}
export function assertShots(out, names) {
  for (const name of names) {
    assert.match(out, new RegExp(`^self-test: saved .*/${name.replace(".", "\\.")}$`, "m"));
    assert.ok(fs.statSync(path.join(BUILD, name)).size > 10000, `${name} is too small to show the window`);
  }
}

// Runs `tavrine ARGS...`; answers {code, signal, stdout, stderr} when it
// exits. `onStdout(text, child)` sees the output as it arrives.
export function runTavrine(args, { env, input, onStdout } = {}) {
  const child = spawn(TAVRINE, args, { env, stdio: ["pipe", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => {
    stdout += d;
    onStdout?.(stdout, child);
  });
  child.stderr.on("data", (d) => (stderr += d));
  if (input !== undefined) child.stdin.end(input);
  const done = new Promise((resolve) =>
    child.on("exit", (code, signal) => resolve({ code, signal, stdout, stderr })),
  );
  done.child = child;
  return done;
}

// Every file under `dir` (relative path -> contents), for byte comparisons.
export function readTree(dir) {
  const out = {};
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(dir, rel), { withFileTypes: true })) {
      const r = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(r);
      else out[r] = fs.readFileSync(path.join(dir, r), "utf8");
    }
  };
  walk("");
  return out;
}

// Scripts for the fake model: one tool call per answer, then a final text.
export function toolCall(name, args, id) {
  return { kind: "toolCall", name, arguments: args, id: id ?? `call_${name}_${Math.random().toString(36).slice(2, 8)}` };
}
export function text(t) {
  return { kind: "text", text: t };
}
