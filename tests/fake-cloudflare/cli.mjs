#!/usr/bin/env node
// Starts the fake Cloudflare (see ../fake-server.mjs for the common options):
//   --state DIR       where deployed Workers keep their data (default: a
//                     temporary folder removed on exit)
//   --model-url URL   the OpenAI-compatible server behind deployed Workers'
//                     AI binding
import { runFakeCli } from '../fake-server.mjs';
import { startFakeCloudflare } from './server.mjs';

await runFakeCli(({ port }, option) =>
  startFakeCloudflare({ port, stateDir: option('--state'), modelUrl: option('--model-url') ?? '' }),
);
