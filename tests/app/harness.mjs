// What the desktop's end-to-end tests share: the scripted fake model, the
// real local runner (workerd) forwarding its AI binding to it, and the
// `tavrine` binary run with its own throw-away home, config and data folders.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeOpenAI } from "../fake-openai/server.mjs";

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const TAVRINE = path.join(ROOT, "build/native/app/tavrine");
export const RUNNER_PASSWORD = "e2e-runner-secret";

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts the local runner on a free port; answers {url, child, stop()}.
export async function startLocalRunner({ modelUrl, stateDir = tempDir("tavrine-runner-") } = {}) {
  const args = ["--port", "0", "--state", stateDir];
  if (modelUrl) args.push("--model-url", modelUrl, "--model", "fake-model");
  const child = spawn(path.join(ROOT, "scripts/local-runner"), args, {
    env: { ...process.env, TAVRINE_PASSWORD: RUNNER_PASSWORD },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const url = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.on("exit", (code) => reject(new Error(`local runner exited ${code}: ${stderr}`)));
  });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    url,
    child,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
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
