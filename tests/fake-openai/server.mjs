// A fake OpenAI-compatible chat-completions server for tests.
//
// Answers POST .../chat/completions from a queue of scripts (streamed or not,
// errors, slow, hanging or broken streams) and records every request. Tests
// script it in-process (startFakeOpenAI) or over HTTP through the control
// routes, which the CLI (cli.mjs) exposes to native tests:
//   POST /__fake/queue     body: one script or an array of scripts
//   GET  /__fake/requests  the recorded requests (`connection` numbers the TCP
//                          connection each came on, from 1 in accept order)
//   POST /__fake/reset     empties the queue and the records
//
// Scripts:
//   {kind: "text", text, chunkSize?, delayMs?, finishReason?}   answers in the
//       request's mode: SSE deltas when it asked to stream, else one JSON body
//   {kind: "toolCall", name, arguments, id?, content?}          same, one tool call
//   {kind: "stream", events: [object | string], delayMs?, done?, status?,
//       headers?, breakAfter?, hangAfter?, pauseAfter?, pauseMs?}   objects are
//       sent as "data: <json>\n\n", strings are written as they are;
//       breakAfter destroys the socket after that many events, hangAfter stops
//       writing and keeps the socket open, pauseAfter waits pauseMs there
//   {kind: "json", status?, body, headers?}                     any JSON or text answer
//   {kind: "drop"}                      closes the connection without answering
import http from 'node:http';
import { listenFake } from '../fake-server.mjs';

const DEFAULT_SCRIPT = { kind: 'text', text: 'Hello from the fake model.' };

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function chunkText(text, size) {
  const out = [];
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(''));
  return out;
}

function completionChunk(delta, finishReason = null) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion.chunk',
    created: 1700000000,
    model: 'fake-model',
    choices: [{ index: 0, delta, finish_reason: finishReason }],
  };
}

function completionBody(message, finishReason) {
  return {
    id: 'chatcmpl-fake',
    object: 'chat.completion',
    created: 1700000000,
    model: 'fake-model',
    choices: [{ index: 0, message: { role: 'assistant', ...message }, finish_reason: finishReason }],
  };
}

// Turns a convenience script into a stream or json script for this request.
function expand(script, streaming) {
  if (script.kind === 'text') {
    const finish = script.finishReason ?? 'stop';
    if (!streaming) return { kind: 'json', body: completionBody({ content: script.text }, finish) };
    const events = [completionChunk({ role: 'assistant', content: '' })];
    for (const piece of chunkText(script.text, script.chunkSize ?? 4)) events.push(completionChunk({ content: piece }));
    events.push(completionChunk({}, finish));
    return { kind: 'stream', events, delayMs: script.delayMs, done: true };
  }
  if (script.kind === 'toolCall') {
    const id = script.id ?? 'call_fake_1';
    const args = typeof script.arguments === 'string' ? script.arguments : JSON.stringify(script.arguments ?? {});
    if (!streaming) {
      return {
        kind: 'json',
        body: completionBody(
          { content: script.content ?? null, tool_calls: [{ id, type: 'function', function: { name: script.name, arguments: args } }] },
          'tool_calls',
        ),
      };
    }
    const events = [completionChunk({ role: 'assistant', tool_calls: [{ index: 0, id, type: 'function', function: { name: script.name, arguments: '' } }] })];
    for (const piece of chunkText(args, 8)) events.push(completionChunk({ tool_calls: [{ index: 0, function: { arguments: piece } }] }));
    events.push(completionChunk({}, 'tool_calls'));
    return { kind: 'stream', events, delayMs: script.delayMs, done: true };
  }
  return script;
}

async function readBody(req) {
  const parts = [];
  for await (const part of req) parts.push(part);
  return Buffer.concat(parts).toString('utf8');
}

export async function startFakeOpenAI({ port = 0, host = '127.0.0.1' } = {}) {
  const queue = [];
  const requests = [];
  let connections = 0;

  async function answer(script, req, res, record) {
    if (script.kind === 'drop') {
      req.socket.destroy();
      return;
    }
    if (script.kind === 'json') {
      const status = script.status ?? 200;
      const text = typeof script.body === 'string' ? script.body : JSON.stringify(script.body ?? {});
      res.writeHead(status, { 'content-type': typeof script.body === 'string' ? 'text/plain' : 'application/json', ...(script.headers ?? {}) });
      res.end(text);
      return;
    }
    if (script.kind !== 'stream') {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`fake-openai: unknown script kind ${script.kind}`);
      return;
    }
    res.writeHead(script.status ?? 200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...(script.headers ?? {}) });
    res.flushHeaders();
    const events = script.events ?? [];
    for (let i = 0; i < events.length; i++) {
      if (script.breakAfter !== undefined && i >= script.breakAfter) {
        record.broken = true;
        req.socket.destroy();
        return;
      }
      if (script.hangAfter !== undefined && i >= script.hangAfter) {
        record.hung = true;
        return; // the socket stays open until the client leaves
      }
      if (i === script.pauseAfter) await sleep(script.pauseMs ?? 0);
      if (record.closedEarly) return;
      const event = events[i];
      res.write(typeof event === 'string' ? event : `data: ${JSON.stringify(event)}\n\n`);
      if (script.delayMs) await sleep(script.delayMs);
    }
    if (script.done) res.write('data: [DONE]\n\n');
    res.end();
  }

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://fake');
      if (url.pathname === '/__fake/queue' && req.method === 'POST') {
        const body = JSON.parse(await readBody(req));
        queue.push(...(Array.isArray(body) ? body : [body]));
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ queued: queue.length }));
        return;
      }
      if (url.pathname === '/__fake/requests') {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(requests));
        return;
      }
      if (url.pathname === '/__fake/reset' && req.method === 'POST') {
        queue.length = 0;
        requests.length = 0;
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end('{}');
        return;
      }
      if (!url.pathname.endsWith('/chat/completions') || req.method !== 'POST') {
        res.writeHead(404, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ error: { message: `no route ${req.method} ${url.pathname}` } }));
        return;
      }
      const text = await readBody(req);
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      const record = {
        method: req.method,
        path: url.pathname,
        headers: req.headers,
        body,
        connection: req.socket.fakeConnection,
        closedEarly: false,
        finished: false,
      };
      requests.push(record);
      res.on('close', () => {
        if (!res.writableFinished) record.closedEarly = true;
      });
      const script = expand(queue.length ? queue.shift() : DEFAULT_SCRIPT, body?.stream === true);
      await answer(script, req, res, record);
      record.finished = res.writableFinished;
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(String(error?.stack ?? error));
    }
  });

  server.on('connection', (socket) => {
    socket.fakeConnection = ++connections;
  });
  const listening = await listenFake(server, { port, host });
  return {
    ...listening,
    requests,
    queue(...scripts) {
      queue.push(...scripts);
    },
    reset() {
      queue.length = 0;
      requests.length = 0;
    },
  };
}
