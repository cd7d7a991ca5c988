// A fake GitHub REST API for tests: one repository with branches, commits,
// trees, file contents, refs, branch comparisons, pull requests, check runs
// and commit statuses.
//
// Every mutating call (POST, PUT, PATCH, DELETE on the API) is recorded with
// whether it changed anything (`applied`), so tests can count side effects.
// Control routes, also reachable over HTTP for native tests (cli.mjs):
//   POST /__fake/reset    body: {files?, defaultBranch?, owner?, repo?, token?}
//                         a fresh repository whose default branch holds `files`
//   GET  /__fake/records  the recorded mutating calls
//   GET  /__fake/state    branches with their files, and pull requests
//   POST /__fake/checks   body: {check_runs, statuses, total_count?, state?}
//                         what every commit reports
//   POST /__fake/fault    body: {method, pathIncludes, mode, status?, times?}
//                         the next matching call(s): "status" answers `status`
//                         without doing anything; "apply-then-status" does the
//                         change and answers `status` anyway; "apply-then-drop"
//                         does the change and drops the connection (a reply
//                         lost in a crash)
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import { listenFake } from '../fake-server.mjs';

const DEFAULT_FILES = { 'README.md': '# demo\n', 'src/index.js': 'export default {};\n' };

function blobSha(content) {
  const bytes = Buffer.from(content, 'utf8');
  return createHash('sha1').update(`blob ${bytes.length}\0`).update(bytes).digest('hex');
}

