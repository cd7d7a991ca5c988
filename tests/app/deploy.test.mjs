// The runner deployment end to end: a user signed in with `tavrine signin`
// deploys through the page's command (`deploy.deployTavrine`, driven by the
// deploy-page stand-in for the window) into a fake Cloudflare account that
// runs the uploaded bundle in workerd; the keychain is a throw-away Secret
// Service keyring and every later step uses the `tavrine` binary.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { DEPLOY_VARS } from "../../runner/host/miniflare-options.mjs";
import { useFakeCloudflare, cloudflareEnv, startKeyring, answerConsent, exited, userEnv, runTavrine, tempDir, ROOT } from "./harness.mjs";

const DEPLOY_PAGE = path.join(ROOT, "build/native/app/core/deploy-page");
const PAYLOAD = path.join(ROOT, "build/payload/runner");
const BUCKET_PREFIX = "tavrine-workspaces-";

const fake = useFakeCloudflare();

let accounts = 0;
// A fresh account with a workers.dev subdomain of its own.
function newAccount() {
  const n = ++accounts;
  const id = `${String(n).padStart(2, "0")}${"0123456789abcdef".repeat(2)}`.slice(0, 32);
  const subdomain = `e2e-${n}`;
  fake.addAccount({ id, subdomain });
  return { accountId: id, subdomain, bucket: BUCKET_PREFIX + id.slice(0, 16) };
}

// `tavrine signin` against the fake: the browser's part is the redirect back
// to the sign-in listener with the code.
async function signIn(env) {
  let redirected = false;
  const r = await runTavrine(["signin"], {
    env,
    onStdout: async (out) => {
      const m = out.match(/visit:\n {2}(\S+)/);
      if (!m || redirected) return;
      redirected = true;
      await answerConsent(m[1], "the-code");
    },
  });
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
}

// A signed-in user with a keyring of their own (one D-Bus session that ends
// when close() closes its stdin).
async function desktopUser() {
  const keyring = await startKeyring({ ...userEnv().env, ...cloudflareEnv(fake, "e2e-client") });
  await signIn(keyring.env);
  return keyring;
}

