// The cloud workspace through the runner under workerd: a sync round trip
// against the real objects and R2, and its keyed requests replayed.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { startTestRunner } from "./harness.mjs";

const PASSWORD = "workspace-test-password";
const sha = (text) => createHash("sha256").update(text).digest("hex");

describe("workspace round trip", () => {
  let runner;
  let bucket;
  before(async () => {
    runner = await startTestRunner({ bundle: "runner-test/frontdoor", vars: { TAVRINE_PASSWORD: PASSWORD } });
    bucket = await runner.mf.getR2Bucket("WORKSPACES");
  });
  after(() => runner?.close());

  const call = (path, { method = "GET", body, headers = {} } = {}) =>
    runner.fetch(path, {
      method,
      headers: { authorization: `Bearer ${PASSWORD}`, "cf-connecting-ip": "203.0.113.40", ...headers },
      body: typeof body === "string" || body === undefined ? body : JSON.stringify(body),
    });
  const json = async (path, options) => {
    const res = await call(path, options);
    return { status: res.status, headers: res.headers, body: await res.json() };
  };
  const upload = (id, path, content, { base, key } = {}) =>
    json(`/api/workspaces/${id}/files/${path.split("/").map(encodeURIComponent).join("/")}`, {
      method: "PUT",
      body: content,
      headers: {
        "content-type": "text/plain",
        "x-tavrine-sha256": sha(content),
        "x-tavrine-size": String(Buffer.byteLength(content)),
        ...(base ? { "x-tavrine-base-sha256": base } : {}),
        ...(key ? { "idempotency-key": key } : {}),
      },
    });
  const blobKeys = async (id) => (await bucket.list({ prefix: `workspaces/${id}/` })).objects.map((o) => o.key).sort();

  test("create, upload, commit, checkpoints around the agent's change, pull, mark synced, diff, revert, export, delete; keyed requests replayed", async () => {
    const created = await json("/api/workspaces", {
      method: "POST",
      body: { name: " Round trip " },
      headers: { "idempotency-key": "ws-create-0001" },
    });
    assert.equal(created.status, 201);
    const id = created.body.id;
    assert.deepEqual(created.body, { id, name: "Round trip", version: 0 });

    const tree = { "README.md": "# hello\n", "src/main.c": "int main(){}\n", "docs/a b.txt": "spaces\n" };
    const manifest = await json(`/api/workspaces/${id}/manifest`, {
      method: "POST",
      body: {
        complete: true,
        files: [
          ...Object.entries(tree).map(([path, text]) => ({ path, size: Buffer.byteLength(text), sha256: sha(text) })),
          { path: ".git/HEAD", size: 1, sha256: sha("x") },
        ],
      },
    });
    assert.equal(manifest.status, 200);
    assert.deepEqual(manifest.body.upload.sort(), Object.keys(tree).sort());
    assert.deepEqual(manifest.body.skipped, [{ path: ".git/HEAD", reason: "invalid path" }]);

    const uploads = {};
    for (const [path, text] of Object.entries(tree)) {
      const r = await upload(id, path, text, { key: `ws-upload-${sha(path).slice(0, 12)}` });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.equal(r.body.file.sha256, sha(text));
      assert.equal(r.body.file.dirty, false);
      uploads[path] = r.body;
    }
    const commitBody = { complete: true, files: Object.keys(tree).map((path) => ({ path })) };
    const commit = await json(`/api/workspaces/${id}/commit-upload`, {
      method: "POST",
      body: commitBody,
      headers: { "idempotency-key": "ws-commit-0001" },
    });
    assert.deepEqual(commit.body, { ok: true, version: 3, deleted: [] });
    const blobs = await blobKeys(id);
    assert.equal(blobs.length, 3);
    const stored = await bucket.get(uploads["docs/a b.txt"].file.r2Key);
    assert.equal(await stored.text(), "spaces\n");
    assert.equal(stored.customMetadata.path, "docs/a b.txt");

    // The same keyed requests again: the first answers, nothing recorded twice.
    const createAgain = await json("/api/workspaces", {
      method: "POST",
      body: { name: "Round trip" },
      headers: { "idempotency-key": "ws-create-0001" },
    });
    assert.equal(createAgain.status, 201);
    assert.deepEqual(createAgain.body, created.body);
    for (const [path, text] of Object.entries(tree)) {
      const r = await upload(id, path, text, { key: `ws-upload-${sha(path).slice(0, 12)}` });
      assert.equal(r.status, 200);
      assert.deepEqual(r.body, uploads[path]);
    }
    const commitAgain = await json(`/api/workspaces/${id}/commit-upload`, {
      method: "POST",
      body: commitBody,
      headers: { "idempotency-key": "ws-commit-0001" },
    });
    assert.deepEqual(commitAgain.body, commit.body);
    assert.deepEqual(await blobKeys(id), blobs);
    assert.equal((await json(`/api/workspaces/${id}/changes?sinceVersion=3`)).body.changes.length, 0);

    // An upload based on a hash the remote no longer has is a conflict.
    const stale = await upload(id, "README.md", "# changed\n", { base: sha("# older\n") });
    assert.equal(stale.status, 409);
    assert.equal(stale.body.error, "conflict for README.md: remote changed since manifest diff");

    // A session's checkpoint, the agent's write, a second checkpoint.
    const objectCall = async (method, args) =>
      (await json(`/api/__test/call/WORKSPACE/${method}?name=${id}`, { method: "POST", body: args })).body.result;
    const sessionId = "3f2a1c44-1f3e-4b7a-9c55-2b1e7f6a9d10";
    const baseline = await objectCall("captureCheckpoint", { sessionId, turn: 0, label: "baseline" });
    assert.equal(baseline.fileCount, 3);
    const agentText = "int main(){return 1;}\n";
    const agentKey = `workspaces/${id}/objects/${sha(agentText)}/src/main.c`;
    await bucket.put(agentKey, agentText);
    const written = await objectCall("recordAgentWrite", {
      workspaceId: id, path: "src/main.c", r2Key: agentKey, sha256: sha(agentText), size: agentText.length,
    });
    assert.equal(written.dirty, true);
    assert.equal(written.baseSha256, sha(tree["src/main.c"]));
    const after1 = await objectCall("captureCheckpoint", { sessionId, turn: 1 });

    const changes = await json(`/api/workspaces/${id}/changes?sinceVersion=3`);
    assert.deepEqual(changes.body, {
      version: 4,
      changes: [
        { path: "src/main.c", sha256: sha(agentText), baseSha256: sha(tree["src/main.c"]), size: agentText.length, version: 4, deleted: false },
      ],
    });
    const pulled = await call(`/api/workspaces/${id}/files/src/main.c`);
    assert.equal(pulled.status, 200);
    assert.equal(pulled.headers.get("x-tavrine-version"), "4");
    assert.equal(await pulled.text(), agentText);
    const synced = await json(`/api/workspaces/${id}/mark-synced`, {
      method: "POST",
      body: { files: [{ path: "src/main.c", sha256: sha(agentText) }] },
    });
    assert.deepEqual(synced.body, { ok: true, version: 4 });
    assert.equal((await json(`/api/workspaces/${id}/changes?sinceVersion=4`)).body.changes.length, 0);

    const listed = await json(`/api/workspaces/${id}/checkpoints?sessionId=${sessionId}`);
    assert.deepEqual(listed.body.checkpoints.map((c) => c.id), [after1.id, baseline.id]);
    const diff = await json(`/api/workspaces/${id}/checkpoints/${after1.id}/diff`);
    assert.equal(diff.body.fromCheckpointId, baseline.id);
    assert.equal(diff.body.totalFiles, 1);
    assert.equal(diff.body.files[0].status, "modified");
    assert.match(diff.body.files[0].patch, /^-int main\(\)\{\}$/m);
    assert.match(diff.body.files[0].patch, /^\+int main\(\)\{return 1;\}$/m);

    const reverted = await json(`/api/workspaces/${id}/checkpoints/${baseline.id}/revert`, { method: "POST" });
    assert.deepEqual(reverted.body, { ok: true, version: 5, changed: ["src/main.c"] });
    const back = await json(`/api/workspaces/${id}/changes?sinceVersion=4`);
    assert.equal(back.body.changes[0].sha256, sha(tree["src/main.c"]));
    const exported = await call(`/api/workspaces/${id}/export`);
    assert.equal(exported.status, 200);
    const stream = await exported.text();
    assert.ok(stream.startsWith("TAVRINE-WORKSPACE-EXPORT/1\n"));
    for (const text of Object.values(tree)) assert.ok(stream.includes(text), text);

    const recovery = await json(`/api/workspaces/${id}/recovery-status`);
    assert.deepEqual(recovery.body.workspace, { id, name: "Round trip", version: 5 });

    const deleted = await json(`/api/workspaces/${id}`, { method: "DELETE" });
    assert.deepEqual(deleted.body, { ok: true });
    assert.deepEqual(await blobKeys(id), []);
    assert.equal((await json(`/api/workspaces/${id}/changes`)).status, 404);
  });
});
