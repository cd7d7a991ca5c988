// Crash safety of the guarded writes: runs `tavrine --invoke` for writes,
// deletes and batch change applications, kills each process with SIGKILL at
// a random moment, and checks after every kill that each target is wholly
// old or wholly new, that scans show no temporary files, and finally that
// the run's snapshot restores the original folder byte for byte.
//
// usage: node tests/fs/crash-safety.mjs path/to/tavrine [kills]
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const binary = process.argv[2];
const totalKills = Number(process.argv[3] ?? process.env.TAVRINE_CRASH_KILLS ?? 40);
if (!binary) {
  console.error('usage: crash-safety.mjs TAVRINE_BINARY [kills]');
  process.exit(2);
}

// A small deterministic generator so a failing run can be repeated.
let seed = Number(process.env.TAVRINE_CRASH_SEED ?? 1216);
function rand() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
const randInt = (n) => Math.floor(rand() * n);
const sha = (s) => createHash('sha256').update(s).digest('hex');
const TEMP_NAME = /^\..*\.tavrine-tmp(\.\d+)?$/;

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrine-crash-'));
const env = {
  ...process.env,
  XDG_CONFIG_HOME: path.join(base, 'config'),
  XDG_DOCUMENTS_DIR: path.join(base, 'docs'),
  HOME: path.join(base, 'home'),
};
for (const d of ['config', 'docs', 'home']) fs.mkdirSync(path.join(base, d));

