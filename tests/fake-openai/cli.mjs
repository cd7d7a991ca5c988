#!/usr/bin/env node
// Starts the fake OpenAI-compatible server (see ../fake-server.mjs for
// the common options).
//   --script FILE   queue the scripts in FILE (one script or an array)
import { readFileSync } from 'node:fs';
import { runFakeCli } from '../fake-server.mjs';
import { startFakeOpenAI } from './server.mjs';

await runFakeCli(async (options, option) => {
  const fake = await startFakeOpenAI(options);
  const scriptFile = option('--script');
  if (scriptFile) {
    const scripts = JSON.parse(readFileSync(scriptFile, 'utf8'));
    fake.queue(...(Array.isArray(scripts) ? scripts : [scripts]));
  }
  return fake;
});
