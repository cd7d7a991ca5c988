#!/usr/bin/env node
// The local run through the real runner: starts the scripted model and the
// local runner (workerd) in front of it, fills a throw-away folder, and runs
// local-agent-bench against them: a run of 100 steps, 99 tool calls (file
// writes and reads, so the run takes snapshots) and one final text.
//   node bench/local-agent/bench.mjs [--rounds N] [--no-store | --every-event] [--binary PATH]
// (--no-store leaves the chat store out, to show its share of the run;
// --every-event stores every event by itself instead of the events waiting together in one write, as the
// terminal does; --binary runs another build of local-agent-bench, to compare
// two builds in turns.)
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { ROOT, RUNNER_PASSWORD, startStack, tempDir, text, userEnv } from "../../tests/app/harness.mjs";

let binary = path.join(ROOT, "build/native/bench/local-agent/local-agent-bench");
const FILES = 16;
const TOOL_CALLS = 99;
const CALLS_PER_ANSWER = 3;

const args = process.argv.slice(2);
let rounds = "5";
const extra = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--rounds" && i + 1 < args.length) rounds = args[++i];
  else if (args[i] === "--binary" && i + 1 < args.length) binary = path.resolve(args[++i]);
  else if (args[i] === "--no-store" || args[i] === "--every-event") extra.push(args[i]);
  else {
    console.error("usage: node bench/local-agent/bench.mjs [--rounds N] [--no-store | --every-event] [--binary PATH]");
    process.exit(2);
  }
}
if (!fs.existsSync(binary)) {
  console.error(`missing ${binary}: cmake --build build/native --target local-agent-bench`);
  process.exit(1);
}

// A note of about a kilobyte; `n` makes each one different.
function note(name, n) {
  const lines = [`# ${name}, version ${n}`];
  for (let i = 0; lines.join("\n").length < 1000; i++) lines.push(`- item ${i}: ${(n * 31 + i * 17) % 997} units`);
  return `${lines.join("\n")}\n`;
}

const folder = tempDir("tavrine-bench-folder-");
for (let i = 0; i < FILES; i++) {
  fs.mkdirSync(path.join(folder, "notes"), { recursive: true });
  fs.writeFileSync(path.join(folder, `notes/n${i}.md`), note(`n${i}`, 0));
}
// A run can make at most 40 model calls, so the 99 tool calls come three to
// an answer (33 answers, then the final text). Even calls write a note (the
// first write of each path in a run is snapshotted), odd ones read back the
// note written just before.
function chunk(delta, finish = null) {
  return { id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1700000000, model: "fake-model", choices: [{ index: 0, delta, finish_reason: finish }] };
}
function toolCallsAnswer(calls) {
  const events = [chunk({ role: "assistant", content: null })];
  calls.forEach(({ id, name, args }, index) => {
    events.push(chunk({ tool_calls: [{ index, id, type: "function", function: { name, arguments: "" } }] }));
    const text = JSON.stringify(args);
    for (let at = 0; at < text.length; at += 32) events.push(chunk({ tool_calls: [{ index, function: { arguments: text.slice(at, at + 32) } }] }));
  });
  events.push(chunk({}, "tool_calls"));
  return { kind: "stream", events, done: true };
}
const answers = [];
for (let first = 0; first < TOOL_CALLS; first += CALLS_PER_ANSWER) {
  const calls = [];
  for (let i = first; i < first + CALLS_PER_ANSWER; i++) {
    const file = `notes/n${Math.floor(i / 2) % FILES}.md`;
    calls.push(
      i % 2 === 0
        ? { id: `call_${i}`, name: "write_file", args: { path: file, contents: note(file, i + 1) } }
        : { id: `call_${i}`, name: "read_file", args: { path: file } },
    );
  }
  answers.push(toolCallsAnswer(calls));
}
answers.push(text("Reworked the notes."));
const scratch = tempDir("tavrine-bench-");
const answersFile = path.join(scratch, "answers.json");
fs.writeFileSync(answersFile, JSON.stringify(answers));

const { base, env } = userEnv();
env.TAVRINE_DATA_DIR = path.join(base, "data", "tavrine");
env.TAVRINE_RUNNER_PASSWORD = RUNNER_PASSWORD;

const stack = await startStack();
let code = 1;
try {
  const child = spawn(
    binary,
    ["--runner", stack.runner.url, "--model-control", stack.model.url, "--answers", answersFile, "--folder", folder, "--rounds", rounds, ...extra],
    { env, stdio: ["ignore", "inherit", "inherit"] },
  );
  code = await new Promise((resolve) => child.on("exit", (c, signal) => resolve(c ?? (signal ? 1 : 0))));
} finally {
  await stack.stop();
  for (const dir of [folder, scratch, base]) fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(code);
