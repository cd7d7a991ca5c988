// The host bridge under the real runtime: the test build of the runner
// module, run by workerd through miniflare.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import WebSocket from "ws";
import { startTestRunner } from "./harness.mjs";

let runner;
before(async () => {
  runner = await startTestRunner();
});
after(async () => {
  await runner?.close();
});

// Deterministic pseudo-random delays so each run resumes in a shuffled order.
function delays(seed) {
  let x = seed * 2654435761 % 4294967296;
  const next = () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x % 40;
  };
  return [next(), next(), next()];
}

async function concurrencyRound(n, { throwEvery = 0 } = {}) {
  const ids = Array.from({ length: n }, (_, i) => i + 1);
  const results = await Promise.all(
    ids.map(async (id) => {
      const d = delays(id).join(",");
      const shouldThrow = throwEvery && id % throwEvery === 0;
      // Straight to the Worker's socket, as production traffic arrives.
      const res = await fetch(`${runner.directUrl}/__test/work?id=${id}&delays=${d}${shouldThrow ? "&throw=1" : ""}`);
      const text = await res.text();
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = { text };
      }
      return { id, shouldThrow, status: res.status, body };
    }),
  );
  return results;
}

async function stats() {
  return (await runner.json("/__host/stats")).body;
}

describe("bridge", () => {
  test("60 concurrent requests, each suspended across R2, remote calls and timers, all answered with their own data", async () => {
    const results = await concurrencyRound(60, { throwEvery: 7 });
    for (const r of results) {
      if (r.shouldThrow) {
        assert.equal(r.status, 409, `request ${r.id}`);
        assert.equal(r.body.error, `request ${r.id} failed after resuming`);
      } else {
        assert.equal(r.status, 200, `request ${r.id}: ${JSON.stringify(r.body)}`);
        assert.deepEqual(
          { id: r.body.id, echo: r.body.echo, matches: r.body.matches, metaId: r.body.metaId, suspensions: r.body.suspensions },
          { id: r.id, echo: r.id, matches: true, metaId: String(r.id), suspensions: 8 },
        );
      }
    }
    const s = await stats();
    assert.equal(s.pendingOps, 0);
    assert.equal(s.pendingEvents, 0);
  });

  test("memory stays bounded over ten rounds in one instance: no C++ heap, handle or operation leaks", async () => {
    const linear = [];
    const heap = [];
    // Two warm-up rounds let the allocator reach its working size first.
    for (let round = 0; round < 2; round++) await concurrencyRound(60);
    const { generation } = await stats();
    for (let round = 0; round < 10; round++) {
      const results = await concurrencyRound(60);
      assert.ok(results.every((r) => r.status === 200 && r.body.matches));
      const s = await stats();
      assert.equal(s.generation, generation, "the instance must not have been replaced");
      assert.equal(s.handles, 0, "host handles leaked");
      assert.equal(s.pendingOps, 0, "operations leaked");
      const m = (await runner.json("/__test/memory")).body;
      linear.push(m.memoryBytes);
      heap.push(m.liveHeapBytes);
    }
    console.log(`linear memory per round (bytes): ${linear.join(", ")}`);
    console.log(`live C++ heap per round (bytes): ${heap.join(", ")}`);
    assert.deepEqual(heap, Array(10).fill(heap[0]), "C++ heap in use changed from round to round");
    // Linear memory never shrinks; it may take a page more once, never keep growing.
    assert.ok(linear[9] - linear[0] <= 65536, "linear memory kept growing");
    assert.ok(linear[9] < 128 * 1024 * 1024);
  });

  test("an error from a remote object call reaches the caller", async () => {
    const r = await runner.json("/__test/remote-fail");
    assert.equal(r.status, 500);
    assert.equal(r.body.error, "remote failure r1");
  });

  test("Durable Object SQL from C++: bound parameters, rollback and commit", async () => {
    const r = await runner.json("/__test/sql?name=sql-a");
    assert.equal(r.status, 200);
    assert.equal(r.body.before, 1);
    assert.equal(r.body.afterRollback, 1, "the failed transaction must leave nothing behind");
    assert.equal(r.body.rollbackError, "409 abandon the batch", "the body's own exception reaches the caller");
    assert.equal(r.body.afterCommit, 2);
    assert.match(r.body.sqlError, /no such table/);
    assert.deepEqual(r.body.rows, [
      { name: "O'Brien'); DROP TABLE items; --", size: 1 },
      { name: "d", size: 14 },
    ]);
  });

  test("a streamed response reaches the client while C++ is still producing it", async () => {
    const res = await runner.fetch("/__test/stream?chunks=4&delay=300");
    assert.equal(res.status, 200);
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    const chunks = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      buffer += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        chunks.push({ ...JSON.parse(buffer.slice(0, nl)), arrivedAt: Date.now() });
        buffer = buffer.slice(nl + 1);
      }
    }
    assert.deepEqual(chunks.map((c) => c.chunk), [0, 1, 2, 3]);
    assert.ok(
      chunks[0].arrivedAt < chunks[3].producedAt,
      `first chunk arrived at ${chunks[0].arrivedAt}, last produced at ${chunks[3].producedAt}`,
    );
  });

  test("a request body streams into C++", async () => {
    const body = "x".repeat(300000);
    const r = await runner.json("/__test/echo-body", { method: "POST", body });
    assert.equal(r.body.length, 300000);
  });

  test("an alarm set from C++ fires and runs C++", async () => {
    const set = await runner.json("/__test/alarm?name=alarm-a&ms=50");
    assert.equal(set.body.scheduled, true);
    let fired = null;
    for (let i = 0; i < 50 && fired === null; i++) {
      await new Promise((r) => setTimeout(r, 100));
      fired = (await runner.json("/__test/alarm-status?name=alarm-a")).body.firedAt;
    }
    assert.ok(typeof fired === "number", "alarm did not fire");
  });

  test("a time-out reaches the awaiting C++ code", async () => {
    const r = await runner.json("/__test/timeout?ms=40");
    assert.deepEqual({ timedOut: r.body.timedOut, message: r.body.message }, { timedOut: true, message: "The operation timed out" });
  });

  test("a client that goes away aborts the awaiting C++ code", async () => {
    const controller = new AbortController();
    // Straight to the Worker's socket: miniflare's entry proxy would hide the disconnect.
    const res = await fetch(runner.directUrl + "/__test/abort-stream?key=gone-1", { signal: controller.signal });
    const reader = res.body.getReader();
    const first = await reader.read();
    assert.match(new TextDecoder().decode(first.value), /^tick 0/);
    controller.abort();
    let state = "streaming";
    for (let i = 0; i < 100 && state === "streaming"; i++) {
      await new Promise((r) => setTimeout(r, 50));
      state = (await runner.json("/__test/abort-log?key=gone-1")).body.state;
    }
    assert.match(state, /^aborted: /);
  });

  test("a trap fails the calls in flight with 500 and later requests get a fresh instance", async () => {
    const before = await stats();
    const inFlight = Array.from({ length: 5 }, (_, i) => runner.json(`/__test/work?id=${900 + i}&delays=400,400,0`));
    // Trap only once all five are inside the module.
    for (let i = 0; i < 100 && (await stats()).pendingEvents < 5; i++) await new Promise((r) => setTimeout(r, 10));
    const trapped = await runner.json("/__test/trap?delay=20");
    assert.equal(trapped.status, 500);
    const results = await Promise.all(inFlight);
    for (const r of results) assert.deepEqual({ status: r.status, body: r.body }, { status: 500, body: { error: "internal error" } });
    const later = await concurrencyRound(10);
    assert.ok(later.every((r) => r.status === 200 && r.body.matches));
    const s = await stats();
    assert.equal(s.generation, before.generation + 1);
  });

  test("a WebSocket message is handled by C++ in a Durable Object after hibernation", { timeout: 60000 }, async () => {
    const ws = new WebSocket(runner.url.replace(/^http/, "ws") + "/__test/ws?name=room-h&user=u1");
    const messages = [];
    let wake;
    ws.on("message", (d) => {
      messages.push(String(d));
      wake?.();
    });
    const nextMessage = () =>
      new Promise((resolve, reject) => {
        const count = messages.length;
        const timer = setTimeout(() => reject(new Error("no message")), 10000);
        wake = () => {
          if (messages.length > count) {
            clearTimeout(timer);
            resolve(messages[messages.length - 1]);
          }
        };
      });
    const welcome = nextMessage();
    await new Promise((resolve, reject) => {
      ws.on("open", resolve);
      ws.on("error", reject);
    });
    assert.equal(await welcome, "welcome");

    let reply = nextMessage();
    ws.send("hello");
    const first = JSON.parse(await reply);
    assert.equal(first.echo, "hello");
    assert.equal(first.count, 1);
    assert.deepEqual(first.tags, ["room", "user:u1"]);

    reply = nextMessage();
    ws.send("ping");
    assert.equal(await reply, "pong", "the automatic answer works");

    // Idle long enough for the object to hibernate (about ten seconds).
    await new Promise((r) => setTimeout(r, 12000));
    reply = nextMessage();
    ws.send("after");
    const second = JSON.parse(await reply);
    assert.equal(second.echo, "after");
    assert.equal(second.count, 2, "state kept in storage survives");
    assert.notEqual(second.instance, first.instance, "a new object instance handled the message");
    assert.deepEqual(second.attachment, first.attachment, "the socket's attachment survives");
    ws.close();
  });
});