// One deployment as the page runs it: its log lines and its end.
async function deploy(user, args) {
  const child = spawn(DEPLOY_PAGE, ["--workers-dev", fake.url, JSON.stringify(args)], {
    env: user.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const { code, out, err } = await exited(child);
  const events = out.trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  assert.deepEqual(events.map((e) => e.seq), events.map((_, i) => i), "events out of order");
  return {
    code,
    output: `${out}\n${err}`,
    logs: events.filter((e) => e.kind === "log").map((e) => e.payload.text),
    end: events.find((e) => e.kind === "end")?.payload,
  };
}

async function invoke(user, command, args = {}) {
  const r = await runTavrine(["--invoke", command, JSON.stringify(args)], { env: user.env });
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// A GET on the workers.dev address, as the internet reaches it.
function edgeGet(host, target, password, { binary = false } = {}) {
  const headers = { host };
  if (password) headers.authorization = `Bearer ${password}`;
  return new Promise((resolve, reject) => {
    http
      .get(`${fake.url}${target}`, { headers }, (res) => {
        const chunks = [];
        res.on("data", (d) => chunks.push(d));
        res.on("end", () => {
          const bytes = Buffer.concat(chunks);
          resolve({ status: res.statusCode, type: res.headers["content-type"], body: binary ? bytes : bytes.toString("utf8") });
        });
      })
      .on("error", reject);
  });
}

const script = (accountId) => fake.state()[accountId].scripts.tavrine;

// The build's runner with a viewer of five files, one of them binary.
const VIEWER = {
  "index.html": "<!doctype html><title>Tavrine</title><script src=/app.js></script>",
  "style.css": "body { margin: 0; }\n",
  "app.js": "import './contracts.js';\n",
  "contracts.js": "export const SCHEMA = 2;\n",
  "logo.png": Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xe9, 0xff, 0x80]),
};
function payloadWithViewer() {
  const dir = tempDir("tavrine-payload-");
  fs.symlinkSync(PAYLOAD, path.join(dir, "runner"));
  fs.mkdirSync(path.join(dir, "viewer"));
  for (const [name, contents] of Object.entries(VIEWER)) fs.writeFileSync(path.join(dir, "viewer", name), contents);
  return dir;
}

function expectedLogs({ bucketLine, assetsLine, worker, github }) {
  return [
    "Checking for an existing deployment…",
    "Preparing workspace storage…",
    ...(bucketLine ? [bucketLine] : []),
    "Uploading the Tavrine UI…",
    assetsLine,
    "Deploying the agent worker…",
    worker,
    "Locking it down with a password…",
    ...(github ? ["Connecting GitHub…"] : []),
    "Turning on your workers.dev URL…",
    "Waiting for the deployment to come alive…",
    "Tavrine is live ✓",
  ];
}

test("a first deployment into an empty account, then an update that keeps the password, bucket and secrets", { timeout: 180000 }, async () => {
  const { accountId, subdomain, bucket } = newAccount();
  const host = `tavrine.${subdomain}.workers.dev`;
  const user = await desktopUser();
  user.env.TAVRINE_PAYLOAD_DIR = payloadWithViewer();
  try {
    const first = await deploy(user, { accountId, subdomain, githubToken: "ghp-e2e" });
    assert.equal(first.code, 0, first.output);
    const assetCount = Object.keys(VIEWER).length;
    assert.deepEqual(
      first.logs,
      expectedLogs({
        bucketLine: `Created R2 bucket ${bucket}`,
        assetsLine: `Uploaded ${assetCount} static files`,
        worker: "Worker deployed",
        github: true,
      }),
    );
    const credential = { origin: `https://${host}`, accountId, scriptName: "tavrine", subdomain };
    assert.deepEqual(first.end.credential, credential);
    assert.equal(first.end.compatibility.releaseVersion, DEPLOY_VARS.TAVRINE_VERSION);
    assert.deepEqual(await invoke(user, "deployment-state.restoreDeployment"), { ok: true, credential });

    let worker = script(accountId);
    assert.equal(worker.migrationTag, "v4");
    assert.deepEqual(worker.uploads[0].metadata.migrations, {
      new_tag: "v4",
      steps: [
        { new_sqlite_classes: ["SessionDO", "RegistryDO"] },
        { new_sqlite_classes: ["WorkspaceDO"] },
        { new_sqlite_classes: ["TavrineThinkAgent"] },
        { new_sqlite_classes: ["OwnerUsageDO"] },
      ],
    });
    assert.deepEqual(fake.state()[accountId].buckets, [bucket]);
    assert.ok(worker.workersDev);
    const password = fake.secret(accountId, "tavrine", "TAVRINE_PASSWORD");
    assert.match(password, /^[A-Za-z0-9_-]{22}$/);

    // The deployed runner asks for the password, and takes this one.
    const auth = await edgeGet(host, "/api/auth");
    assert.equal(auth.status, 200);
    assert.equal(JSON.parse(auth.body).required, true);
    assert.equal((await edgeGet(host, "/api/config")).status, 401);
    assert.equal((await edgeGet(host, "/api/config", "not-the-password")).status, 401);
    const config = await edgeGet(host, "/api/config", password);
    assert.equal(config.status, 200);
    assert.equal(JSON.parse(config.body).githubConfigured, true);
    // The viewer is served byte for byte.
    const logo = await edgeGet(host, "/logo.png", null, { binary: true });
    assert.deepEqual([logo.status, logo.body], [200, VIEWER["logo.png"]]);
    const style = await edgeGet(host, "/style.css");
    assert.deepEqual([style.status, style.body], [200, VIEWER["style.css"]]);
    assert.match(style.type, /^text\/css/);

    const check = await invoke(user, "runner-compatibility.checkRunnerReadiness", {
      deployment: { url: fake.runnerUrl(accountId, "tavrine"), password },
      requireCurrent: true,
      forceRefresh: true,
    });
    assert.equal(check.ok, true, check.error);
    assert.equal(check.readiness.ready, true);

    const uploaded = worker.uploads[0];
    const modules = ["index.js", "bridge.js", "runner.wasm"].map((f) => fs.readFileSync(path.join(PAYLOAD, f)));
    console.log(
      `deploy payload: script upload ${uploaded.bodyBytes} bytes (${uploaded.gzipBytes} gzipped), ` +
        `modules ${modules.reduce((n, m) => n + m.length, 0)} bytes (${gzipSync(Buffer.concat(modules)).length} gzipped); ` +
        `cold start of the first deployment: ${worker.timing.startedAt - worker.timing.uploadedAt} ms to start, ` +
        `${worker.timing.firstAuthAt - worker.timing.uploadedAt} ms from upload to the first /api/auth answer`,
    );

    const second = await deploy(user, { accountId, subdomain });
    assert.equal(second.code, 0, second.output);
    assert.deepEqual(
      second.logs,
      expectedLogs({
        bucketLine: `Preserving R2 bucket ${bucket}`,
        assetsLine: "Static UI already up to date",
        worker: "Worker updated",
      }),
    );
    assert.deepEqual(second.end.credential, credential);
    worker = script(accountId);
    assert.equal(worker.uploads.length, 2);
    assert.equal(worker.uploads[1].metadata.migrations, undefined);
    assert.equal(worker.migrationTag, "v4");
    assert.equal(fake.secret(accountId, "tavrine", "TAVRINE_PASSWORD"), password);
    assert.equal(JSON.parse((await edgeGet(host, "/api/config", password)).body).githubConfigured, true);
    console.log(`cold start of the update: ${worker.timing.firstAuthAt - worker.timing.uploadedAt} ms from upload to the first /api/auth answer`);

    // A secret set from the app reaches the runner without a redeploy.
    assert.equal(JSON.parse((await edgeGet(host, "/api/config", password)).body).aiSearchConfigured, false);
    await invoke(user, "deploy.putSecret", { accountId, name: "AI_SEARCH_INSTANCE_IDS", text: "docs,notes" });
    assert.equal(JSON.parse((await edgeGet(host, "/api/config", password)).body).aiSearchConfigured, true);
    assert.equal(script(accountId).uploads.length, 2);
  } finally {
    await user.close();
  }
});

const MARKED = [{ type: "plain_text", name: "TAVRINE_OWNERSHIP", text: DEPLOY_VARS.TAVRINE_OWNERSHIP }];
const tavrineBindings = (bucket) => [
  { type: "assets", name: "ASSETS" },
  { type: "ai", name: "AI" },
  { type: "r2_bucket", name: "WORKSPACES", bucket_name: bucket },
  { type: "durable_object_namespace", name: "SESSION", class_name: "SessionDO" },
  { type: "durable_object_namespace", name: "REGISTRY", class_name: "RegistryDO" },
  { type: "durable_object_namespace", name: "WORKSPACE", class_name: "WorkspaceDO" },
  ...MARKED,
];

test("a deployment of an older build at v2 gets only the v3 and v4 migrations and keeps its bucket", { timeout: 120000 }, async () => {
  const { accountId, subdomain } = newAccount();
  const bucket = "my-tavrine-workspaces";
  fake.seedWorker(accountId, "tavrine", {
    versions: [{ bindings: tavrineBindings(bucket), migrationTag: "v2" }],
    classes: { SessionDO: true, RegistryDO: true, WorkspaceDO: true },
  });
  const user = await desktopUser();
  try {
    const r = await deploy(user, { accountId, subdomain });
    assert.equal(r.code, 0, r.output);
    assert.ok(r.logs.includes(`Preserving R2 bucket ${bucket}`), r.logs.join("\n"));
    assert.ok(r.logs.includes("Worker updated"), r.logs.join("\n"));
    const worker = script(accountId);
    assert.deepEqual(worker.uploads[0].metadata.migrations, {
      old_tag: "v2",
      new_tag: "v4",
      steps: [{ new_sqlite_classes: ["TavrineThinkAgent"] }, { new_sqlite_classes: ["OwnerUsageDO"] }],
    });
    assert.equal(worker.migrationTag, "v4");
    const bound = worker.uploads[0].metadata.bindings.filter((b) => b.type === "r2_bucket");
    assert.deepEqual(bound, [{ type: "r2_bucket", name: "WORKSPACES", bucket_name: bucket }]);
    assert.deepEqual(fake.state()[accountId].buckets, [bucket]);
  } finally {
    await user.close();
  }
});

test("refusals leave the account untouched and save nothing", { timeout: 120000 }, async () => {
  const cases = [
    {
      name: "a foreign Worker of the same name",
      versions: [{ bindings: [{ type: "plain_text", name: "GREETING", text: "hello" }] }],
      error: 'Refusing to overwrite Worker "tavrine": it is not a verified Tavrine deployment.',
    },
    {
      name: "a Worker with another ownership marker",
      versions: [{ bindings: [{ type: "plain_text", name: "TAVRINE_OWNERSHIP", text: "someone.else/v1" }], migrationTag: "v4" }],
      error: 'Refusing to overwrite Worker "tavrine": its Tavrine ownership marker does not match.',
    },
    {
      name: "a newer version bound to another deployment's bucket",
      versions: [
        { bindings: tavrineBindings("tavrine-workspaces-ours"), migrationTag: "v4" },
        { bindings: tavrineBindings("someone-elses-bucket"), migrationTag: "v4" },
      ],
      deployed: 0,
      error: 'Worker "tavrine" has conflicting WORKSPACES bucket bindings across its latest/active versions; refusing to deploy.',
    },
  ];
  const user = await desktopUser();
  try {
    for (const c of cases) {
      const { accountId, subdomain } = newAccount();
      fake.seedWorker(accountId, "tavrine", c);
      const r = await deploy(user, { accountId, subdomain });
      assert.equal(r.code, 1, `${c.name}: ${r.output}`);
      assert.deepEqual(r.end, { ok: false, error: c.error }, c.name);
      assert.deepEqual(r.logs, ["Checking for an existing deployment…"], c.name);
      assert.deepEqual(fake.records.filter((x) => x.account === accountId), [], `${c.name}: the account was changed`);
      assert.equal(script(accountId).versions, c.versions.length, c.name);
    }
    assert.deepEqual(await invoke(user, "deployment-state.restoreDeployment"), { ok: true, credential: null });
  } finally {
    await user.close();
  }
});

test("an upload rejected halfway is never reported as deployed; a retry finishes it, and a failed update keeps the old runner", { timeout: 180000 }, async () => {
  const { accountId, subdomain } = newAccount();
  const host = `tavrine.${subdomain}.workers.dev`;
  const upload = { method: "PUT", pathIncludes: `/accounts/${accountId}/workers/scripts/tavrine`, mode: "halfway" };
  const user = await desktopUser();
  try {
    fake.fault(upload);
    const failed = await deploy(user, { accountId, subdomain });
    assert.equal(failed.code, 1, failed.output);
    assert.equal(failed.end.ok, false);
    assert.ok(failed.end.error, failed.output);
    assert.equal(failed.logs.at(-1), "Deploying the agent worker…");
    assert.equal(script(accountId), undefined);
    assert.equal((await edgeGet(host, "/api/auth")).status, 404);
    assert.deepEqual(await invoke(user, "deployment-state.restoreDeployment"), { ok: true, credential: null });
    console.log(`an upload dropped halfway ends the deployment with: ${failed.end.error}`);

    // The bucket and the assets of the failed attempt are taken as they are.
    const retry = await deploy(user, { accountId, subdomain });
    assert.equal(retry.code, 0, retry.output);
    assert.ok(!retry.logs.some((line) => line.startsWith("Created R2 bucket")), retry.logs.join("\n"));
    assert.ok(retry.logs.includes("Static UI already up to date"), retry.logs.join("\n"));
    const saved = await invoke(user, "deployment-state.restoreDeployment");
    const password = fake.secret(accountId, "tavrine", "TAVRINE_PASSWORD");
    const versions = script(accountId).versions;

    fake.fault(upload);
    const update = await deploy(user, { accountId, subdomain });
    assert.equal(update.code, 1, update.output);
    assert.equal(update.end.ok, false);
    assert.equal(script(accountId).versions, versions);
    assert.deepEqual(await invoke(user, "deployment-state.restoreDeployment"), saved);
    assert.equal((await edgeGet(host, "/api/config", password)).status, 200);
  } finally {
    await user.close();
  }
});
