// The bridge between the Workers platform and the runner's C++ module.
//
// Every platform event (a request, an alarm, a remote call, a socket event)
// enters the module through one export and runs as a C++ coroutine. An
// operation that waits (R2, fetch, a remote object call, a timer) is started
// by a synchronous import that returns an operation id; when its promise
// settles the host calls `tv_resume` with that id. The host never calls into
// the module from inside an import, except for the synchronous body of a
// storage transaction, which the platform itself runs synchronously.
//
// Bytes cross as handles into `handles`: the module copies them in with
// `handle_read`, or hands its own bytes over with `bytes_new`.
//
// A trap (or any exception escaping the module) poisons the instance: it is
// dropped, every event in flight on it is answered with 500, and the next
// event instantiates the module afresh.

import { DurableObject } from "cloudflare:workers";

const EVENT_FETCH = 1;
const EVENT_ALARM = 2;
const EVENT_RPC = 3;
const EVENT_WS_MESSAGE = 4;
const EVENT_WS_CLOSE = 5;
const EVENT_WS_ERROR = 6;

const INTERNAL_ERROR = Symbol("internal error");

const encoder = new TextEncoder();
const decoder = new TextDecoder();

function errorText(err) {
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

// A binding's failure as JSON: its name (such as "QuotaExhaustedError"),
// message, and the billing source and model it names, if any.
function bindingFailure(err) {
  const out = { name: typeof err?.name === "string" ? err.name : "Error", message: errorText(err) };
  if (typeof err?.billing === "string") out.billing = err.billing;
  if (typeof err?.model === "string") out.model = err.model;
  return JSON.stringify(out);
}

function jsonResponse(status, body) {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json; charset=UTF-8" },
  });
}

// Headers the module sent as "name\nvalue\n" pairs, as a record when that
// keeps their order and names (cheaper for the platform to take than a list
// of pairs), otherwise as the list.
function headersInit(text) {
  const parts = text.split("\n");
  const end = parts.length - 1;
  const record = {};
  for (let i = 0; i + 1 < end; i += 2) {
    const name = parts[i];
    // Repeated names, names inherited from Object.prototype and names that
    // start with a digit (which objects would reorder) keep the list form.
    const c = name.charCodeAt(0);
    if (name in record || (c >= 48 && c <= 57)) return headerPairs(parts, end);
    record[name] = parts[i + 1];
  }
  return record;
}
function headerPairs(parts, end) {
  const out = [];
  for (let i = 0; i + 1 < end; i += 2) out.push([parts[i], parts[i + 1]]);
  return out;
}

function headersToList(headers) {
  const out = [];
  for (const [k, v] of headers) out.push([k, v]);
  return out;
}

function toBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (typeof value === "string") return encoder.encode(value);
  return encoder.encode(JSON.stringify(value ?? null));
}

