#!/usr/bin/env node
// Starts the fake GitHub API and prints one line of JSON,
// {"port": N, "url": "http://127.0.0.1:N"}, once it listens.
//   --port N        listen on N (default: a free port)
//   --stdin-exit    exit when stdin closes (for parents that spawn it)
import { startFakeGitHub } from './server.mjs';

const args = process.argv.slice(2);
const portAt = args.indexOf('--port');
const fake = await startFakeGitHub({ port: portAt >= 0 ? Number(args[portAt + 1]) : 0 });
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
