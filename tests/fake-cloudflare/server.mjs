// A fake Cloudflare for deployment tests: the OAuth token endpoint, the REST
// API endpoints the desktop's deployment uses (with Cloudflare's envelope)
// and the workers.dev edge. A Worker upload is started for real: its modules
// run in workerd (miniflare) with the uploaded bindings, the secrets set
// since, the Durable Object classes its migrations created (SQLite-backed
// ones as such) and the account's R2 buckets. Durable Object and R2 data
// persist per account under `stateDir`, so an update sees the data of the
// deployment it replaces.
//
// One port serves everything: a request whose Host is "<script>.<subdomain>
// .workers.dev" reaches that Worker (once workers.dev is enabled for it);
// anything else is the API under /client/v4 or the token endpoint.
//
// Per account: workers.dev subdomain, scripts (versions, deployments, the
// applied migration tag, secrets), R2 buckets, uploaded static assets.
// Every mutating API call is recorded in `records` ({account, method, path}),
// every script upload's metadata and sizes in the script's `uploads`.
//
// Faults: `fault({method, pathIncludes, mode, times})` applies to the next
// matching API call(s): mode "halfway" reads half of the request body, then
// answers 500 and drops the connection; "status" answers `status` without
// doing anything. `seedWorker` puts a Worker there without code (a foreign
// Worker, or versions bound to other buckets).
//
// AI: `addGateway(account, {id, settings?, providerConfigs?})` gives an
// account an AI Gateway: its settings (GET/PUT), provider configs and
// dynamic routes (created, versioned, deployed; listed under `data.routes`
// as Cloudflare does). The model catalog search answers `account.models`
// (empty unless a test sets it).
//
// Control routes (for cli.mjs users): POST /__fake/accounts {id, name?,
// subdomain?, token?}; POST /__fake/seed {account, name, versions, deployed?};
// POST /__fake/fault {...}; GET /__fake/state.
import { randomBytes, randomUUID } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { Miniflare, supportedCompatibilityDate } from 'miniflare';
import { listenFake } from '../fake-server.mjs';
import { withWrappedBindings, LOCAL_MODEL_MODULE } from '../../runner/host/miniflare-options.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const UNAVAILABLE_MODULE = path.join(HERE, 'unavailable-binding.js');
const API_PREFIX = '/client/v4';
const WORKERS_DEV = '.workers.dev';
// Assets asked for per upload request.
const ASSET_BUCKET_SIZE = 3;

const MODULE_TYPES = {
  'application/javascript+module': 'ESModule',
  'text/javascript+module': 'ESModule',
  'application/wasm': 'CompiledWasm',
  'text/plain': 'Text',
  'application/octet-stream': 'Data',
};

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const notFound = (code, message) => new ApiError(404, code, message);
const invalid = (code, message) => new ApiError(400, code, message);

// An answer whose envelope carries `data` (Cloudflare's dynamic routes).
const WITH_DATA = Symbol('with data');

function envelope(result) {
  if (result && result[WITH_DATA]) return { success: true, errors: [], messages: [], result: null, data: result[WITH_DATA] };
  return { success: true, errors: [], messages: [], result };
}

function sendJson(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

async function readBuffer(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts);
}

// The parts of a multipart body as {name, filename, type, bytes}.
async function multipartParts(req, body) {
  const form = await new Response(body, { headers: { 'content-type': req.headers['content-type'] ?? '' } })
    .formData()
    .catch(() => {
      throw invalid(10021, 'The request body is not valid multipart form data.');
    });
  const parts = [];
  for (const [name, value] of form.entries()) {
    if (typeof value === 'string') parts.push({ name, filename: null, type: null, bytes: Buffer.from(value) });
    else parts.push({ name, filename: value.name, type: value.type, bytes: Buffer.from(await value.arrayBuffer()) });
  }
  return parts;
}

function jsonBody(body) {
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    throw invalid(10002, 'The request body is not valid JSON.');
  }
}

