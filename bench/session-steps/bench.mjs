// Session step benchmark: what the session object adds to each step of a
// cloud session (alarm, lease check, prepare, commit, pushes, registry
// report) with a model that answers at once, against the plain cost of the
// same number of model calls through POST /api/complete, in the same run on
// the same runner (the deployed bundle under workerd, the AI binding over a
// scripted OpenAI-compatible server).
//   node bench/session-steps/bench.mjs   (after make build)
// A session makes BENCH_CALLS model calls: BENCH_CALLS - 1 answer with a
// list_files call (a read-only tool on the workspace) and the last with text,
// so it runs 2 * BENCH_CALLS - 1 steps. Prints steps per second and
// milliseconds per step for one session and for BENCH_SESSIONS at once, the
// same model calls made one after another through /api/complete (by one
// client, and by BENCH_SESSIONS clients at once), and the ratios.
//   BENCH_CALLS (20)     model calls per session
//   BENCH_SESSIONS (20)  sessions at once in the concurrent round
//   BENCH_ROUNDS (3)     single-session rounds (the median is printed)
import { Response as WorkerResponse } from "miniflare";
import { startTestRunner } from "../../tests/runner/harness.mjs";
import { LOCAL_MODEL_MODULE } from "../../runner/host/miniflare-options.mjs";
import { PASSWORD, apiClient, openViewer, startScriptedModel, statusIs, toolResults } from "../../tests/runner/session-kit.mjs";

const CALLS = Number(process.env.BENCH_CALLS ?? 20);
const SESSIONS = Number(process.env.BENCH_SESSIONS ?? 20);
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 3);
const STEPS = 2 * CALLS - 1;
// The object schedules the next step 50 ms after a committed one.
const STEP_GAP_MS = 50;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const model = await startScriptedModel({
  decide: (messages) => {
    const done = toolResults(messages).length;
    if (done < CALLS - 1) return { toolCall: { id: `call_${done}`, name: "list_files", arguments: {} } };
    return { text: "Looked around enough." };
  },
});
const runner = await startTestRunner({
  bundle: "runner",
  vars: {
    TAVRINE_PASSWORD: PASSWORD,
    TAVRINE_MAX_ACTIVE_SESSIONS: String(SESSIONS + 2),
    TAVRINE_MAX_WORKSPACES: String(SESSIONS * (ROUNDS + 2) + 4),
    TAVRINE_MAX_CONCURRENT_COMPLETIONS: String(SESSIONS + 2),
    TAVRINE_MAX_DAILY_MODEL_REQUESTS: "1000000",
  },
  wrapped: { AI: { module: LOCAL_MODEL_MODULE, bindings: { MODEL_URL: `${model.url}/v1` } } },
  // The model's binding reaches the model server through here.
  outbound: async (request) => {
    const body = request.method === "GET" || request.method === "HEAD" ? undefined : await request.arrayBuffer();
    const res = await fetch(request.url, { method: request.method, headers: request.headers, body });
    return new WorkerResponse(res.body, { status: res.status, headers: res.headers });
  },
});
const api = apiClient(runner.url);

// One session from create to its "done" event, on a fresh workspace.
async function session() {
  const workspaceId = await api.newWorkspace("Bench");
  const t0 = performance.now();
  const created = await api.create({ mode: "workspace", workspaceId, prompt: "look around the workspace" });
  if (created.status !== 201) throw new Error(`create answered ${created.status}: ${created.text}`);
  const viewer = await openViewer(runner.url, created.body.id);
  const done = await viewer.next((e) => statusIs("done")(e) || statusIs("failed")(e), "the end", 600000);
  const ms = performance.now() - t0;
  viewer.close();
  if (done.update.status !== "done") throw new Error(`session failed: ${done.update.error}`);
  return ms;
}

// CALLS model calls through /api/complete, one after another.
async function completions() {
  const t0 = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const res = await api.json("/api/complete", {
      method: "POST",
      body: { messages: [{ role: "user", content: "look around the workspace" }], stream: true },
    });
    if (res.status !== 200) throw new Error(`complete answered ${res.status}: ${res.text}`);
  }
  return performance.now() - t0;
}

const fmt = (n, d = 1) => n.toFixed(d);
function report(label, sessionMs, completeMs, sessions) {
  const steps = STEPS * sessions;
  const calls = CALLS * sessions;
  console.log(`${label}:`);
  console.log(`  session:  ${fmt(sessionMs, 0)} ms for ${steps} steps: ${fmt((steps * 1000) / sessionMs)} steps/s, ${fmt(sessionMs / STEPS, 2)} ms/step of one session`);
  console.log(`  complete: ${fmt(completeMs, 0)} ms for ${calls} model calls: ${fmt((calls * 1000) / completeMs)} calls/s`);
  console.log(`  ratio session/complete wall time: ${fmt(sessionMs / completeMs, 2)}x`);
  if (sessions === 1) {
    // One session waits the object's scheduled gap before every step but the first.
    const gaps = (STEPS - 1) * STEP_GAP_MS;
    console.log(`  added per step, beyond the model call and the ${STEP_GAP_MS} ms gap: ${fmt((sessionMs - gaps - completeMs) / STEPS, 2)} ms`);
  } else {
    // At once, the gaps of one session overlap the work of the others.
    console.log(`  added per step, runner time over the model calls: ${fmt((sessionMs - completeMs) / steps, 2)} ms`);
  }
}

try {
  await session(); // warm-up
  await completions();
  const single = [];
  const plain = [];
  for (let r = 0; r < ROUNDS; r++) {
    single.push(await session());
    plain.push(await completions());
  }
  console.log(`session of ${CALLS} model calls (${STEPS} steps), model answering at once; median of ${ROUNDS} rounds`);
  report("one session", median(single), median(plain), 1);

  let t0 = performance.now();
  await Promise.all(Array.from({ length: SESSIONS }, session));
  const together = performance.now() - t0;
  t0 = performance.now();
  await Promise.all(Array.from({ length: SESSIONS }, completions));
  const plainTogether = performance.now() - t0;
  report(`${SESSIONS} sessions at once`, together, plainTogether, SESSIONS);
} finally {
  await runner.close();
  await model.close();
}
