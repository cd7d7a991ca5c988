#!/usr/bin/env node
// Starts the fake GitHub API (see ../fake-server.mjs for the options).
import { runFakeCli } from '../fake-server.mjs';
import { startFakeGitHub } from './server.mjs';

await runFakeCli(startFakeGitHub);