function invokeSync(name, args) {
  const r = spawnSync(binary, ['--invoke', name, JSON.stringify(args)], { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name} failed: ${r.stderr}`);
  return JSON.parse(r.stdout);
}

// Starts a command and kills it after `delayMs`; resolves with whether it
// finished before the kill.
function invokeAndKill(name, args, delayMs) {
  return new Promise((resolve) => {
    const child = spawn(binary, ['--invoke', name, JSON.stringify(args)], { env, stdio: 'ignore' });
    const timer = setTimeout(() => child.kill('SIGKILL'), delayMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve(signal !== 'SIGKILL');
    });
  });
}

function snapshotTree(root) {
  const out = new Map();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      const rel = path.relative(root, p);
      const st = fs.lstatSync(p);
      if (e.isDirectory()) {
        out.set(rel, { kind: 'dir', mode: st.mode & 0o7777 });
        walk(p);
      } else {
        out.set(rel, { kind: 'file', mode: st.mode & 0o7777, content: fs.readFileSync(p, 'latin1') });
      }
    }
  };
  walk(root);
  return out;
}

const failures = [];
function check(cond, message) {
  if (!cond) failures.push(message);
}

function strayTemps(root) {
  return [...snapshotTree(root).keys()].filter((rel) => TEMP_NAME.test(path.basename(rel)));
}

function checkScans(rootId, root, label) {
  const list = invokeSync('fs_list', { rootId });
  check(!list.files.some((f) => f.includes('.tavrine-tmp')), `${label}: fs_list shows a temporary file`);
  const manifest = invokeSync('fs_manifest', { rootId });
  for (const f of manifest.files) {
    check(!f.path.includes('.tavrine-tmp'), `${label}: fs_manifest shows ${f.path}`);
    const disk = fs.readFileSync(path.join(root, f.path));
    check(f.sha256 === createHash('sha256').update(disk).digest('hex'), `${label}: manifest hash of ${f.path}`);
  }
}

function text(size, tag) {
  let s = `${tag}:`;
  while (s.length < size) s += String.fromCharCode(97 + randInt(26)).repeat(1 + randInt(40));
  return s.slice(0, size);
}

const started = Date.now();
const root0 = invokeSync('create_session_folder', { name: 'crash' });
const rootId = root0.id;
const root = root0.path;

// The original folder.
const originals = [];
for (let i = 0; i < 24; i++) {
  const rel = (i % 3 === 0 ? 'src/' : i % 3 === 1 ? 'docs/deep/' : '') + `file${i}.txt`;
  fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
  fs.writeFileSync(path.join(root, rel), text(1000 + randInt(30000), `orig${i}`));
  originals.push(rel);
}
fs.chmodSync(path.join(root, originals[0]), 0o755);
fs.mkdirSync(path.join(root, 'tree/inner'), { recursive: true });
fs.writeFileSync(path.join(root, 'tree/inner/x.txt'), 'x');
const original = snapshotTree(root);

// How long a do-nothing start takes: kills are spread from just before the
// command starts to just after a typical command ends.
const t0 = Date.now();
for (let i = 0; i < 3; i++) spawnSync(binary, ['--invoke', 'fs_local_snapshot_status', JSON.stringify({ rootId, runId: 'none' })], { env });
const startMs = (Date.now() - t0) / 3;
// The moment a command starts doing its work varies with the machine, so
// each phase steers its kill time: a kill that found nothing done moves the
// next one later, a command that finished first moves it earlier, and every
// kill lands within a few milliseconds around that estimate.
class KillClock {
  constructor(startMs) { this.estimate = startMs * 0.9; }
  next() { return Math.max(1, Math.round(this.estimate + (rand() - 0.5) * 6)); }
  tooEarly() { this.estimate += 1.5; }
  tooLate() { this.estimate -= 3; }
}

// Phase 1: writes and deletes of one local run.
const runId = 'crash-run';
const versions = new Map(originals.map((rel) => [rel, new Set([original.get(rel).content])]));
const deletable = new Set();
let kills = 0;
let finished = 0;
let tornCandidates = 0;
let writeMidway = 0;
const writeKills = Math.ceil(totalKills / 2);
const writeClock = new KillClock(startMs);
const journalPath = path.join(env.XDG_CONFIG_HOME, 'Tavrine', 'local-snapshots', rootId, runId, 'journal.json');
const readOrNull = (p) => (fs.existsSync(p) ? fs.readFileSync(p, 'latin1') : null);
for (let k = 0; k < writeKills; k++) {
  const r = randInt(10);
  let done;
  const before = { journal: readOrNull(journalPath), tree: snapshotTree(root) };
  const delay = () => writeClock.next();
  if (r < 7) {
    const rel = r < 5 ? originals[randInt(originals.length)] : `new/dir${randInt(3)}/n${randInt(4)}.txt`;
    const contents = text(20000 + randInt(90000), `w${k}`);
    if (!versions.has(rel)) versions.set(rel, new Set());
    versions.get(rel).add(contents);
    if (!original.has(rel)) deletable.add(rel);
    done = await invokeAndKill('fs_write', { rootId, runId, path: rel, contents }, delay());
  } else if (r < 9) {
    const rel = originals[randInt(originals.length)];
    deletable.add(rel);
    done = await invokeAndKill('fs_delete', { rootId, runId, path: rel, recursiveApproved: false }, delay());
  } else {
    deletable.add('tree/inner/x.txt');
    done = await invokeAndKill('fs_delete', { rootId, runId, path: 'tree', recursiveApproved: true }, delay());
  }
  const after = { journal: readOrNull(journalPath), tree: snapshotTree(root) };
  const treeChanged = JSON.stringify([...before.tree]) !== JSON.stringify([...after.tree]);
  if (done) {
    finished++;
    writeClock.tooLate();
  } else {
    kills++;
    if (before.journal === after.journal && !treeChanged) writeClock.tooEarly();
    else if (!treeChanged || strayTemps(root).length > 0) writeMidway++;  // stopped between snapshot and rename
  }
  tornCandidates += strayTemps(root).length > 0 ? 1 : 0;
  for (const [rel, allowed] of versions) {
    const p = path.join(root, rel);
    if (!fs.existsSync(p)) {
      check(deletable.has(rel), `write kill ${k}: ${rel} vanished`);
      continue;
    }
    check(allowed.has(fs.readFileSync(p, 'latin1')), `write kill ${k}: ${rel} is torn`);
  }
  const exec = path.join(root, originals[0]);
  if (fs.existsSync(exec)) check((fs.statSync(exec).mode & 0o777) === 0o755, `write kill ${k}: mode lost`);
  if (k % 5 === 4) checkScans(rootId, root, `write kill ${k}`);
}
checkScans(rootId, root, 'after the write kills');

// One more write that runs to its end, so the run has a snapshot however the
// kills fell; the restore must take it back too.
invokeSync('fs_write', { rootId, runId, path: 'after/the/kills.txt', contents: 'last' });

// The run's snapshot puts the original folder back.
const journalBeforeRestore = readOrNull(journalPath);
const status = invokeSync('fs_local_snapshot_status', { rootId, runId });
check(status.available, 'snapshot not available after the killed run');
const strayBeforeRestore = strayTemps(root);
invokeSync('fs_restore_local_run', { rootId, runId });
const restored = snapshotTree(root);
for (const [rel, want] of original) {
  const got = restored.get(rel);
  check(got && got.kind === want.kind && got.mode === want.mode && got.content === want.content,
        `restore: ${rel} differs from the original (${got ? `${got.kind} ${got.mode.toString(8)} ` +
        `${got.content?.slice(0, 12)}` : 'absent'})`);
}
for (const rel of restored.keys()) {
  if (!original.has(rel)) failures.push(`restore: ${rel} was left behind`);
}

// Phase 2: batch applications of cloud changes.
const targets = originals.slice(0, 18);
const baseOf = new Map(targets.map((rel) => [rel, sha(fs.readFileSync(path.join(root, rel), 'latin1'))]));
const cloud = new Map(targets.map((rel, i) => [rel, text(3000 + randInt(2500), `cloud${i}`)]));
const conflictContent = text(4000, 'conflict');
const changes = targets.map((rel) => ({
  path: rel,
  sha256: sha(cloud.get(rel)),
  baseSha256: baseOf.get(rel),
  deleted: false,
  content: cloud.get(rel),
}));
changes.push({ path: originals[20], sha256: sha(conflictContent), baseSha256: sha('not the base'), deleted: false,
               content: conflictContent });
const applyKills = totalKills - writeKills;
let applyStopped = 0;
let partialBatches = 0;
const applyClock = new KillClock(startMs);
const applyOriginals = new Map(targets.map((rel) => [rel, fs.readFileSync(path.join(root, rel), 'latin1')]));
for (let k = 0; k < applyKills; k++) {
  const done = await invokeAndKill('fs_apply_workspace_changes', { rootId, changes }, applyClock.next());
  let newer = 0;
  for (const rel of targets) {
    const content = fs.readFileSync(path.join(root, rel), 'latin1');
    const isNew = content === cloud.get(rel);
    check(isNew || sha(content) === baseOf.get(rel), `apply kill ${k}: ${rel} is torn`);
    newer += isNew;
  }
  if (done) {
    finished++;
    applyClock.tooLate();
  } else {
    kills++;
    applyStopped++;
    if (newer === 0) applyClock.tooEarly();
    if (newer > 0 && newer < targets.length) partialBatches++;
  }
  for (const rel of snapshotTree(root).keys()) {
    if (rel.includes('.tavrine-conflict') && !TEMP_NAME.test(path.basename(rel)))
      check(fs.readFileSync(path.join(root, rel), 'latin1') === conflictContent, `apply kill ${k}: ${rel} is torn`);
  }
  if (k % 5 === 4) checkScans(rootId, root, `apply kill ${k}`);
  // Put the local files back so that the next batch has all its work to do.
  if (k + 1 < applyKills) {
    for (const [rel, content] of applyOriginals) fs.writeFileSync(path.join(root, rel), content, 'latin1');
  }
}
const final = invokeSync('fs_apply_workspace_changes', { rootId, changes });
check(final.applied.length === targets.length, 'the last uninterrupted batch did not apply every change');
for (const rel of targets)
  check(fs.readFileSync(path.join(root, rel), 'latin1') === cloud.get(rel), `after apply: ${rel} not new`);

const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(`kills: ${kills}; writes and deletes stopped midway: ${writeMidway} (${tornCandidates} left a temporary ` +
            `file behind); batch kills: ${applyStopped}, ${partialBatches} left a batch half applied; ` +
            `commands that finished before their kill: ${finished}`);
console.log(`stray temporary files hidden from scans before restore: ${strayBeforeRestore.length}; ${seconds} s`);
if (failures.length) {
  console.error(`FAILED (${failures.length}):\n` + [...new Set(failures)].slice(0, 30).join('\n'));
  console.error(`journal before the restore:\n${journalBeforeRestore}\n(files kept in ${base})`);
  process.exit(1);
}
fs.rmSync(base, { recursive: true, force: true });
console.log('crash safety: ok');