describe("agent loop inside the runner module", () => {
  test("concurrent runs: scripted model calls and tools awaiting R2 and timers, each run with its own state", async () => {
    const runs = await Promise.all([1, 2, 3, 4, 5, 6].map((id) => runner.json(`/__test/agent?id=${id}`)));
    runs.forEach((r, i) => {
      const id = i + 1;
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.deepEqual(r.body, {
        outcome: "done",
        message: `finished ${id}`,
        steps: 5,
        turns: 3,
        messages: 7,
        toolResults: ["stored", `note ${id}`],
      });
    });
  });
});

describe("platform operations", () => {
  test("R2 list pages with a cursor, and deletes in a batch", async () => {
    const r = await runner.json("/__test/r2-list?run=p1");
    assert.deepEqual(r.body, {
      keys: ["list/p1/a", "list/p1/b", "list/p1/c"],
      firstTruncated: true,
      restTruncated: false,
      afterDelete: 0,
    });
  });

  test("the AI binding answers JSON, streams, and its errors reach C++", async () => {
    const plain = await runner.json("/__test/ai?model=@cf/test/model");
    assert.deepEqual(plain.body.value, { response: "echo @cf/test/model 1", gateway: "gw-1" });
    const streamed = await runner.json("/__test/ai?stream=1");
    assert.equal(
      streamed.body.stream,
      'data: {"response":"alpha"}\n\ndata: {"response":"beta"}\n\ndata: {"response":"gamma"}\n\ndata: [DONE]\n\n',
    );
    const failed = await runner.json("/__test/ai?model=@cf/test/fail");
    assert.equal(failed.status, 502);
    assert.match(failed.body.error, /3036: daily free allocation exceeded/);
    const gateway = await runner.json("/__test/ai-gateway");
    assert.deepEqual(gateway.body, { status: 200, body: '{"gateway":"gw-2","provider":"openrouter"}', logId: "log-1" });
  });

  test("the rate limiter counts per key", async () => {
    const results = [];
    for (let i = 0; i < 3; i++) results.push((await runner.json("/__test/ratelimit?key=k1")).body.success);
    results.push((await runner.json("/__test/ratelimit?key=k2")).body.success);
    assert.deepEqual(results, [true, true, false, true]);
  });

  test("a static asset passes through untouched", async () => {
    const res = await runner.fetch("/__test/assets?path=/hello.html");
    assert.equal(res.status, 200);
    assert.equal(res.headers.get("etag"), '"fixture"', "the fetched response's own headers stay");
    assert.equal(res.headers.get("x-frame-options"), "DENY", "headers added by C++ are applied");
    assert.match(await res.text(), /static fixture/);
    const missing = await runner.fetch("/__test/assets?path=/nope");
    assert.equal(missing.status, 404);
  });

  test("outbound fetch streams the answer into C++ and back out", async () => {
    const http = await import("node:http");
    const server = http.createServer(async (req, res) => {
      res.writeHead(200, { "content-type": "text/plain" });
      for (let i = 0; i < 5; i++) {
        res.write("x".repeat(10000));
        await new Promise((r) => setTimeout(r, 10));
      }
      res.end();
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const target = encodeURIComponent(`http://127.0.0.1:${server.address().port}/data`);
    try {
      const counted = await runner.json(`/__test/fetch?url=${target}&count=1`);
      assert.equal(counted.body.bytes, 50000);
      const passed = await runner.fetch(`/__test/fetch?url=${target}`);
      assert.equal((await passed.text()).length, 50000);
    } finally {
      server.close();
    }
  });

  // A source that sends many small pieces at once (a fast model's events)
  // and then goes silent with the connection open: every byte reaches C++
  // during the silence (a read held back for more would never end), and the
  // pieces that arrive while C++ is busy come joined in one read.
  test("a burst of small pieces is read to its last byte before the source goes on; pieces join while C++ is busy", { timeout: 20000 }, async () => {
    const http = await import("node:http");
    const sockets = new Set();
    const server = http.createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/plain" });
      for (let i = 0; i < 3000; i++) res.write("y".repeat(100));
      // then silence, with the connection open, until the client leaves
    });
    server.on("connection", (s) => sockets.add(s));
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const target = encodeURIComponent(`http://127.0.0.1:${server.address().port}/burst`);
    try {
      const eager = await runner.json(`/__test/fetch?url=${target}&until=300000`);
      assert.equal(eager.body.bytes, 300000);
      const busy = await runner.json(`/__test/fetch?url=${target}&until=300000&pause=2`);
      assert.equal(busy.body.bytes, 300000);
      assert.ok(busy.body.reads < 1000, `${busy.body.reads} reads for 3000 pieces`);
    } finally {
      for (const s of sockets) s.destroy();
      server.close();
    }
  });

  test("absent bindings are reported as absent, variables are read", async () => {
    const r = await runner.json("/__test/missing-binding");
    assert.deepEqual(r.body, { r2: false, ai: false, var: "0.2.5" });
  });
});
