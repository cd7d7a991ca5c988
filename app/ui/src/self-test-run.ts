// The window's run test: the page starts a local run through the bridge,
// follows its events, then starts a second run and cancels it. Each step is
// reported through `self_test_report`, which the binary prints.
import { bridge } from "./bridge";
import { report, show } from "./self-test";

const { invoke, listen } = bridge();

interface RunEvent {
  id: string;
  seq: number;
  kind: string;
  payload: { text?: string; result?: { type?: string } };
}

interface Run {
  events: RunEvent[];
  done: Promise<RunEvent[]>;
  resolve: (events: RunEvent[]) => void;
  waiters: (() => void)[];
}

interface Root {
  id: string;
  name: string;
}

// Collects the events of every run by id; `ended(id)` settles with the run's
// events once its "end" arrives.
function follow() {
  const runs = new Map<string, Run>();
  const entry = (id: string): Run => {
    let run = runs.get(id);
    if (!run) {
      let resolve: (events: RunEvent[]) => void = () => {};
      const done = new Promise<RunEvent[]>((r) => (resolve = r));
      run = { events: [], done, resolve, waiters: [] };
      runs.set(id, run);
    }
    return run;
  };
  listen<RunEvent>("local-agent.event", (event) => {
    const run = entry(event.id);
    run.events.push(event);
    for (const w of run.waiters.splice(0)) w();
    if (event.kind === "end") run.resolve(run.events);
  });
  return {
    ended: (id: string) => entry(id).done,
    async until(id: string, predicate: (event: RunEvent) => boolean) {
      const run = entry(id);
      while (!run.events.some(predicate)) await new Promise<void>((r) => run.waiters.push(r));
    },
  };
}

function session(root: Root, prompt: string) {
  return {
    rootId: root.id,
    folderName: root.name,
    fromScratch: false,
    prompt,
    messages: [{ role: "user", content: prompt }],
    approvalPolicy: "auto",
  };
}

export async function runRunSelfTest(run: { url: string; password: string }): Promise<void> {
  try {
    const runs = follow();
    const root = await invoke<Root>("pick_workspace_folder");
    const deployment = { url: run.url, password: run.password };

    const first = await invoke<{ id: string }>("local-agent.start", { session: session(root, "add a file"), deployment });
    const events = await runs.ended(first.id);
    const kinds = events.map((e) => e.kind).filter((k) => k !== "local_state" && k !== "messages");
    const inOrder = events.every((e, i) => e.seq === i);
    const streamed = events
      .filter((e) => e.kind === "assistant_delta")
      .map((e) => e.payload.text)
      .join("");
    const end = events.at(-1)?.payload;
    show(`streamed: ${streamed}`, true);
    await report(`run1 kinds=${[...new Set(kinds)].join(",")} ordered=${inOrder} text=${JSON.stringify(streamed)} result=${end?.result?.type}`);

    const second = await invoke<{ id: string }>("local-agent.start", { session: session(root, "write slowly"), deployment });
    await runs.until(second.id, (e) => e.kind === "assistant_delta");
    await invoke("local-agent.cancel", { id: second.id });
    const secondEvents = await runs.ended(second.id);
    const last = secondEvents.filter((e) => e.kind !== "end" && e.kind !== "restore").at(-1);
    await report(`run2 cancelled last=${last?.kind} result=${secondEvents.at(-1)?.payload.result?.type}`);
  } catch (error) {
    await report(`run FAIL ${error}`);
  }
  await report("done", true);
}
