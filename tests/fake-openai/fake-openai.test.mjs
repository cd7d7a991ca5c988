import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { startFakeOpenAI } from './server.mjs';

async function post(url, body) {
  return fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
}

test('streams scripted text as chat-completion chunks and records the request', async () => {
  const fake = await startFakeOpenAI();
  try {
    fake.queue({ kind: 'text', text: 'Hello there', chunkSize: 5 });
    const res = await post(`${fake.url}/v1/chat/completions`, { model: 'm', stream: true, messages: [] });
    assert.equal(res.headers.get('content-type'), 'text/event-stream');
    const text = await res.text();
    const events = text.split('\n\n').filter(Boolean).map((e) => e.replace(/^data: /, ''));
    assert.equal(events.at(-1), '[DONE]');
    const content = events.slice(0, -1).map((e) => JSON.parse(e).choices[0].delta.content ?? '').join('');
    assert.equal(content, 'Hello there');
    assert.equal(fake.requests[0].body.model, 'm');
  } finally {
    await fake.close();
  }
});

test('answers non-streamed requests, errors and tool calls', async () => {
  const fake = await startFakeOpenAI();
  try {
    fake.queue({ kind: 'toolCall', name: 'read_file', arguments: { path: 'a' } }, { kind: 'json', status: 402, body: 'out of credits' });
    const tool = await (await post(`${fake.url}/v1/chat/completions`, { messages: [] })).json();
    assert.deepEqual(tool.choices[0].message.tool_calls[0].function, { name: 'read_file', arguments: '{"path":"a"}' });
    const err = await post(`${fake.url}/v1/chat/completions`, { messages: [] });
    assert.equal(err.status, 402);
    assert.equal(await err.text(), 'out of credits');
  } finally {
    await fake.close();
  }
});

test('a broken stream ends the connection early', async () => {
  const fake = await startFakeOpenAI();
  try {
    fake.queue({ kind: 'stream', events: [{ a: 1 }, { a: 2 }, { a: 3 }], breakAfter: 1 });
    const res = await post(`${fake.url}/v1/chat/completions`, { stream: true, messages: [] });
    await assert.rejects(res.text());
    assert.equal(fake.requests[0].broken, true);
  } finally {
    await fake.close();
  }
});

test('the CLI prints its port and takes scripts over the control routes', async () => {
  const cli = fileURLToPath(new URL('./cli.mjs', import.meta.url));
  const child = spawn(process.execPath, [cli, '--stdin-exit'], { stdio: ['pipe', 'pipe', 'inherit'] });
  try {
    const [line] = await once(child.stdout, 'data');
    const { port, url } = JSON.parse(String(line).split('\n')[0]);
    assert.ok(port > 0);
    await post(`${url}/__fake/queue`, [{ kind: 'text', text: 'scripted' }]);
    const body = await (await post(`${url}/v1/chat/completions`, { messages: [] })).json();
    assert.equal(body.choices[0].message.content, 'scripted');
    const requests = await (await fetch(`${url}/__fake/requests`)).json();
    assert.equal(requests.length, 1);
  } finally {
    child.stdin.end();
    await once(child, 'exit');
  }
});