const token = (prefix) => `${prefix}-${randomBytes(12).toString('hex')}`;
const isBucketName = (name) => typeof name === 'string' && /^[a-z0-9][a-z0-9-]{1,61}[a-z0-9]$/.test(name);

// The classes after applying migration steps to `classes` (name -> sqlite).
function applySteps(classes, steps) {
  const next = new Map(classes);
  for (const step of steps) {
    if (step.tag !== undefined) throw invalid(10074, 'A migration step must not carry a tag.');
    for (const [key, sqlite] of [['new_classes', false], ['new_sqlite_classes', true]]) {
      for (const name of step[key] ?? []) {
        if (next.has(name)) throw invalid(10074, `Cannot create Durable Object class ${name}: it already exists.`);
        next.set(name, sqlite);
      }
    }
    for (const { from, to } of step.renamed_classes ?? []) {
      if (!next.has(from)) throw invalid(10074, `Cannot rename Durable Object class ${from}: it does not exist.`);
      next.set(to, next.get(from));
      next.delete(from);
    }
    for (const name of step.deleted_classes ?? []) next.delete(name);
  }
  return next;
}

export async function startFakeCloudflare({ port = 0, host = '127.0.0.1', stateDir, modelUrl = '' } = {}) {
  const ownState = !stateDir;
  const root = stateDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'fake-cloudflare-'));
  const accounts = new Map();
  const records = [];
  const faults = [];
  const tokens = new Map(); // OAuth access token -> account ids it may use

  function addAccount({ id, name = `Account ${id.slice(0, 6)}`, subdomain = null, accessToken = 'at-1' }) {
    const account = {
      id,
      name,
      subdomain,
      scripts: new Map(),
      buckets: new Map(),
      assets: new Map(), // hash -> bytes
      sessions: new Map(), // upload-session jwt -> {pending: Set, manifest}
      completions: new Map(), // completion jwt -> manifest
      dir: path.join(root, id),
      gateways: new Map(), // id -> {id, settings, providerConfigs, routes: Map}
      models: [], // the model catalog's entries
    };
    fs.mkdirSync(account.dir, { recursive: true });
    accounts.set(id, account);
    if (!tokens.has(accessToken)) tokens.set(accessToken, new Set());
    tokens.get(accessToken).add(id);
    return account;
  }

  function newScript(account, name) {
    const script = {
      name,
      versions: [], // newest last
      deployments: [], // newest last
      migrationTag: null,
      classes: new Map(),
      secrets: new Map(),
      workersDev: false,
      uploads: [], // every upload's metadata, and the sizes of its body
      runtime: null, // {mf, url, version}
      starting: null,
      timing: null, // {uploadedAt, startedAt, firstAuthAt}
    };
    account.scripts.set(name, script);
    return script;
  }

  // A Worker put there without code: `versions` [{bindings, migrationTag}],
  // the one at index `deployed` (default: the last) is the active one;
  // `classes` its Durable Object classes (name -> SQLite-backed). The buckets
  // its versions bind are created.
  function seedWorker(accountId, name, { versions, deployed = versions.length - 1, classes = {} }) {
    const account = accounts.get(accountId);
    const script = newScript(account, name);
    for (const v of versions) {
      script.versions.push({ id: randomUUID(), number: script.versions.length + 1, created_on: new Date().toISOString(), bindings: v.bindings, migrationTag: v.migrationTag ?? null, config: null });
      for (const b of v.bindings)
        if (b.type === 'r2_bucket' && !account.buckets.has(b.bucket_name))
          account.buckets.set(b.bucket_name, { name: b.bucket_name, creation_date: new Date().toISOString() });
    }
    script.migrationTag = versions.at(-1).migrationTag ?? null;
    script.classes = new Map(Object.entries(classes));
    script.deployments.push({ id: randomUUID(), versions: [{ version_id: script.versions[deployed].id, percentage: 100 }] });
    return script;
  }

  function fault(spec) {
    faults.push({ times: 1, ...spec });
  }

  function takeFault(method, url) {
    const i = faults.findIndex((f) => f.method === method && url.includes(f.pathIncludes));
    if (i < 0) return null;
    const f = faults[i];
    if (--f.times <= 0) faults.splice(i, 1);
    return f;
  }

  // ---- the runtime of an uploaded Worker ----

  function miniflareOptions(account, script, c) {
    const options = {
      name: 'worker',
      modulesRoot: c.dir,
      modules: c.modules.map((m) => ({ type: m.type, path: path.join(c.dir, m.name), contents: m.bytes })),
      // Cloudflare knows dates newer than the local workerd: use its newest.
      compatibilityDate: c.compatibilityDate > supportedCompatibilityDate ? supportedCompatibilityDate : c.compatibilityDate,
      compatibilityFlags: c.compatibilityFlags,
      bindings: {},
      durableObjects: {},
      r2Buckets: {},
      ratelimits: {},
      durableObjectsPersist: path.join(account.dir, 'scripts', script.name, 'do'),
      r2Persist: path.join(account.dir, 'r2'),
      port: 0,
      host: '127.0.0.1',
    };
    const wrapped = {};
    for (const b of c.bindings) {
      if (b.type === 'plain_text') options.bindings[b.name] = b.text;
      else if (b.type === 'durable_object_namespace')
        options.durableObjects[b.name] = { className: b.class_name, useSQLite: script.classes.get(b.class_name) === true };
      else if (b.type === 'r2_bucket') options.r2Buckets[b.name] = b.bucket_name;
      else if (b.type === 'ratelimit') options.ratelimits[b.name] = { simple: { limit: b.simple.limit, period: b.simple.period } };
      else if (b.type === 'ai') wrapped[b.name] = { module: LOCAL_MODEL_MODULE, bindings: modelUrl ? { MODEL_URL: modelUrl } : {} };
      else if (b.type === 'browser' || b.type === 'ai_search_namespace')
        wrapped[b.name] = { module: UNAVAILABLE_MODULE, bindings: { BINDING: b.name } };
      else if (b.type === 'assets')
        options.assets = {
          directory: c.assetsDir,
          binding: b.name,
          routerConfig: { has_user_worker: true, static_routing: { user_worker: c.assetsConfig?.run_worker_first ?? [] } },
        };
    }
    for (const [name, text] of script.secrets) options.bindings[name] = text;
    return withWrappedBindings(options, wrapped);
  }

  // Replaces the running Worker with code and bindings `config` (Durable
  // Object and R2 files are shared, so the old one stops first); answers once
  // the new one serves.
  async function deploy(account, script, config) {
    const previous = script.runtime;
    script.runtime = null;
    const run = (async () => {
      await previous?.mf.dispose();
      const mf = new Miniflare(miniflareOptions(account, script, config));
      try {
        const url = await mf.ready;
        script.runtime = { mf, url: url.href.replace(/\/$/, '') };
      } catch (e) {
        await mf.dispose().catch(() => {});
        throw invalid(10021, `Uncaught error while starting the Worker: ${e.message}`);
      }
    })();
    script.starting = run.catch(() => {});
    await run;
  }

  function addVersion(script, bindings, config) {
    const version = {
      id: randomUUID(),
      number: script.versions.length + 1,
      created_on: new Date().toISOString(),
      bindings,
      migrationTag: script.migrationTag,
      config,
    };
    script.versions.push(version);
    script.deployments.push({ id: randomUUID(), versions: [{ version_id: version.id, percentage: 100 }] });
    return version;
  }

  // The bindings a version shows: secrets by name only.
  function publicBindings(script, bindings) {
    return [...bindings, ...[...script.secrets.keys()].map((name) => ({ type: 'secret_text', name }))];
  }

  // ---- API handlers ----

  async function uploadScript(account, name, req, body) {
    const parts = await multipartParts(req, body);
    const metadataPart = parts.find((p) => p.name === 'metadata');
    if (!metadataPart) throw invalid(10021, 'The upload has no metadata part.');
    const metadata = jsonBody(metadataPart.bytes);
    const main = metadata.main_module;
    const modules = [];
    for (const p of parts) {
      if (p.name === 'metadata') continue;
      const type = MODULE_TYPES[(p.type ?? '').split(';')[0].trim()];
      if (!type) throw invalid(10021, `Module ${p.name} has an unsupported content type ${p.type}.`);
      if (p.filename !== p.name) throw invalid(10021, `Module ${p.name} must be sent with file name ${p.name}.`);
      modules.push({ name: p.name, type, bytes: p.bytes });
    }
    const mainIndex = modules.findIndex((m) => m.name === main);
    if (mainIndex < 0) throw invalid(10021, `The main module ${main} is not among the uploaded modules.`);
    if (modules[mainIndex].type !== 'ESModule') throw invalid(10021, `The main module ${main} is not a JavaScript module.`);
    modules.unshift(...modules.splice(mainIndex, 1));
    if (!/^\d{4}-\d{2}-\d{2}$/.test(metadata.compatibility_date ?? ''))
      throw invalid(10021, 'A compatibility date (YYYY-MM-DD) is required.');

    const script = account.scripts.get(name) ?? null;
    // Migrations: applied only on top of the tag they name.
    const current = script?.migrationTag ?? null;
    let classes = new Map(script?.classes ?? []);
    let tag = current;
    const m = metadata.migrations;
    if (m) {
      if ((m.old_tag ?? null) !== current)
        throw invalid(10079, `Migration precondition failed: the Worker is at migration tag ${current ?? '(none)'}, not ${m.old_tag ?? '(none)'}.`);
      const steps = m.steps ?? [m];
      classes = applySteps(classes, steps);
      tag = m.new_tag ?? tag;
    }

    const names = new Set();
    const bindings = metadata.bindings ?? [];
    for (const b of bindings) {
      if (!b.name || !b.type) throw invalid(10021, 'Every binding needs a type and a name.');
      if (names.has(b.name)) throw invalid(10021, `Binding name ${b.name} is used twice.`);
      names.add(b.name);
      if (b.type === 'durable_object_namespace' && !classes.has(b.class_name))
        throw invalid(10061, `Cannot create binding for class ${b.class_name} because it is not currently configured to implement Durable Objects. Did you mean to add a migration?`);
      if (b.type === 'r2_bucket' && !account.buckets.has(b.bucket_name))
        throw invalid(10085, `R2 bucket '${b.bucket_name}' not found for binding ${b.name}.`);
    }
    // Static assets: the completion token of an upload session of this account.
    let assetsManifest = null;
    if (metadata.assets) {
      const jwt = metadata.assets.jwt;
      assetsManifest = account.completions.get(jwt) ?? null;
      if (!assetsManifest) {
        const session = account.sessions.get(jwt);
        if (session && session.pending.size === 0) assetsManifest = session.manifest;
      }
      if (!assetsManifest) throw invalid(10202, 'The assets completion token is invalid or incomplete.');
    }

    const target = script ?? newScript(account, name);
    const uploadedAt = Date.now();
    target.uploads.push({ metadata, bodyBytes: body.length, gzipBytes: gzipSync(body).length, modules: modules.map((m) => ({ name: m.name, bytes: m.bytes.length })) });
    const dir = path.join(account.dir, 'scripts', name, 'code', String(target.versions.length + 1));
    fs.mkdirSync(dir, { recursive: true });
    let assetsDir = null;
    if (assetsManifest) {
      assetsDir = path.join(dir, 'assets');
      for (const [file, { hash }] of Object.entries(assetsManifest)) {
        const to = path.join(assetsDir, file);
        fs.mkdirSync(path.dirname(to), { recursive: true });
        fs.writeFileSync(to, account.assets.get(hash));
      }
    }
    const previous = { migrationTag: target.migrationTag, classes: target.classes, secrets: new Map(target.secrets) };
    target.migrationTag = tag;
    target.classes = classes;
    // Secrets not kept by the upload are dropped with the old bindings.
    if (!(metadata.keep_bindings ?? []).includes('secret_text')) target.secrets.clear();
    const config = {
      dir,
      modules,
      compatibilityDate: metadata.compatibility_date,
      compatibilityFlags: metadata.compatibility_flags ?? [],
      bindings,
      assetsDir,
      assetsConfig: metadata.assets?.config ?? null,
    };
    try {
      await deploy(account, target, config);
    } catch (e) {
      // Nothing of a Worker that did not start is kept.
      Object.assign(target, previous);
      if (!script) account.scripts.delete(name);
      throw e;
    }
    const added = addVersion(target, bindings, config);
    target.timing = { uploadedAt, startedAt: Date.now(), firstAuthAt: null };
    return { id: name, etag: added.id, compatibility_date: metadata.compatibility_date, migration_tag: tag };
  }

  async function putSecret(account, script, body) {
    const { name, text, type } = jsonBody(body);
    if (type !== 'secret_text' || !name || typeof text !== 'string') throw invalid(10021, 'A secret needs a name, a text and type secret_text.');
    script.secrets.set(name, text);
    const latest = script.versions.at(-1);
    if (latest.config) {
      await deploy(account, script, latest.config);
      addVersion(script, latest.bindings, latest.config);
    }
    return { name, type };
  }

  function assetsUploadSession(account, body) {
    const { manifest } = jsonBody(body);
    if (!manifest || typeof manifest !== 'object') throw invalid(10021, 'An assets manifest is required.');
    for (const [file, entry] of Object.entries(manifest)) {
      if (!file.startsWith('/') || !/^[0-9a-f]{32}$/.test(entry?.hash ?? '') || !Number.isInteger(entry?.size))
        throw invalid(10021, `Invalid manifest entry for ${file}.`);
    }
    const pending = new Set(Object.values(manifest).map((e) => e.hash).filter((h) => !account.assets.has(h)));
    const jwt = token('session');
    account.sessions.set(jwt, { manifest, pending });
    const list = [...pending];
    const buckets = [];
    for (let i = 0; i < list.length; i += ASSET_BUCKET_SIZE) buckets.push(list.slice(i, i + ASSET_BUCKET_SIZE));
    return { jwt, buckets };
  }

  async function assetsUpload(account, req, body, bearer, query) {
    const session = account.sessions.get(bearer);
    if (!session) throw new ApiError(401, 10001, 'The assets upload session token is invalid.');
    if (query.get('base64') !== 'true') throw invalid(10021, 'Asset contents must be sent base64-encoded.');
    const sizes = new Map(Object.values(session.manifest).map((e) => [e.hash, e.size]));
    for (const part of await multipartParts(req, body)) {
      if (!session.pending.has(part.name)) throw invalid(10021, `Asset ${part.name} was not asked for.`);
      const bytes = Buffer.from(part.bytes.toString('ascii'), 'base64');
      if (bytes.length !== sizes.get(part.name)) throw invalid(10021, `Asset ${part.name} has ${bytes.length} bytes, not ${sizes.get(part.name)}.`);
      account.assets.set(part.name, bytes);
      session.pending.delete(part.name);
    }
    if (session.pending.size > 0) return {};
    const jwt = token('completion');
    account.completions.set(jwt, session.manifest);
    return { jwt };
  }

  function scriptOf(account, name) {
    const script = account.scripts.get(name);
    if (!script) throw notFound(10007, 'This Worker does not exist on your account.');
    return script;
  }

  function versionDetails(script, version) {
    return {
      id: version.id,
      number: version.number,
      metadata: { created_on: version.created_on, source: 'api' },
      resources: {
        bindings: publicBindings(script, version.bindings),
        script_runtime: { migration_tag: version.migrationTag ?? undefined, usage_model: 'standard' },
      },
    };
  }

  // The API: answers the envelope's result, or throws ApiError.
  async function api(req, url, body, bearer) {
    const p = url.pathname.slice(API_PREFIX.length);
    const method = req.method;
    if (method === 'GET' && p === '/accounts') {
      return [...(tokens.get(bearer) ?? [])].map((id) => ({ id, name: accounts.get(id).name }));
    }
    const m = p.match(/^\/accounts\/([^/]+)(\/.*)$/);
    const account = m && accounts.get(m[1]);
    if (!account) throw notFound(7003, 'Could not route to the account: it does not exist or you have no access.');
    const rest = m[2];
    const isAssetUpload = method === 'POST' && rest === '/workers/assets/upload';
    if (!isAssetUpload && !tokens.get(bearer)?.has(account.id)) throw new ApiError(403, 10000, 'Authentication error');
    if (method !== 'GET') records.push({ account: account.id, method, path: rest });
    if (isAssetUpload) return assetsUpload(account, req, body, bearer, url.searchParams);

    if (rest === '/workers/subdomain') {
      if (method === 'GET') {
        if (!account.subdomain) throw notFound(10007, 'This account does not have a workers.dev subdomain.');
        return { subdomain: account.subdomain };
      }
      if (method === 'PUT') {
        account.subdomain = jsonBody(body).subdomain;
        return { subdomain: account.subdomain };
      }
    }
    if (rest === '/r2/buckets' && method === 'POST') {
      const { name } = jsonBody(body);
      if (!isBucketName(name)) throw invalid(10005, `The bucket name ${name} is not valid.`);
      if (account.buckets.has(name)) throw new ApiError(409, 10004, 'The bucket you tried to create already exists, and you own it.');
      account.buckets.set(name, { name, creation_date: new Date().toISOString() });
      return account.buckets.get(name);
    }
    const bucket = rest.match(/^\/r2\/buckets\/([^/]+)$/);
    if (bucket && method === 'GET') {
      const found = account.buckets.get(decodeURIComponent(bucket[1]));
      if (!found) throw notFound(10006, 'The specified bucket does not exist.');
      return found;
    }
    if (rest === '/ai/models/search' && method === 'GET') {
      const perPage = Number(url.searchParams.get('per_page') ?? 50);
      const page = Number(url.searchParams.get('page') ?? 1);
      return url.searchParams.get('format') ? [] : account.models.slice((page - 1) * perPage, page * perPage);
    }
    if (rest === '/ai-gateway/gateways' && method === 'GET') return [...account.gateways.values()].map((g) => ({ id: g.id, ...g.settings }));
    const g = rest.match(/^\/ai-gateway\/gateways\/([^/]+)(\/.*)?$/);
    if (g) return gatewayApi(account, decodeURIComponent(g[1]), g[2] ?? '', method, body);
    const s = rest.match(/^\/workers\/scripts\/([^/]+)(\/.*)?$/);
    if (s) {
      const name = decodeURIComponent(s[1]);
      const sub = s[2] ?? '';
      if (sub === '' && method === 'PUT') return uploadScript(account, name, req, body);
      if (sub === '/assets-upload-session' && method === 'POST') return assetsUploadSession(account, body);
      const script = scriptOf(account, name);
      if (sub === '/versions' && method === 'GET') {
        const perPage = Number(url.searchParams.get('per_page') ?? 10);
        const page = Number(url.searchParams.get('page') ?? 1);
        const newest = [...script.versions].reverse().slice((page - 1) * perPage, page * perPage);
        return { items: newest.map((v) => ({ id: v.id, number: v.number, metadata: { created_on: v.created_on } })) };
      }
      const version = sub.match(/^\/versions\/([^/]+)$/);
      if (version && method === 'GET') {
        const found = script.versions.find((v) => v.id === decodeURIComponent(version[1]));
        if (!found) throw notFound(10007, 'This Worker version does not exist.');
        return versionDetails(script, found);
      }
      if (sub === '/deployments' && method === 'GET') {
        return { deployments: [...script.deployments].reverse().map((d) => ({ ...d, source: 'api', strategy: 'percentage' })) };
      }
      if (sub === '/secrets' && method === 'PUT') return putSecret(account, script, body);
      if (sub === '/subdomain' && method === 'POST') {
        const { enabled, previews_enabled } = jsonBody(body);
        script.workersDev = enabled === true;
        return { enabled: script.workersDev, previews_enabled: previews_enabled === true };
      }
    }
    throw notFound(7000, `No route for ${method} ${p}`);
  }

  // ---- AI Gateway ----

  function addGateway(accountId, { id, settings = {}, providerConfigs = [] }) {
    const gateway = { id, settings: { ...settings }, providerConfigs, routes: new Map() };
    accounts.get(accountId).gateways.set(id, gateway);
    return gateway;
  }

  function gatewayApi(account, id, sub, method, body) {
    const gateway = account.gateways.get(id);
    if (!gateway) throw notFound(7002, `Gateway ${id} not found`);
    if (sub === '' && method === 'GET') return { id, ...gateway.settings };
    if (sub === '' && method === 'PUT') {
      gateway.settings = { ...jsonBody(body) };
      return { id, ...gateway.settings };
    }
    if (sub === '/provider_configs' && method === 'GET') return gateway.providerConfigs;
    if (sub === '/routes' && method === 'GET') return { [WITH_DATA]: { routes: [...gateway.routes.values()].map(routeView) } };
    if (sub === '/routes' && method === 'POST') {
      const { name, elements } = jsonBody(body);
      if ([...gateway.routes.values()].some((r) => r.name === name)) throw new ApiError(409, 7003, 'A route with this name already exists.');
      const route = { id: randomUUID(), name, versions: [], deployed: null };
      const version = { version_id: randomUUID(), elements };
      route.versions.push(version);
      route.deployed = { deployment_id: randomUUID(), version_id: version.version_id };
      gateway.routes.set(route.id, route);
      return { ...routeView(route), deployment: route.deployed, version: { version_id: version.version_id } };
    }
    const r = sub.match(/^\/routes\/([^/]+)\/(versions|deployments)$/);
    const route = r && gateway.routes.get(decodeURIComponent(r[1]));
    if (route && r[2] === 'versions' && method === 'POST') {
      const version = { version_id: randomUUID(), elements: jsonBody(body).elements };
      route.versions.push(version);
      return { version_id: version.version_id };
    }
    if (route && r[2] === 'deployments' && method === 'POST') {
      const { version_id } = jsonBody(body);
      if (!route.versions.some((v) => v.version_id === version_id)) throw notFound(7004, 'No such route version.');
      route.deployed = { deployment_id: randomUUID(), version_id };
      return route.deployed;
    }
    throw notFound(7000, `No route for ${method} ${sub}`);
  }

  // A route as listed: its deployed version's elements.
  function routeView(route) {
    const version = route.versions.find((v) => v.version_id === route.deployed?.version_id) ?? route.versions.at(-1);
    return { id: route.id, name: route.name, elements: version?.elements ?? [], deployment: route.deployed };
  }

  // ---- the workers.dev edge ----

  async function edge(req, res, hostName) {
    const label = hostName.slice(0, -WORKERS_DEV.length);
    const dot = label.indexOf('.');
    const [scriptName, subdomain] = dot < 0 ? [label, ''] : [label.slice(0, dot), label.slice(dot + 1)];
    const account = [...accounts.values()].find((a) => a.subdomain === subdomain);
    const script = account?.scripts.get(scriptName);
    await script?.starting;
    if (!script?.workersDev || !script.runtime) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('There is nothing here yet.');
      return;
    }
    const target = new URL(req.url, script.runtime.url);
    const headers = { ...req.headers, host: target.host };
    const upstream = http.request(target, { method: req.method, headers }, (answer) => {
      if (req.url.split('?')[0] === '/api/auth' && answer.statusCode === 200 && script.timing && !script.timing.firstAuthAt)
        script.timing.firstAuthAt = Date.now();
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(503, { 'content-type': 'text/plain' });
      res.end('The Worker is restarting.');
    });
    req.pipe(upstream);
  }

  // ---- control routes ----

  function state() {
    const out = {};
    for (const a of accounts.values()) {
      out[a.id] = {
        subdomain: a.subdomain,
        buckets: [...a.buckets.keys()],
        assets: a.assets.size,
        scripts: Object.fromEntries(
          [...a.scripts.values()].map((s) => [
            s.name,
            { migrationTag: s.migrationTag, versions: s.versions.length, secrets: [...s.secrets.keys()], workersDev: s.workersDev, uploads: s.uploads, runtimeUrl: s.runtime?.url ?? null, timing: s.timing },
          ]),
        ),
      };
    }
    return out;
  }

  async function control(req, res, url, body) {
    const p = url.pathname;
    if (req.method === 'GET' && p === '/__fake/state') return sendJson(res, 200, { state: state(), records });
    const args = body.length ? jsonBody(body) : {};
    if (req.method === 'POST' && p === '/__fake/accounts') addAccount(args);
    else if (req.method === 'POST' && p === '/__fake/seed') seedWorker(args.account, args.name, args);
    else if (req.method === 'POST' && p === '/__fake/fault') fault(args);
    else return sendJson(res, 404, { error: 'no such control route' });
    sendJson(res, 200, { ok: true });
  }

  // The OAuth token endpoint: every exchange or refresh answers the token
  // that accounts are added with by default.
  function tokenEndpoint(res) {
    sendJson(res, 200, { access_token: 'at-1', refresh_token: 'rt-1', expires_in: 3600, scope: 'account:read workers:write' });
  }

  const server = http.createServer(async (req, res) => {
    const hostName = (req.headers.host ?? '').split(':')[0].toLowerCase();
    if (hostName.endsWith(WORKERS_DEV)) return edge(req, res, hostName);
    const url = new URL(req.url, 'http://fake');
    const f = url.pathname.startsWith(API_PREFIX) ? takeFault(req.method, url.pathname) : null;
    if (f?.mode === 'halfway') {
      // Reads half of the body, then answers and drops the connection.
      const length = Number(req.headers['content-length'] ?? 0);
      let seen = 0;
      req.on('data', (chunk) => {
        seen += chunk.length;
        if (seen * 2 < length || res.headersSent) return;
        records.push({ method: req.method, path: url.pathname, fault: 'halfway' });
        res.writeHead(500, { 'content-type': 'application/json', connection: 'close' });
        res.end(JSON.stringify({ success: false, errors: [{ code: 10013, message: 'The upload was interrupted.' }], messages: [], result: null }), () => req.socket.destroy());
      });
      return;
    }
    try {
      const body = await readBuffer(req);
      if (f) throw new ApiError(f.status ?? 500, 10013, f.message ?? 'Injected failure.');
      if (url.pathname.startsWith('/__fake/')) return await control(req, res, url, body);
      if (url.pathname === '/oauth2/token' && req.method === 'POST') return tokenEndpoint(res);
      if (!url.pathname.startsWith(API_PREFIX)) throw notFound(7000, 'Not found');
      const bearer = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      const result = await api(req, url, body, bearer);
      sendJson(res, 200, envelope(result));
    } catch (e) {
      const status = e instanceof ApiError ? e.status : 500;
      const code = e instanceof ApiError ? e.code : 10013;
      sendJson(res, status, { success: false, errors: [{ code, message: e.message }], messages: [], result: null });
    }
  });
  const listening = await listenFake(server, { port, host });
  return {
    ...listening,
    accounts,
    records,
    addAccount,
    addGateway,
    seedWorker,
    fault,
    state,
    // A secret's text as the Worker sees it.
    secret: (accountId, name, secretName) => accounts.get(accountId)?.scripts.get(name)?.secrets.get(secretName) ?? null,
    // The local address of a deployed Worker.
    runnerUrl: (accountId, name) => accounts.get(accountId)?.scripts.get(name)?.runtime?.url ?? null,
    async close() {
      for (const a of accounts.values()) for (const s of a.scripts.values()) await s.runtime?.mf.dispose().catch(() => {});
      await listening.close();
      if (ownState) fs.rmSync(root, { recursive: true, force: true });
    },
  };
}
