#!/usr/bin/env node
// Starts the fake OpenAI-compatible server and prints one line of JSON,
// {"port": N, "url": "http://127.0.0.1:N"}, once it listens.
//   --port N        listen on N (default: a free port)
//   --script FILE   queue the scripts in FILE (one script or an array)
//   --stdin-exit    exit when stdin closes (for parents that spawn it)
import { readFileSync } from 'node:fs';
import { startFakeOpenAI } from './server.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const fake = await startFakeOpenAI({ port: Number(option('--port') ?? 0) });
const scriptFile = option('--script');
if (scriptFile) {
  const scripts = JSON.parse(readFileSync(scriptFile, 'utf8'));
  fake.queue(...(Array.isArray(scripts) ? scripts : [scripts]));
}
process.stdout.write(JSON.stringify({ port: fake.port, url: fake.url }) + '\n');

const stop = async () => {
  await fake.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (args.includes('--stdin-exit')) {
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
}
