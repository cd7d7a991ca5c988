// Two clients syncing the same workspace at once, through the runner under
// workerd: both diff against the same version, then upload their own content
// of the same files against the hashes they diffed with and commit. Round
// after round exactly one of them gets its change in, the other is refused
// with a conflict, and the workspace holds the winner's files.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { startTestRunner } from "./harness.mjs";

const PASSWORD = "workspace-race-password";
const ROUNDS = 20;
const PATHS = ["shared/a.txt", "shared/b.txt"];
const PADDING = [0, 300000, 1500000];
const sha = (text) => createHash("sha256").update(text).digest("hex");

let runner;
before(async () => {
  runner = await startTestRunner({ bundle: "runner-test/frontdoor", vars: { TAVRINE_PASSWORD: PASSWORD } });
});
after(() => runner?.close());

const call = async (path, { method = "GET", body, headers = {} } = {}) => {
  const res = await runner.fetch(path, {
    method,
    headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": "203.0.113.41", ...headers },
    body: typeof body === "string" || body === undefined ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, body: res.headers.get("content-type")?.includes("json") ? JSON.parse(text) : text };
};
const upload = (id, path, text, base) =>
  call(`/api/workspaces/${id}/files/${path}`, {
    method: "PUT",
    body: text,
    headers: {
      "content-type": "text/plain",
      "x-tavrine-sha256": sha(text),
      "x-tavrine-size": String(Buffer.byteLength(text)),
      ...(base ? { "x-tavrine-base-sha256": base } : {}),
    },
  });
const commit = (id) =>
  call(`/api/workspaces/${id}/commit-upload`, { method: "POST", body: { complete: true, files: PATHS.map((path) => ({ path })) } });
const files = async (id) =>
  (await call(`/api/__test/call/WORKSPACE/listFiles?name=${id}`, { method: "POST", body: {} })).body.result;

// One client's sync of its tree against the diff it made: every file
// uploaded against the diffed hash, stopping at the first refusal, then a
// complete commit.
async function sync(id, tree, diff) {
  for (const path of PATHS) {
    const r = await upload(id, path, tree[path], diff.bases[path]);
    if (r.status !== 200) return { refused: r };
  }
  return { committed: await commit(id) };
}

test("two clients committing against the same version: one wins, the other gets a conflict, the workspace holds the winner's files", async () => {
  const created = await call("/api/workspaces", { method: "POST", body: { name: "race" }, headers: { "idempotency-key": "ws-race-create-01" } });
  assert.equal(created.status, 201);
  const id = created.body.id;
  for (const path of PATHS) assert.equal((await upload(id, path, `initial ${path}\n`)).status, 200);
  let version = (await commit(id)).body.version;

  for (let round = 0; round < ROUNDS; round++) {
    // Which request goes out first and which carries more bytes (so takes
    // longer to hash and store) changes from round to round, so that each
    // client wins some rounds and loses others.
    const order = round % 2 ? ["B", "A"] : ["A", "B"];
    const padding = { A: PADDING[round % PADDING.length], B: PADDING[(round + 1) % PADDING.length] };
    const trees = Object.fromEntries(
      ["A", "B"].map((c) => [
        c,
        Object.fromEntries(PATHS.map((path) => [path, `${c} ${round} ${path}\n${"x".repeat(padding[c])}`])),
      ]),
    );
    const manifest = (tree) => ({
      complete: true,
      files: PATHS.map((path) => ({ path, size: Buffer.byteLength(tree[path]), sha256: sha(tree[path]) })),
    });
    const [diffA, diffB] = await Promise.all(
      ["A", "B"].map((c) => call(`/api/workspaces/${id}/manifest`, { method: "POST", body: manifest(trees[c]) })),
    );
    assert.equal(diffA.body.version, version);
    assert.deepEqual(diffA.body.bases, diffB.body.bases);

    const diffs = { A: diffA.body, B: diffB.body };
    const results = await Promise.all(order.map((c) => sync(id, trees[c], diffs[c])));
    const outcome = Object.fromEntries(order.map((c, i) => [c, results[i]]));
    const winners = ["A", "B"].filter((c) => outcome[c].committed);
    assert.equal(winners.length, 1, `round ${round}: ${JSON.stringify(outcome)}`);
    const [winner] = winners;
    const loser = winner === "A" ? "B" : "A";

    // Both upload the first path first, so the loser is refused there and
    // never writes the second.
    assert.deepEqual(outcome[loser].refused, {
      status: 409,
      body: { error: `conflict for ${PATHS[0]}: remote changed since manifest diff` },
    });
    version += PATHS.length;
    assert.deepEqual(outcome[winner].committed, { status: 200, body: { ok: true, version, deleted: [] } });

    const rows = await files(id);
    assert.deepEqual(
      rows.map((r) => [r.path, r.sha256, r.baseSha256, r.dirty, r.deleted]),
      PATHS.map((path) => [path, sha(trees[winner][path]), sha(trees[winner][path]), false, false]),
    );
    const pulled = await call(`/api/workspaces/${id}/files/${PATHS[1]}`);
    assert.equal(pulled.body, trees[winner][PATHS[1]]);
  }
});
