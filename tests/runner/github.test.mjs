// The GitHub tools through the runner under workerd: the test build's tool
// route runs them with the platform's fetch, and the outbound service hands
// every request for api.github.com to the fake GitHub server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startTestRunner, forwardOutbound } from "./harness.mjs";
import { startFakeGitHub } from "../fake-github/server.mjs";

const SESSION = "0123456789abcdef";
const BRANCH = "tavrine/01234567";

let github;
let runner;
const elsewhere = [];

before(async () => {
  github = await startFakeGitHub();
  runner = await startTestRunner({
    vars: { GITHUB_TOKEN: "test-token" },
    outbound: forwardOutbound({ github, refused: (address) => elsewhere.push(address) }),
  });
});
after(async () => {
  await runner?.close();
  await github?.close();
});

async function tool(name, args = {}) {
  const { status, body } = await runner.json("/__test/github-tool", {
    method: "POST",
    body: JSON.stringify({ tool: name, args, repo: "octo/demo", session: SESSION, runId: "run-1" }),
  });
  assert.equal(status, 200);
  return body.result;
}

const applied = (method, path) =>
  github.records.filter((r) => r.method === method && r.path === `/repos/octo/demo${path}` && r.applied).length;

test("branch, write, delete and pull request through the platform's fetch, each change made once", async () => {
  assert.match(await tool("create_branch"), /^Created branch tavrine\/01234567 from main \([0-9a-f]{7}\)\.$/);
  assert.match(await tool("write_file", { path: "src/new.txt", content: "hello \u2713\n", message: "add" }), /^Committed src\/new\.txt to tavrine\/01234567/);
  assert.equal(await tool("delete_file", { path: "src/index.js", message: "drop" }), `Deleted src/index.js on ${BRANCH}.`);
  assert.equal(await tool("open_pull_request", { title: "Add a file", body: "Adds a file." }), "Opened PR #1: https://github.com/octo/demo/pull/1");
  // The same run asking again reuses what exists.
  assert.equal(await tool("create_branch"), `Branch ${BRANCH} already exists. Use it.`);
  assert.match(await tool("open_pull_request", { title: "Add a file", body: "Adds a file." }), /^PR already exists #1: /);

  assert.deepEqual(
    [applied("POST", "/git/refs"), applied("PUT", "/contents/src/new.txt"), applied("DELETE", "/contents/src/index.js"), applied("POST", "/pulls")],
    [1, 1, 1, 1],
  );
  const state = await (await fetch(`${github.url}/__fake/state`)).json();
  assert.deepEqual(state.branches[BRANCH].files, { "README.md": "# demo\n", "src/new.txt": "hello \u2713\n" });
  assert.deepEqual([state.pulls[0].head.ref, state.pulls[0].base.ref], [BRANCH, "main"]);
  assert.deepEqual(elsewhere, []);
});