function wrap64(text) {
  return text.replace(/(.{60})/g, '$1\n');
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

function newRepository({ files = DEFAULT_FILES, defaultBranch = 'main', owner = 'octo', repo = 'demo', token = 'test-token' } = {}) {
  const state = {
    owner,
    repo,
    token,
    defaultBranch,
    commits: new Map(),
    branches: new Map(),
    pulls: [],
    checks: { check_runs: [], statuses: [] },
  };
  const root = randomBytes(20).toString('hex');
  state.commits.set(root, { files: new Map(Object.entries(files)), parent: null });
  state.branches.set(defaultBranch, root);
  return state;
}

export async function startFakeGitHub({ port = 0, host = '127.0.0.1', ...seed } = {}) {
  let repo = newRepository(seed);
  const records = [];
  const faults = [];

  const json = (status, body) => ({ status, body });
  const notFound = () => json(404, { message: 'Not Found', documentation_url: 'https://docs.github.com/rest' });

  function commitOf(ref) {
    if (repo.branches.has(ref)) return repo.branches.get(ref);
    if (repo.commits.has(ref)) return ref;
    return null;
  }

  function commitChange(branch, change, message) {
    const parent = repo.branches.get(branch);
    const files = new Map(repo.commits.get(parent).files);
    change(files);
    const sha = randomBytes(20).toString('hex');
    repo.commits.set(sha, { files, parent, message });
    repo.branches.set(branch, sha);
    return sha;
  }

  function fileAnswer(path, content) {
    return {
      type: 'file',
      name: path.split('/').pop(),
      path,
      sha: blobSha(content),
      size: Buffer.byteLength(content, 'utf8'),
      encoding: 'base64',
      content: wrap64(Buffer.from(content, 'utf8').toString('base64')) + '\n',
    };
  }

  function pullAnswer(pull) {
    return {
      number: pull.number,
      state: pull.state,
      title: pull.title,
      body: pull.body,
      html_url: `https://github.com/${repo.owner}/${repo.repo}/pull/${pull.number}`,
      head: { ref: pull.head, label: `${repo.owner}:${pull.head}` },
      base: { ref: pull.base },
    };
  }

  // Answers one API call: {status, body, applied}.
  function route(method, path, query, body) {
    const prefix = `/repos/${repo.owner}/${repo.repo}`;
    if (path === prefix && method === 'GET') {
      return json(200, { name: repo.repo, full_name: `${repo.owner}/${repo.repo}`, default_branch: repo.defaultBranch });
    }
    if (!path.startsWith(prefix + '/')) return notFound();
    const rest = path.slice(prefix.length + 1);

    let m;
    if ((m = rest.match(/^git\/ref\/heads\/(.+)$/)) && method === 'GET') {
      const sha = repo.branches.get(m[1]);
      if (!sha) return notFound();
      return json(200, { ref: `refs/heads/${m[1]}`, object: { sha, type: 'commit' } });
    }
    if (rest === 'git/refs' && method === 'POST') {
      const name = String(body?.ref ?? '').replace(/^refs\/heads\//, '');
      if (!String(body?.ref ?? '').startsWith('refs/heads/') || !name) return json(422, { message: 'Reference name is invalid' });
      if (repo.branches.has(name)) return json(422, { message: 'Reference already exists' });
      if (!repo.commits.has(body?.sha)) return json(422, { message: 'Object does not exist' });
      repo.branches.set(name, body.sha);
      return { ...json(201, { ref: body.ref, object: { sha: body.sha, type: 'commit' } }), applied: true };
    }
    if ((m = rest.match(/^git\/trees\/(.+)$/)) && method === 'GET') {
      const sha = commitOf(m[1]);
      if (!sha) return notFound();
      const files = repo.commits.get(sha).files;
      const dirs = new Set();
      const tree = [];
      for (const [p, content] of [...files].sort(([a], [b]) => (a < b ? -1 : 1))) {
        const parts = p.split('/');
        for (let i = 1; i < parts.length; i++) {
          const dir = parts.slice(0, i).join('/');
          if (!dirs.has(dir)) {
            dirs.add(dir);
            tree.push({ path: dir, type: 'tree', mode: '040000', sha: blobSha(dir) });
          }
        }
        tree.push({ path: p, type: 'blob', mode: '100644', sha: blobSha(content), size: Buffer.byteLength(content, 'utf8') });
      }
      return json(200, { sha, tree, truncated: false });
    }
    if ((m = rest.match(/^contents\/(.+)$/))) {
      const filePath = m[1].split('/').map(decodeURIComponent).join('/');
      if (method === 'GET') {
        const sha = commitOf(query.get('ref') ?? repo.defaultBranch);
        if (!sha) return json(404, { message: `No commit found for the ref ${query.get('ref')}` });
        const files = repo.commits.get(sha).files;
        if (files.has(filePath)) return json(200, fileAnswer(filePath, files.get(filePath)));
        const inside = [...files.keys()].filter((p) => p.startsWith(filePath + '/'));
        if (inside.length) return json(200, inside.map((p) => ({ type: 'file', path: p, name: p.split('/').pop() })));
        return notFound();
      }
      const branch = body?.branch ?? repo.defaultBranch;
      if (!repo.branches.has(branch)) return json(404, { message: `Branch ${branch} not found` });
      const files = repo.commits.get(repo.branches.get(branch)).files;
      if (method === 'PUT') {
        const content = Buffer.from(String(body?.content ?? ''), 'base64').toString('utf8');
        const exists = files.has(filePath);
        if (exists && !body?.sha) return json(422, { message: 'Invalid request.\n\n"sha" wasn\'t supplied.' });
        if (exists && body.sha !== blobSha(files.get(filePath))) return json(409, { message: `${filePath} does not match ${body.sha}` });
        const commit = commitChange(branch, (f) => f.set(filePath, content), body?.message);
        return { ...json(exists ? 200 : 201, { content: fileAnswer(filePath, content), commit: { sha: commit, message: body?.message } }), applied: true };
      }
      if (method === 'DELETE') {
        if (!files.has(filePath)) return notFound();
        if (body?.sha !== blobSha(files.get(filePath))) return json(409, { message: `${filePath} does not match ${body?.sha}` });
        const commit = commitChange(branch, (f) => f.delete(filePath), body?.message);
        return { ...json(200, { content: null, commit: { sha: commit, message: body?.message } }), applied: true };
      }
    }
    if (rest === 'pulls' && method === 'GET') {
      const head = query.get('head');
      const wanted = query.get('state') ?? 'open';
      const list = repo.pulls
        .filter((p) => !head || `${repo.owner}:${p.head}` === head)
        .filter((p) => wanted === 'all' || p.state === wanted)
        .sort((a, b) => b.number - a.number)
        .map(pullAnswer);
      return json(200, list);
    }
    if (rest === 'pulls' && method === 'POST') {
      if (!repo.branches.has(body?.head)) return json(422, { message: 'Validation Failed', errors: [{ field: 'head', code: 'invalid' }] });
      if (!repo.branches.has(body?.base)) return json(422, { message: 'Validation Failed', errors: [{ field: 'base', code: 'invalid' }] });
      if (repo.pulls.some((p) => p.state === 'open' && p.head === body.head && p.base === body.base)) {
        return json(422, { message: 'Validation Failed', errors: [{ message: `A pull request already exists for ${repo.owner}:${body.head}.` }] });
      }
      const pull = { number: repo.pulls.length + 1, state: 'open', title: body.title, body: body.body, head: body.head, base: body.base };
      repo.pulls.push(pull);
      return { ...json(201, pullAnswer(pull)), applied: true };
    }
    if ((m = rest.match(/^pulls\/(\d+)$/)) && method === 'PATCH') {
      const pull = repo.pulls.find((p) => p.number === Number(m[1]));
      if (!pull) return notFound();
      if (body?.state) pull.state = body.state;
      return { ...json(200, pullAnswer(pull)), applied: true };
    }
    if ((m = rest.match(/^compare\/(.+)\.\.\.(.+)$/)) && method === 'GET') {
      // Branches here only grow from their base, so the commits are the
      // head's ancestors down to the base's tip.
      const base = commitOf(decodeURIComponent(m[1]));
      const head = commitOf(decodeURIComponent(m[2]));
      if (!base || !head) return notFound();
      const commits = [];
      for (let sha = head; sha && sha !== base; sha = repo.commits.get(sha).parent) {
        commits.unshift({ sha, commit: { message: repo.commits.get(sha).message ?? '' }, html_url: `https://github.com/${repo.owner}/${repo.repo}/commit/${sha}` });
      }
      const before = repo.commits.get(base).files;
      const after = repo.commits.get(head).files;
      const lines = (text) => (text ? text.split('\n').filter((l, i, all) => l !== '' || i < all.length - 1).length : 0);
      const files = [];
      for (const p of [...new Set([...before.keys(), ...after.keys()])].sort()) {
        const a = before.get(p);
        const b = after.get(p);
        if (a === b) continue;
        const status = a === undefined ? 'added' : b === undefined ? 'removed' : 'modified';
        files.push({ filename: p, status, additions: lines(b), deletions: lines(a), patch: `@@ ${p} @@\n+${b ?? ''}` });
      }
      return json(200, { status: commits.length ? 'ahead' : 'identical', ahead_by: commits.length, commits, files });
    }
    if ((m = rest.match(/^commits\/([0-9a-f]+)\/check-runs$/)) && method === 'GET') {
      if (!repo.commits.has(m[1])) return notFound();
      const runs = repo.checks.check_runs;
      return json(200, { total_count: repo.checks.total_count ?? runs.length, check_runs: runs });
    }
    if ((m = rest.match(/^commits\/([0-9a-f]+)\/status$/)) && method === 'GET') {
      if (!repo.commits.has(m[1])) return notFound();
      const statuses = repo.checks.statuses;
      return json(200, { sha: m[1], state: repo.checks.state ?? 'pending', total_count: statuses.length, statuses });
    }
    return notFound();
  }

  function control(method, path, body) {
    if (path === '/__fake/reset' && method === 'POST') {
      repo = newRepository(body ?? {});
      records.length = 0;
      faults.length = 0;
      return json(200, {});
    }
    if (path === '/__fake/records') return json(200, records);
    if (path === '/__fake/state') {
      const branches = {};
      for (const [name, sha] of repo.branches) branches[name] = { sha, files: Object.fromEntries(repo.commits.get(sha).files) };
      return json(200, { branches, pulls: repo.pulls.map(pullAnswer) });
    }
    if (path === '/__fake/checks' && method === 'POST') {
      repo.checks = { check_runs: [], statuses: [], ...(body ?? {}) };
      return json(200, {});
    }
    if (path === '/__fake/fault' && method === 'POST') {
      faults.push({ times: 1, status: 500, ...body });
      return json(200, {});
    }
    return notFound();
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://fake');
      const text = await readBody(req);
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = null;
      }
      const send = ({ status, body: answer }) => {
        res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
        res.end(JSON.stringify(answer));
      };
      if (url.pathname.startsWith('/__fake/')) return send(control(req.method, url.pathname, body));
      if (req.headers.authorization !== `Bearer ${repo.token}`) return send(json(401, { message: 'Bad credentials' }));

      const mutating = req.method !== 'GET' && req.method !== 'HEAD';
      const fault = mutating ? faults.find((f) => f.method === req.method && url.pathname.includes(f.pathIncludes ?? '')) : undefined;
      if (fault && --fault.times <= 0) faults.splice(faults.indexOf(fault), 1);
      const answer = fault?.mode === 'status' ? json(fault.status, { message: 'simulated failure' }) : route(req.method, url.pathname, url.searchParams, body);
      if (mutating) records.push({ method: req.method, path: url.pathname, body, status: answer.status, applied: Boolean(answer.applied) });
      if (fault?.mode === 'apply-then-drop') return req.socket.destroy();
      if (fault?.mode === 'apply-then-status') return send(json(fault.status, { message: 'simulated failure after the change' }));
      send(answer);
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error?.stack ?? error));
    }
  });

  const listening = await listenFake(server, { port, host });
  return {
    ...listening,
    records,
    get repo() {
      return repo;
    },
  };
}
