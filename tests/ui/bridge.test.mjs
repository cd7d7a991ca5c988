// The real page in chromium reaches the real core through the page server:
// store commands answer, the allow-list refuses, and a run's events arrive
// in order.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage, useRig } from "./harness.mjs";

const rig = useRig({ page: true });

test("store commands reach the core and keep their data", async () => {
  const result = await rig.page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const before = await invoke("chat-store.loadChats");
    const draft = { mode: "existing", root: "/tmp/x", rootId: "r1", folderName: "x", target: "local" };
    const chat = await invoke("chat-store.createChat", { prompt: "Add a README", draft });
    const after = await invoke("chat-store.loadChats");
    const current = await invoke("chat-store.getCurrentChatId");
    return { before, chat, after, current };
  });
  assert.deepEqual(result.before, []);
  assert.equal(result.after.length, 1);
  assert.equal(result.after[0].id, result.chat.id);
  assert.equal(result.after[0].title, "Add a README");
  assert.equal(result.current, result.chat.id);
});

test("commands outside the registry and bad arguments are refused with the core's text", async () => {
  const errors = await rig.page.evaluate(async () => {
    const { invoke } = window.__TAVRINE__;
    const outcome = (p) => p.then((v) => `resolved ${JSON.stringify(v)}`, (e) => `rejected ${typeof e} ${e}`);
    return [
      await outcome(invoke("rm_everything", {})),
      await outcome(invoke("recent_sessions", { known_list: [] })),
      await outcome(invoke("self_test_report", { line: "x" })),
    ];
  });
  assert.deepEqual(errors, [
    "rejected string command rm_everything not found",
    "rejected string invalid args `known` for command `recent_sessions`: command recent_sessions missing required key known",
    "rejected string command self_test_report not found",
  ]);
});

test("a run started from the page pushes its events in order, ending with end", async () => {
  const events = await rig.page.evaluate(async () => {
    const { invoke, listen } = window.__TAVRINE__;
    const seen = [];
    let ended;
    const done = new Promise((r) => (ended = r));
    const stop = listen("local-agent.event", (event) => {
      seen.push(event);
      if (event.kind === "end") ended();
    });
    // A new folder of the user's; no runner listens on the deployment's port.
    const root = await invoke("create_session_folder", { name: "page-run" });
    const session = { rootId: root.id, folderName: root.name, prompt: "hello there", messages: [] };
    const { id } = await invoke("local-agent.start", { session, deployment: { url: "http://127.0.0.1:9", password: "p" } });
    await done;
    stop();
    return seen.filter((e) => e.id === id);
  });
  assert.ok(events.length > 0);
  assert.deepEqual(events.map((e) => e.seq), events.map((_, i) => i));
  assert.equal(events.at(-1).kind, "end");
  assert.ok(events.at(-1).payload.error, JSON.stringify(events.at(-1)));
  assert.deepEqual(rig.problems, []);
});

test("a dozen pages open at once each load, get answers and hear a run's events", { timeout: 120000 }, async () => {
  // Every open page holds an event stream, and kept-alive connections wait
  // between requests: neither may leave the next page or command waiting.
  const pages = [];
  try {
    for (let i = 0; i < 12; i++) {
      const opened = await openPage(rig.browser, rig.server.url);
      await opened.page.evaluate(() => {
        window.__ended = new Promise((resolve) => window.__TAVRINE__.listen("local-agent.event", (e) => e.kind === "end" && resolve(e.id)));
      });
      assert.ok(Array.isArray(await opened.page.evaluate(() => window.__TAVRINE__.invoke("chat-store.loadChats"))), `page ${i}`);
      pages.push(opened);
    }
    const id = await pages.at(-1).page.evaluate(async () => {
      const { invoke } = window.__TAVRINE__;
      const root = await invoke("create_session_folder", { name: "many-pages" });
      const session = { rootId: root.id, folderName: root.name, prompt: "hello there", messages: [] };
      return (await invoke("local-agent.start", { session, deployment: { url: "http://127.0.0.1:9", password: "p" } })).id;
    });
    assert.deepEqual(await Promise.all(pages.map(({ page: p }) => p.evaluate(() => window.__ended))), pages.map(() => id));
    for (const { problems: seen } of pages) assert.deepEqual(seen, []);
  } finally {
    for (const { page: p } of pages) await p.close();
  }
});