// JSON text of SQL rows; blobs become {"$bytes": base64}.
function sqlValue(v) {
  if (v instanceof ArrayBuffer || ArrayBuffer.isView(v)) {
    const bytes = toBytes(v);
    let s = "";
    for (let i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return { $bytes: btoa(s) };
  }
  return v;
}
function sqlParam(v) {
  if (v && typeof v === "object" && typeof v.$bytes === "string") {
    const s = atob(v.$bytes);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }
  return v;
}

// One platform event in flight in the module. A fetch answers a response
// (or INTERNAL_ERROR), the other kinds the text the module finished with.
// A fetch answered before anyone waits for it keeps its answer in `out`.
class HostEvent {
  constructor(kind, request, resolve, reject) {
    this.kind = kind;
    this.request = request;
    this.resolve = resolve;
    this.reject = reject;
    this.responded = false;
    this.watching = false;
    this.out = null;
  }
  respond(res) {
    if (this.responded) return;
    this.responded = true;
    if (this.resolve) this.resolve(res);
    else this.out = res;
  }
  finish(ok, text) {
    if (this.kind === EVENT_FETCH) {
      this.respond(INTERNAL_ERROR);
      return;
    }
    if (ok) this.resolve(text);
    else this.reject(new Error(text));
  }
  fail() {
    if (this.kind === EVENT_FETCH) this.respond(INTERNAL_ERROR);
    else this.reject(new Error("internal error"));
  }
}

class Instance {
  constructor(module, env) {
    this.env = env;
    this.handles = new Map();
    this.nextHandle = 1;
    this.ops = new Map(); // op id -> { cancel?: () => void }
    this.nextOp = 1;
    this.events = new Map(); // event id -> { resolve, kind, responded }
    this.objects = new Map(); // object handle -> { ctx, env }
    this.nextObject = 1;
    this.sockets = new WeakMap(); // WebSocket -> handle
    this.lastError = "";
    this.dead = false;
    this.keepAlive = new Map(); // id -> resolve of a promise the platform waits for
    this.nextKeepAlive = 1;
    this.heapView = null;
    this.scratchPtr = 0; // the module's buffer for event heads
    this.scratchCap = 0;
    this.scratchView = null;
    const imports = { tavrine: this.makeImports(), wasi_snapshot_preview1: wasiImports(this) };
    this.instance = new WebAssembly.Instance(module, imports);
    this.exports = this.instance.exports;
    this.memory = this.exports.memory;
    this.exports._initialize?.();
    const envJson = {};
    for (const [k, v] of Object.entries(env ?? {})) {
      if (typeof v === "string") envJson[k] = v;
      else if (v !== undefined && v !== null) envJson[k] = { binding: true, gateway: typeof v.gateway === "function" };
    }
    this.call("tv_init", this.put(encoder.encode(JSON.stringify(envJson))));
  }

  // ---- handles and memory ----
  put(value) {
    const id = this.nextHandle++;
    this.handles.set(id, value);
    return id;
  }
  take(id) {
    const v = this.handles.get(id);
    this.handles.delete(id);
    return v;
  }
  bytes(ptr, len) {
    return new Uint8Array(this.memory.buffer, ptr, len);
  }
  // A view of the whole memory, made again once growth has detached it.
  heap() {
    let view = this.heapView;
    if (view === null || view.byteLength === 0) view = this.heapView = new Uint8Array(this.memory.buffer);
    return view;
  }
  text(ptr, len) {
    return decoder.decode(this.heap().subarray(ptr, ptr + len));
  }
  json(ptr, len) {
    return len ? JSON.parse(this.text(ptr, len)) : null;
  }
  bytesHandle(value) {
    return this.put(toBytes(value));
  }
  jsonHandle(value) {
    return this.bytesHandle(JSON.stringify(value));
  }
  fail(err) {
    this.lastError = errorText(err);
    return -1;
  }

  // Calls an export; any exception from the module poisons the instance.
  call(name, ...args) {
    if (this.dead) throw new Error("runner module instance is gone");
    try {
      return this.exports[name](...args);
    } catch (err) {
      this.poison(err);
      throw err;
    }
  }

  poison(err) {
    if (this.dead) return;
    this.dead = true;
    console.error(JSON.stringify({ event: "runner_trap", error: errorText(err) }));
    for (const op of this.ops.values()) op.cancel?.();
    this.ops.clear();
    for (const ev of this.events.values()) ev.fail(err);
    this.events.clear();
    for (const resolve of this.keepAlive.values()) resolve();
    this.keepAlive.clear();
    if (host.current === this) host.current = null;
  }

  // ---- operations ----
  // `failure` turns a rejection into the text the module receives (the
  // message by default; bindings whose errors the module tells apart by
  // name pass bindingFailure).
  startOp(promise, toResult, cancel, failure = errorText) {
    const id = this.nextOp++;
    const op = { cancel };
    this.ops.set(id, op);
    promise.then(
      (value) => {
        if (!this.ops.delete(id) || this.dead) return;
        let h;
        try {
          h = toResult ? toResult(value) : 0;
        } catch (err) {
          this.resume(id, 0, this.bytesHandle(failure(err)));
          return;
        }
        this.resume(id, 1, h);
      },
      (err) => {
        if (!this.ops.delete(id) || this.dead) return;
        this.resume(id, 0, this.bytesHandle(failure(err)));
      },
    );
    return id;
  }
  resume(id, ok, handle) {
    try {
      this.call("tv_resume", id, ok, handle);
    } catch {
      // poisoned; events already failed
    }
  }

  responseMeta(res) {
    return {
      status: res.status,
      statusText: res.statusText,
      headers: headersToList(res.headers),
      // The body's reader is taken only when the module reads it, so an
      // untouched response can be handed on as it is.
      response: this.put(res),
    };
  }

  requestFrom(meta, bodyHandle) {
    const init = { method: meta.method ?? "GET", headers: meta.headers ?? [] };
    if (bodyHandle) init.body = this.take(bodyHandle);
    if (meta.redirect) init.redirect = meta.redirect;
    return { url: meta.url, init };
  }

  binding(name) {
    const b = this.env?.[name];
    if (!b) throw new Error(`binding ${name} is not configured`);
    return b;
  }

  object(obj) {
    const o = this.objects.get(obj);
    if (!o) throw new Error("unknown durable object");
    return o;
  }

  socket(handle) {
    const ws = this.handles.get(handle);
    if (!ws) throw new Error("unknown websocket");
    return ws;
  }
  socketHandle(ws) {
    let h = this.sockets.get(ws);
    if (!h) {
      h = this.put(ws);
      this.sockets.set(ws, h);
    }
    return h;
  }

  // The module's imports, one group per platform facility. Groups whose
  // calls can fail report it the one way the module expects: -1, with the
  // message left for last_error.
  makeImports() {
    return {
      ...handleImports(this),
      ...operationImports(this),
      ...eventImports(this),
      ...streamImports(this),
      ...reportingFailure(this, {
        ...fetchImports(this),
        ...storageImports(this),
        ...socketImports(this),
        ...objectImports(this),
        ...r2Imports(this),
        ...aiImports(this),
      }),
      sql_transaction: (obj, txId) => transaction(this, obj, txId),
    };
  }

  // ---- events ----
  startEvent(kind, obj, meta, bodyHandle) {
    return new Promise((resolve, reject) => {
      const id = this.nextEvent();
      this.events.set(id, new HostEvent(kind, null, resolve, reject));
      const metaHandle = this.jsonHandle(meta);
      this.enter(id, "tv_event", id, kind, obj, metaHandle, bodyHandle);
    });
  }

  // A request enters as one line of text in the module's buffer: method, URL,
  // then each header's name and value, all ended by "\n" (the platform's
  // headers and URLs never hold a line break). The body is handed over only
  // when the module asks for it, so that an untouched request (a WebSocket
  // upgrade) can be forwarded as it is.
  startFetch(obj, request, ctx) {
    const id = this.nextEvent();
    const ev = new HostEvent(EVENT_FETCH, request, null, null);
    ev.ctx = ctx;
    this.events.set(id, ev);
    // The client's signal is watched only once the module waits on
    // something for this event (event_watch_abort): watching a request's
    // connection has a cost that requests answered at once need not pay.
    let head = request.method + "\n" + request.url + "\n";
    request.headers.forEach((value, name) => {
      head += name + "\n" + value + "\n";
    });
    this.enter(id, "tv_fetch", id, obj, head);
    // Most requests are answered before the export returns.
    if (ev.responded) return ev.out;
    return new Promise((resolve) => {
      ev.resolve = resolve;
    });
  }

  // Runs an event's export; a fetch head goes through the module's buffer.
  enter(id, name, a, b, c, d, e) {
    try {
      if (this.dead) throw new Error("runner module instance is gone");
      if (name === "tv_fetch") this.exports.tv_fetch(a, b, this.writeScratch(c));
      else this.exports[name](a, b, c, d, e);
    } catch (err) {
      this.poison(err);
      // Failed here if the poisoning did not reach it (the instance was gone).
      const ev = this.events.get(id);
      if (ev) {
        this.events.delete(id);
        ev.fail(err);
      }
    }
  }

  // Copies `text` as UTF-8 into the module's buffer; answers its length.
  writeScratch(text) {
    const max = text.length * 3;
    if (max > this.scratchCap) {
      this.scratchPtr = this.exports.tv_scratch(max);
      this.scratchCap = max;
      this.scratchView = null;
    }
    let view = this.scratchView;
    if (view === null || view.byteLength === 0)
      view = this.scratchView = new Uint8Array(this.memory.buffer, this.scratchPtr, this.scratchCap);
    return encoder.encodeInto(text, view).written;
  }
  nextEvent() {
    host.eventCounter = (host.eventCounter + 1) | 0 || 1;
    return host.eventCounter;
  }
}

// ---- imports ----
// Each group takes the instance it serves. Functions that start waiting
// work answer an operation id (inst.startOp); the others answer at once.

// The little of WASI that the C and C++ runtime libraries use.
function wasiImports(inst) {

  return {
    fd_write(fd, iovs, count, nwritten) {
      const view = new DataView(inst.memory.buffer);
      let total = 0;
      let s = "";
      for (let i = 0; i < count; i++) {
        const p = view.getUint32(iovs + 8 * i, true);
        const l = view.getUint32(iovs + 8 * i + 4, true);
        s += inst.text(p, l);
        total += l;
      }
      if (s.trim()) (fd === 2 ? console.error : console.log)(s.replace(/\n$/, ""));
      view.setUint32(nwritten, total, true);
      return 0;
    },
    fd_close: () => 0,
    fd_seek: () => 70, // ESPIPE
    fd_fdstat_get: () => 8, // EBADF
    fd_prestat_get: () => 8,
    fd_prestat_dir_name: () => 8,
    fd_read: () => 8,
    environ_sizes_get(countPtr, sizePtr) {
      const view = new DataView(inst.memory.buffer);
      view.setUint32(countPtr, 0, true);
      view.setUint32(sizePtr, 0, true);
      return 0;
    },
    environ_get: () => 0,
    args_sizes_get(countPtr, sizePtr) {
      const view = new DataView(inst.memory.buffer);
      view.setUint32(countPtr, 0, true);
      view.setUint32(sizePtr, 0, true);
      return 0;
    },
    args_get: () => 0,
    clock_time_get(id, precision, out) {
      const view = new DataView(inst.memory.buffer);
      const ns = id === 0 ? BigInt(Date.now()) * 1000000n : BigInt(Math.round(performance.now() * 1e6));
      view.setBigUint64(out, ns, true);
      return 0;
    },
    random_get(ptr, len) {
      for (let off = 0; off < len; off += 65536)
        crypto.getRandomValues(inst.bytes(ptr + off, Math.min(65536, len - off)));
      return 0;
    },
    proc_exit(code) {
      throw new WebAssembly.RuntimeError(`runner module exited with code ${code}`);
    },
    sched_yield: () => 0,
    poll_oneoff: () => 52, // ENOSYS
  };
}

// Wraps each function so that an exception becomes -1 with its message kept
// for last_error.
function reportingFailure(inst, fns) {
  const out = {};
  for (const [name, fn] of Object.entries(fns)) {
    out[name] = (...args) => {
      try {
        return fn(...args);
      } catch (err) {
        return inst.fail(err);
      }
    };
  }
  return out;
}

// Byte handles, diagnostics and logs.
function handleImports(inst) {
  return {
    handle_len: (h) => inst.handles.get(h)?.byteLength ?? -1,
    handle_read(h, ptr, len) {
      const v = inst.handles.get(h);
      inst.bytes(ptr, len).set(v.subarray(0, len));
    },
    handle_drop(h) {
      const v = inst.handles.get(h);
      if (v && typeof v === "object" && inst.sockets.get(v) === h) return; // sockets keep one handle
      inst.handles.delete(h);
    },
    bytes_new: (ptr, len) => inst.put(inst.bytes(ptr, len).slice()),
    last_error: () => inst.bytesHandle(inst.lastError),
    log(level, ptr, len) {
      const line = inst.text(ptr, len);
      (level >= 2 ? console.error : console.log)(line);
    },
  };
}

// Cancelling operations, and timers.
function operationImports(inst) {
  return {
    op_cancel(id) {
      const op = inst.ops.get(id);
      if (!op) return;
      inst.ops.delete(id);
      op.cancel?.();
    },
    timer_start(ms) {
      let timer;
      const p = new Promise((resolve) => {
        timer = setTimeout(resolve, ms);
      });
      return inst.startOp(p, null, () => clearTimeout(timer));
    },
  };
}

// Answering and ending the events the module runs.
function eventImports(inst) {
  return {
    event_respond(eventId, metaPtr, metaLen, bodyHandle) {
      const ev = inst.events.get(eventId);
      if (!ev) return -1;
      const meta = inst.json(metaPtr, metaLen);
      const body = bodyHandle ? inst.take(bodyHandle) : null;
      ev.respond({ status: meta.status, headers: meta.headers ?? [], body });
      return 0;
    },
    // A whole answer: status, "name\nvalue\n" headers and the body, all read
    // straight from the module's memory. It also ends the event: the module
    // does not finish it separately.
    event_respond_bytes(eventId, status, headPtr, headLen, bodyPtr, bodyLen) {
      const ev = inst.events.get(eventId);
      if (!ev) return -1;
      inst.events.delete(eventId);
      const heap = inst.heap();
      const headers = headersInit(headLen ? decoder.decode(heap.subarray(headPtr, headPtr + headLen)) : "");
      ev.respond({ status, headers, body: bodyLen ? heap.slice(bodyPtr, bodyPtr + bodyLen) : null });
      return 0;
    },
    event_respond_stream(eventId, metaPtr, metaLen) {
      const ev = inst.events.get(eventId);
      if (!ev) return -1;
      const meta = inst.json(metaPtr, metaLen);
      const { readable, writable } = new IdentityTransformStream();
      ev.respond(new Response(readable, { status: meta.status, headers: meta.headers ?? [] }));
      return inst.put(writable.getWriter());
    },
    // Hands a platform response on with the module's status and headers
    // (the module may have added some); the body streams through untouched.
    event_respond_handle(eventId, responseHandle, metaPtr, metaLen) {
      const ev = inst.events.get(eventId);
      if (!ev) return -1;
      const res = inst.take(responseHandle);
      const meta = inst.json(metaPtr, metaLen);
      ev.respond({
        status: res.webSocket ? 101 : meta.status,
        statusText: res.statusText,
        headers: meta.headers ?? [],
        body: res.webSocket ? null : res.body,
        webSocket: res.webSocket ?? undefined,
      });
      return 0;
    },
    event_watch_abort(eventId) {
      const ev = inst.events.get(eventId);
      // Read only now: merely reading a request's signal sets up the watch.
      const signal = ev?.request?.signal;
      if (!signal || ev.watching) return;
      ev.watching = true;
      const onAbort = () => {
        if (!inst.dead && inst.events.has(eventId)) {
          try {
            inst.call("tv_event_abort", eventId);
          } catch {}
        }
      };
      if (signal.aborted) queueMicrotask(onAbort);
      else signal.addEventListener("abort", onAbort, { once: true });
    },
    // Work of the module that must run to its end even after the event's
    // answer or its client has gone: the platform waits for it
    // (ctx.waitUntil) until the module calls wait_until_end.
    wait_until(eventId) {
      const ctx = inst.events.get(eventId)?.ctx;
      if (!ctx?.waitUntil) return 0;
      const id = inst.nextKeepAlive++;
      ctx.waitUntil(new Promise((resolve) => inst.keepAlive.set(id, resolve)));
      return id;
    },
    wait_until_end(id) {
      inst.keepAlive.get(id)?.();
      inst.keepAlive.delete(id);
    },
    event_finish(eventId, ok, ptr, len) {
      const ev = inst.events.get(eventId);
      if (!ev) return;
      inst.events.delete(eventId);
      ev.finish(ok, len ? inst.text(ptr, len) : "");
    },
    request_body(eventId) {
      const ev = inst.events.get(eventId);
      const req = ev?.request;
      if (!req || !req.body || req.bodyUsed) return 0;
      req.tvReader = readerOf(req.body);
      req.tvReader.tvUpload = true;
      return inst.put(req.tvReader);
    },
  };
}

const NOT_READY = Symbol("not ready");
const READ_BATCH_BYTES = 65536;
const GATHER_BYTES = 16384;

// A reader of `stream`. The platform's own bodies (fetched responses,
// requests, R2 objects, a model's stream) are byte streams: they are read
// ahead of the module (see readAhead). Other streams get the default reader.
function readerOf(stream) {
  let reader;
  try {
    reader = stream.getReader({ mode: "byob" });
  } catch {
    return stream.getReader();
  }
  reader.tvAhead = {
    bytes: new Uint8Array(READ_BATCH_BYTES), // read, not yet taken
    filled: 0,
    spare: new ArrayBuffer(READ_BATCH_BYTES), // what the next read fills
    reading: false,
    done: false,
    error: null,
    wake: null,
  };
  return reader;
}

// Reads a byte stream ahead of the module, up to READ_BATCH_BYTES not yet
// taken. Each read takes whatever the source has and never waits for more
// than one byte: a read that asks for at least N bytes cannot be cut short,
// so after a burst a source gone slow (a model writing a few words a second)
// would have what it sent held back until N more bytes came. The platform
// answers such a read with at most one of the source's chunks, so a fast
// source costs a read per chunk; the chunks that come while the module works
// on the last batch are joined into the next one.
async function readAhead(reader) {
  const ahead = reader.tvAhead;
  ahead.reading = true;
  try {
    while (!ahead.done && ahead.filled < READ_BATCH_BYTES) {
      const room = READ_BATCH_BYTES - ahead.filled;
      const { value, done } = await reader.read(new Uint8Array(ahead.spare, 0, room));
      if (value) {
        ahead.bytes.set(value, ahead.filled);
        ahead.filled += value.byteLength;
        ahead.spare = value.buffer;
      }
      if (done) ahead.done = true;
      ahead.wake?.();
    }
  } catch (err) {
    ahead.error = err;
    ahead.done = true;
  }
  ahead.reading = false;
  ahead.wake?.();
}

// The next bytes of a byte stream: everything read ahead so far, or, when
// nothing is, the next piece that arrives. Null at the end. Little read
// while a read is under way gets one turn of the event loop (a timer of 0,
// never a wait for bytes) to join what is already arriving: a fast source's
// small chunks then cross into the module by the dozen, not one by one.
async function readGathered(reader) {
  const ahead = reader.tvAhead;
  if (!ahead.reading && !ahead.done) readAhead(reader);
  while (!ahead.filled && !ahead.done) await new Promise((resolve) => (ahead.wake = resolve));
  ahead.wake = null;
  if (ahead.filled && ahead.filled < GATHER_BYTES && ahead.reading) await new Promise((resolve) => setTimeout(resolve, 0));
  if (ahead.filled) {
    const out = ahead.bytes.slice(0, ahead.filled);
    ahead.filled = 0;
    if (!ahead.reading && !ahead.done) readAhead(reader);
    return out;
  }
  if (ahead.error) throw ahead.error;
  return null;
}

// The next chunk of a stream. From a byte stream, what readGathered
// answers; otherwise the next chunk joined with the chunks that follow it at
// once, up to READ_BATCH_BYTES, so a source that trickles in small pieces
// costs one crossing into the module per batch, not per piece (a read that
// is not ready is kept for the next call). Null at the end.
async function readReady(reader) {
  if (reader.tvAhead) return readGathered(reader);
  const first = reader.tvPending ?? reader.read();
  reader.tvPending = null;
  const head = await first;
  if (head.done) return null;
  const parts = [toBytes(head.value)];
  let size = parts[0].byteLength;
  while (size < READ_BATCH_BYTES) {
    const next = reader.read();
    let timer;
    const got = await Promise.race([next, new Promise((resolve) => (timer = setTimeout(resolve, 0, NOT_READY)))]);
    clearTimeout(timer);
    if (got === NOT_READY || got.done) {
      reader.tvPending = next;
      break;
    }
    const bytes = toBytes(got.value);
    parts.push(bytes);
    size += bytes.byteLength;
  }
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(size);
  let offset = 0;
  for (const p of parts) {
    out.set(p, offset);
    offset += p.byteLength;
  }
  return out;
}

// Readable bodies (requests, responses, R2 objects, model streams) and the
// writable end of a streamed answer.
function streamImports(inst) {
  return {
    stream_read(readerHandle) {
      const reader = inst.handles.get(readerHandle);
      return inst.startOp(
        readReady(reader),
        (bytes) => (bytes ? inst.put(bytes) : 0),
        () => reader.cancel().catch(() => {}),
      );
    },
    stream_cancel(readerHandle) {
      const reader = inst.take(readerHandle);
      // A request's body is left for its event's answer to read to the end.
      if (reader?.tvUpload) reader.tvLeft = true;
      else reader?.cancel().catch(() => {});
    },
    stream_write(writerHandle, bytesHandle) {
      const writer = inst.handles.get(writerHandle);
      const chunk = inst.take(bytesHandle);
      return inst.startOp(writer.write(chunk), null, null);
    },
    stream_close(writerHandle, abort) {
      const writer = inst.take(writerHandle);
      if (!writer) return;
      (abort ? writer.abort(new Error("stream aborted")) : writer.close()).catch(() => {});
    },
    response_body(responseHandle) {
      const res = inst.handles.get(responseHandle);
      if (!res?.body || res.bodyUsed || res.body.locked) return 0;
      return inst.put(readerOf(res.body));
    },
    response_drop(responseHandle) {
      inst.handles.delete(responseHandle);
    },
  };
}

// An operation's result that is a platform response: its head as JSON.
const responseResult = (inst) => (res) => inst.jsonHandle(inst.responseMeta(res));

// Outbound fetch (also static assets when meta names a fetcher binding).
function fetchImports(inst) {
  return {
    fetch_start(metaPtr, metaLen, bodyHandle) {
      const meta = inst.json(metaPtr, metaLen);
      const { url, init } = inst.requestFrom(meta, bodyHandle);
      const controller = new AbortController();
      init.signal = controller.signal;
      const target = meta.binding ? inst.binding(meta.binding) : null;
      const p = target ? target.fetch(new Request(url, init)) : fetch(url, init);
      return inst.startOp(p, responseResult(inst), () => controller.abort());
    },
  };
}

// A Durable Object's storage: SQL and key-value (synchronous), alarms.
function storageImports(inst) {
  const storage = (obj) => inst.object(obj).ctx.storage;
  return {
    sql_exec(obj, qPtr, qLen, pPtr, pLen) {
      const { sql } = storage(obj);
      const query = inst.text(qPtr, qLen);
      const params = pLen ? inst.json(pPtr, pLen).map(sqlParam) : [];
      const cursor = sql.exec(query, ...params);
      const rows = [];
      for (const row of cursor) {
        const out = {};
        for (const [k, v] of Object.entries(row)) out[k] = sqlValue(v);
        rows.push(out);
      }
      return inst.jsonHandle({ rows, rowsWritten: cursor.rowsWritten, rowsRead: cursor.rowsRead });
    },
    kv_get(obj, kPtr, kLen) {
      const v = storage(obj).kv.get(inst.text(kPtr, kLen));
      return v === undefined ? 0 : inst.jsonHandle(v);
    },
    kv_put(obj, kPtr, kLen, vPtr, vLen) {
      storage(obj).kv.put(inst.text(kPtr, kLen), inst.json(vPtr, vLen));
      return 0;
    },
    kv_delete: (obj, kPtr, kLen) => (storage(obj).kv.delete(inst.text(kPtr, kLen)) ? 1 : 0),
    kv_list(obj, optPtr, optLen) {
      const out = [];
      for (const [k, v] of storage(obj).kv.list(inst.json(optPtr, optLen) ?? {})) out.push([k, v]);
      return inst.jsonHandle(out);
    },
    storage_delete_all: (obj) => inst.startOp(storage(obj).deleteAll(), null, null),
    alarm_set: (obj, ms) => inst.startOp(storage(obj).setAlarm(ms), null, null),
    alarm_get: (obj) => inst.startOp(storage(obj).getAlarm(), (v) => inst.jsonHandle(v ?? null), null),
    alarm_delete: (obj) => inst.startOp(storage(obj).deleteAlarm(), null, null),
  };
}

// Runs the module's transaction body synchronously inside the platform's
// transaction; a failure of the body rolls it back. Answers 0, or 1 with the
// message left for last_error; a trap inside the body is rethrown.
function transaction(inst, obj, txId) {
  try {
    inst.object(obj).ctx.storage.transactionSync(() => {
      if (inst.call("tv_transaction_body", txId) !== 0) throw new Error("transaction rolled back");
    });
    return 0;
  } catch (err) {
    if (inst.dead) throw err;
    inst.lastError = errorText(err);
    return 1;
  }
}

// Hibernatable WebSockets of a Durable Object.
function socketImports(inst) {
  const ctx = (obj) => inst.object(obj).ctx;
  return {
    event_respond_websocket(eventId, obj, metaPtr, metaLen) {
      const ev = inst.events.get(eventId);
      if (!ev) return -1;
      const meta = inst.json(metaPtr, metaLen);
      const [client, server] = Object.values(new WebSocketPair());
      ctx(obj).acceptWebSocket(server, meta.tags ?? []);
      ev.respond(new Response(null, { status: 101, webSocket: client, headers: meta.headers ?? [] }));
      return inst.socketHandle(server);
    },
    ws_list(obj, tPtr, tLen) {
      const tag = tLen ? inst.text(tPtr, tLen) : undefined;
      const list = ctx(obj).getWebSockets(tag).map((ws) => inst.socketHandle(ws));
      return inst.jsonHandle(list);
    },
    ws_tags: (obj, sock) => inst.jsonHandle(ctx(obj).getTags(inst.socket(sock))),
    ws_send(sock, ptr, len, binary) {
      const ws = inst.socket(sock);
      ws.send(binary ? inst.bytes(ptr, len).slice() : inst.text(ptr, len));
      return 0;
    },
    ws_close(sock, code, rPtr, rLen) {
      inst.socket(sock).close(code, inst.text(rPtr, rLen));
      return 0;
    },
    ws_attachment_get(sock) {
      const v = inst.socket(sock).deserializeAttachment();
      return v === undefined || v === null ? 0 : inst.jsonHandle(v);
    },
    ws_attachment_set(sock, ptr, len) {
      inst.socket(sock).serializeAttachment(inst.json(ptr, len));
      return 0;
    },
    ws_set_auto_response(obj, qPtr, qLen, aPtr, aLen) {
      ctx(obj).setWebSocketAutoResponse(new WebSocketRequestResponsePair(inst.text(qPtr, qLen), inst.text(aPtr, aLen)));
      return 0;
    },
  };
}

// Other Durable Objects by binding and name: remote calls and fetches.
function objectImports(inst) {
  const stub = (bPtr, bLen, nPtr, nLen) => {
    const ns = inst.binding(inst.text(bPtr, bLen));
    return ns.get(ns.idFromName(inst.text(nPtr, nLen)));
  };
  return {
    do_call(bPtr, bLen, nPtr, nLen, mPtr, mLen, argsHandle) {
      const target = stub(bPtr, bLen, nPtr, nLen);
      const method = inst.text(mPtr, mLen);
      const args = decoder.decode(inst.take(argsHandle));
      return inst.startOp(target.tvCall(method, args), (text) => inst.bytesHandle(text), null);
    },
    do_fetch(bPtr, bLen, nPtr, nLen, metaPtr, metaLen, bodyHandle) {
      const target = stub(bPtr, bLen, nPtr, nLen);
      const meta = inst.json(metaPtr, metaLen);
      const { url, init } = inst.requestFrom(meta, bodyHandle);
      if (meta.forwardEvent) {
        // Forwarding the incoming request keeps a WebSocket upgrade intact.
        const ev = inst.events.get(meta.forwardEvent);
        if (!ev?.request) throw new Error("request is no longer available");
        if (ev.request.bodyUsed || ev.request.body?.locked) throw new Error("request body was already read");
        return inst.startOp(target.fetch(ev.request), responseResult(inst), null);
      }
      return inst.startOp(target.fetch(new Request(url, init)), responseResult(inst), null);
    },
  };
}

// R2 buckets by binding name.
function r2Imports(inst) {
  const bucket = (bPtr, bLen) => inst.binding(inst.text(bPtr, bLen));
  return {
    r2_put(bPtr, bLen, kPtr, kLen, bodyHandle, optPtr, optLen) {
      const b = bucket(bPtr, bLen);
      const body = bodyHandle ? inst.take(bodyHandle) : new Uint8Array(0);
      const p = b.put(inst.text(kPtr, kLen), body, inst.json(optPtr, optLen) ?? undefined);
      return inst.startOp(p, (obj) => inst.jsonHandle(obj ? r2Meta(obj) : null), null);
    },
    r2_get(bPtr, bLen, kPtr, kLen) {
      return inst.startOp(
        bucket(bPtr, bLen).get(inst.text(kPtr, kLen)),
        (obj) => {
          if (!obj) return inst.bytesHandle("null");
          const meta = r2Meta(obj);
          meta.body = obj.body ? inst.put(readerOf(obj.body)) : 0;
          return inst.jsonHandle(meta);
        },
        null,
      );
    },
    r2_delete: (bPtr, bLen, kPtr, kLen) => inst.startOp(bucket(bPtr, bLen).delete(inst.json(kPtr, kLen)), null, null),
    r2_list(bPtr, bLen, optPtr, optLen) {
      return inst.startOp(
        bucket(bPtr, bLen).list(inst.json(optPtr, optLen) ?? undefined),
        (res) =>
          inst.jsonHandle({
            objects: res.objects.map(r2Meta),
            truncated: res.truncated,
            cursor: res.truncated ? res.cursor : undefined,
            delimitedPrefixes: res.delimitedPrefixes ?? [],
          }),
        null,
      );
    },
  };
}

// What a model run answered, for the module: a byte stream (the value
// itself, a response's body, or a record's `result`), a response, or any
// other value as JSON text of its own; with the binding's gateway log id of
// the call, read as the run settles.
function aiRunResult(inst, ai, out) {
  const logId = typeof ai.aiGatewayLogId === "string" ? ai.aiGatewayLogId : null;
  if (out instanceof ReadableStream) return inst.jsonHandle({ stream: inst.put(readerOf(out)), logId });
  if (out instanceof Response) return inst.jsonHandle({ response: inst.responseMeta(out), logId });
  if (out && typeof out === "object" && out.result instanceof ReadableStream)
    return inst.jsonHandle({ stream: inst.put(readerOf(out.result)), logId });
  return inst.jsonHandle({ value: inst.jsonHandle(out ?? null), logId });
}

// Browser Rendering's quick actions through the Worker's browser binding:
// `quickAction(action, options)` answers a Response whose JSON body is the
// one the REST endpoint of the same name answers ({success, result, errors}).
// The method needs a compatibility date of 2026-03-24 or later.
function browserQuickAction(browser, action, options) {
  return Promise.resolve(browser.quickAction(action, options)).then((out) =>
    out instanceof Response
      ? out
      : new Response(JSON.stringify(out ?? null), { headers: { "content-type": "application/json" } }),
  );
}

// Workers AI (also through AI Gateway), Browser Rendering, AI Search and the
// rate limiter.
function aiImports(inst) {
  const binding = (bPtr, bLen) => inst.binding(inst.text(bPtr, bLen));
  return {
    ai_run(bPtr, bLen, mPtr, mLen, iPtr, iLen, oPtr, oLen) {
      const ai = binding(bPtr, bLen);
      const controller = new AbortController();
      const options = inst.json(oPtr, oLen) ?? {};
      options.signal = controller.signal;
      const p = ai.run(inst.text(mPtr, mLen), inst.json(iPtr, iLen), options);
      return inst.startOp(p, (out) => aiRunResult(inst, ai, out), () => controller.abort(), bindingFailure);
    },
    ai_gateway_run(bPtr, bLen, gPtr, gLen, rPtr, rLen) {
      const gateway = binding(bPtr, bLen).gateway(inst.text(gPtr, gLen));
      const controller = new AbortController();
      const p = gateway.run(inst.json(rPtr, rLen), { signal: controller.signal });
      return inst.startOp(p, responseResult(inst), () => controller.abort(), bindingFailure);
    },
    ai_gateway_patch_log(bPtr, bLen, gPtr, gLen, lPtr, lLen, dPtr, dLen) {
      const gateway = binding(bPtr, bLen).gateway(inst.text(gPtr, gLen));
      return inst.startOp(gateway.patchLog(inst.text(lPtr, lLen), inst.json(dPtr, dLen)), null, null);
    },
    browser_quick_action(bPtr, bLen, aPtr, aLen, oPtr, oLen) {
      const p = browserQuickAction(binding(bPtr, bLen), inst.text(aPtr, aLen), inst.json(oPtr, oLen) ?? {});
      return inst.startOp(p, responseResult(inst), null);
    },
    ai_search(bPtr, bLen, rPtr, rLen) {
      const p = binding(bPtr, bLen).search(inst.json(rPtr, rLen));
      return inst.startOp(p, (out) => inst.jsonHandle(out ?? null), null);
    },
    rate_limit(bPtr, bLen, kPtr, kLen) {
      return inst.startOp(
        binding(bPtr, bLen).limit({ key: inst.text(kPtr, kLen) }),
        (r) => inst.jsonHandle({ success: !!r?.success }),
        null,
      );
    },
  };
}

function r2Meta(obj) {
  return {
    key: obj.key,
    size: obj.size,
    etag: obj.etag,
    httpEtag: obj.httpEtag,
    uploaded: obj.uploaded ? obj.uploaded.getTime() : null,
    httpMetadata: obj.httpMetadata ?? {},
    customMetadata: obj.customMetadata ?? {},
  };
}

const objectRegistry = new FinalizationRegistry(({ inst, handle }) => {
  if (inst.dead || !inst.objects.delete(handle)) return;
  try {
    inst.call("tv_object_drop", handle);
  } catch {
    // poisoned; nothing left to release
  }
});

// One module instance per isolate, replaced after a trap.
const host = {
  module: null,
  current: null,
  generation: 0,
  eventCounter: 0,
  instance(env) {
    if (!this.current || this.current.dead) {
      this.current = new Instance(this.module, env);
      this.generation++;
      this.current.generation = this.generation;
    }
    return this.current;
  },
};

// Answers a request: at once when the module answered it before returning,
// else once it does. An upload the module left unread (a refusal before
// reading, a body cut off at its limit) is read to its end and thrown away
// first, up to UPLOAD_DRAIN_BYTES in all: the platform's HTTP server closes the
// connection of a request answered before its body ended, without saying so
// in the answer, so the client could lose the answer to the reset or send its
// next request on a connection that is going away.
function runFetch(inst, obj, request, ctx) {
  const out = inst.startFetch(obj, request, ctx);
  if (out instanceof Promise) return out.then((o) => answerAfterUpload(request, o));
  return answerAfterUpload(request, out);
}

const UPLOAD_DRAIN_BYTES = 8 * 1048576;

function answerAfterUpload(request, out) {
  const left = request.body ? unreadUpload(request) : null;
  if (!left) return toResponse(out);
  // An upload declared larger than what would be read is not worth reading:
  // the client gets its answer on a connection that closes.
  if (Number(request.headers.get("content-length")) > UPLOAD_DRAIN_BYTES) {
    left.cancel().catch(() => {});
    return toResponse(out);
  }
  return drain(left).then(() => toResponse(out));
}

// The reader of a request's body that nobody will read to its end, if any.
function unreadUpload(request) {
  const reader = request.tvReader;
  if (reader) return reader.tvLeft && !reader.tvAhead?.done ? reader : null;
  if (request.bodyUsed || request.body.locked) return null;
  return readerOf(request.body);
}

async function drain(reader) {
  let budget = UPLOAD_DRAIN_BYTES;
  try {
    for (let bytes; (bytes = await readReady(reader)); ) {
      budget -= bytes.byteLength;
      if (budget < 0) return reader.cancel().catch(() => {});
    }
  } catch {}
}

// Responses are built here, in the request's own context: the platform
// binds I/O objects to the request that created them, and the module may
// answer from inside another request's callback.
function toResponse(out) {
  if (out instanceof Response) return out;
  if (out === INTERNAL_ERROR) return jsonResponse(500, { error: "internal error" });
  const init = { status: out.status, headers: out.headers };
  if (out.statusText !== undefined) init.statusText = out.statusText;
  if (out.webSocket) init.webSocket = out.webSocket;
  return new Response(out.body, init);
}

// Builds the Worker's entry and its Durable Object classes around `module`.
export function createHost(module) {
  host.module = module;

  const worker = {
    fetch(request, env, ctx) {
      try {
        return runFetch(host.instance(env), 0, request, ctx);
      } catch (err) {
        return Promise.reject(err);
      }
    },
  };

  function durableObject(className) {
    const Cls = class extends DurableObject {
      constructor(ctx, env) {
        super(ctx, env);
        this.tvGeneration = 0;
        this.tvHandle = 0;
      }
      tvAttach() {
        const inst = host.instance(this.env);
        if (this.tvGeneration !== inst.generation) {
          this.tvHandle = inst.nextObject++;
          inst.objects.set(this.tvHandle, { ctx: this.ctx, env: this.env });
          // The module's half of the object goes when this one is collected.
          objectRegistry.register(this, { inst, handle: this.tvHandle }, this);
          const id = this.ctx.id;
          inst.call(
            "tv_object_new",
            this.tvHandle,
            inst.jsonHandle({ className, id: id.toString(), name: id.name ?? null }),
          );
          this.tvGeneration = inst.generation;
        }
        return inst;
      }
      async fetch(request) {
        const inst = this.tvAttach();
        return runFetch(inst, this.tvHandle, request);
      }
      async alarm(info) {
        const inst = this.tvAttach();
        await inst.startEvent(EVENT_ALARM, this.tvHandle, { retryCount: info?.retryCount ?? 0 }, 0);
      }
      // Remote method call from another object or the Worker: JSON in, JSON out.
      async tvCall(method, argsJson) {
        const inst = this.tvAttach();
        return inst.startEvent(EVENT_RPC, this.tvHandle, { method }, inst.bytesHandle(argsJson));
      }
      async webSocketMessage(ws, message) {
        const inst = this.tvAttach();
        const binary = typeof message !== "string";
        await inst.startEvent(
          EVENT_WS_MESSAGE,
          this.tvHandle,
          { socket: inst.socketHandle(ws), binary },
          inst.bytesHandle(message),
        );
      }
      async webSocketClose(ws, code, reason, wasClean) {
        const inst = this.tvAttach();
        const handle = inst.socketHandle(ws);
        try {
          await inst.startEvent(EVENT_WS_CLOSE, this.tvHandle, { socket: handle, code, reason, wasClean }, 0);
        } finally {
          inst.handles.delete(handle);
          inst.sockets.delete(ws);
        }
      }
      async webSocketError(ws, error) {
        const inst = this.tvAttach();
        await inst.startEvent(EVENT_WS_ERROR, this.tvHandle, { socket: inst.socketHandle(ws), error: errorText(error) }, 0);
      }
    };
    Object.defineProperty(Cls, "name", { value: className });
    return Cls;
  }

  return { worker, durableObject, host };
}
