// The guest side of a script plugin: web-like globals over the bare engine, the multiplexed
// stream-RPC link over descriptor 0 and /dev/out, and the plugin's start with its backend API.
// Evaluated by the host as "/boot/plugin-quickjs.esm.js" before the host's event loop starts.
if (!Symbol.dispose) Object.defineProperty(Symbol, 'dispose', { value: Symbol.for('Symbol.dispose') });
if (!Symbol.asyncDispose) {
  Object.defineProperty(Symbol, 'asyncDispose', { value: Symbol.for('Symbol.asyncDispose') });
}

const G = globalThis;
const hostPrint = G.print;
const ROOTS_KEY = '__kilnQuickJSRuntimeRoots';
function retain(v) {
  if (!G[ROOTS_KEY]) Object.defineProperty(G, ROOTS_KEY, { value: [] });
  G[ROOTS_KEY].push(v);
  return v;
}

// ---- polyfills ----------------------------------------------------------------------------

function installPolyfills() {
  for (const name of ['global', 'window', 'self']) {
    Object.defineProperty(G, name, { get: () => G, set: () => {}, configurable: true });
  }
  if (!Symbol.asyncIterator) Object.defineProperty(Symbol, 'asyncIterator', { value: Symbol('Symbol.asyncIterator') });

  let depth = 0;
  const counts = new Map();
  const format = (args) => {
    if (args.length === 1) {
      const a = args[0];
      if (typeof a === 'string') return a;
      try { return JSON.stringify(a, null, 2) ?? String(a); } catch { return String(a); }
    }
    return args.map((a) => {
      if (typeof a === 'string') return a;
      if (a instanceof Error) return a.message;
      try { return JSON.stringify(a) ?? String(a); } catch { return String(a); }
    }).join(' ');
  };
  const emit = (err, args) => {
    const text = format(args);
    for (const line of text.split('\n')) hostPrint('  '.repeat(depth) + (err ? 'ERROR: ' : '') + line);
  };
  const con = {
    log: (...a) => emit(false, a), info: (...a) => emit(false, a), debug: (...a) => emit(false, a),
    dir: (...a) => emit(false, a), dirxml: (...a) => emit(false, a), table: (...a) => emit(false, a),
    warn: (...a) => emit(true, a), error: (...a) => emit(true, a),
    trace: (...a) => emit(true, [...a, new Error().stack ?? '']),
    assert: (ok, ...a) => { if (!ok) emit(true, ['Assertion failed', ...a]); },
    count: (l = 'default') => { counts.set(l, (counts.get(l) ?? 0) + 1); emit(false, [`${l}: ${counts.get(l)}`]); },
    countReset: (l = 'default') => {
      if (!counts.has(l)) emit(true, [`Count for '${l}' does not exist`]);
      counts.delete(l);
    },
    group: (...a) => { if (a.length) emit(false, a); depth++; },
    groupCollapsed: (...a) => { if (a.length) emit(false, a); depth++; },
    groupEnd: () => { if (depth > 0) depth--; },
    time: () => {}, timeLog: () => {}, timeEnd: () => {},
    clear: () => hostPrint('\x1b[2J\x1b[H'),
  };
  G.console = con;

  let urandom = -1;
  G.crypto = {
    getRandomValues(arr) {
      if (arr == null) throw new TypeError('getRandomValues requires a typed array');
      const n = arr.byteLength;
      if (n > 65536) throw new RangeError(`getRandomValues length ${n} exceeds 65536 bytes`);
      if (urandom < 0) {
        const fd = os.open('/dev/urandom', os.O_RDONLY);
        if (fd < 0) throw new Error(`open /dev/urandom: error code ${fd}`);
        urandom = fd;
      }
      let off = 0;
      while (off < n) {
        const r = os.read(urandom, arr.buffer, arr.byteOffset + off, n - off);
        if (r <= 0) throw new Error(`read /dev/urandom: error code ${r}`);
        off += r;
      }
      return arr;
    },
  };

  class Event {
    constructor(type, init = {}) { this.type = type; this.detail = init.detail; this.defaultPrevented = false; }
    preventDefault() { this.defaultPrevented = true; }
  }
  class CustomEvent extends Event {}
  class EventTarget {
    #listeners = new Map();
    addEventListener(type, fn, opts) {
      if (!fn) return;
      const once = typeof opts === 'object' && !!opts?.once;
      const list = this.#listeners.get(type) ?? [];
      if (list.some((l) => l.fn === fn)) return;
      list.push({ fn, once });
      this.#listeners.set(type, list);
    }
    removeEventListener(type, fn) {
      const list = this.#listeners.get(type);
      if (list) this.#listeners.set(type, list.filter((l) => l.fn !== fn));
    }
    dispatchEvent(ev) {
      for (const l of [...(this.#listeners.get(ev.type) ?? [])]) {
        if (l.once) this.removeEventListener(ev.type, l.fn);
        try {
          typeof l.fn === 'function' ? l.fn.call(this, ev) : l.fn.handleEvent(ev);
        } catch (e) {
          console.error('Error in event listener:', e);
        }
      }
      return !ev.defaultPrevented;
    }
  }
  class AbortSignal extends EventTarget {
    aborted = false;
    reason = undefined;
    onabort = null;
    throwIfAborted() { if (this.aborted) throw this.reason; }
    static abort(reason) { const c = new AbortController(); c.abort(reason); return c.signal; }
    static timeout(ms) {
      const c = new AbortController();
      setTimeout(() => { const e = new Error('TimeoutError'); e.name = 'TimeoutError'; c.abort(e); }, ms);
      return c.signal;
    }
    static any(signals) {
      const c = new AbortController();
      for (const s of signals) {
        if (s.aborted) { c.abort(s.reason); break; }
        s.addEventListener('abort', () => c.abort(s.reason), { once: true });
      }
      return c.signal;
    }
  }
  class AbortController {
    signal = new AbortSignal();
    abort(reason) {
      const s = this.signal;
      if (s.aborted) return;
      s.aborted = true;
      s.reason = reason ?? Object.assign(new Error('This operation was aborted'), { name: 'AbortError' });
      const ev = new Event('abort');
      if (typeof s.onabort === 'function') s.onabort(ev);
      s.dispatchEvent(ev);
    }
  }
  Object.assign(G, { Event, CustomEvent, EventTarget, AbortSignal, AbortController });

  class TextEncoder {
    get encoding() { return 'utf-8'; }
    encode(s = '') {
      const out = [];
      for (const ch of String(s)) {
        let c = ch.codePointAt(0);
        if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
        if (c < 0x80) out.push(c);
        else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
        else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
        else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
      return new Uint8Array(out);
    }
  }
  class TextDecoder {
    get encoding() { return 'utf-8'; }
    decode(buf) {
      if (!buf) return '';
      const b = buf instanceof Uint8Array ? buf : new Uint8Array(buf.buffer ?? buf, buf.byteOffset ?? 0, buf.byteLength);
      let s = '';
      for (let i = 0; i < b.length;) {
        const c = b[i];
        let cp = 0xfffd, n = 1;
        if (c < 0x80) cp = c;
        else if (c >= 0xc2 && c < 0xe0 && i + 1 < b.length) { cp = ((c & 31) << 6) | (b[i + 1] & 63); n = 2; }
        else if (c >= 0xe0 && c < 0xf0 && i + 2 < b.length) { cp = ((c & 15) << 12) | ((b[i + 1] & 63) << 6) | (b[i + 2] & 63); n = 3; }
        else if (c >= 0xf0 && c < 0xf5 && i + 3 < b.length) {
          cp = ((c & 7) << 18) | ((b[i + 1] & 63) << 12) | ((b[i + 2] & 63) << 6) | (b[i + 3] & 63); n = 4;
        }
        s += String.fromCodePoint(cp);
        i += n;
      }
      return s;
    }
  }
  Object.assign(G, { TextEncoder, TextDecoder });

  // Pending callbacks stay referenced from here until they ran or were cleared.
  const timers = new Map();
  let nextTimer = 1;
  G.queueMicrotask = (fn) => { Promise.resolve().then(fn); };
  G.setTimeout = (fn, ms = 0, ...args) => {
    const id = nextTimer++;
    const h = os.setTimeout(() => { timers.delete(id); fn(...args); }, ms);
    timers.set(id, { h, fn });
    return id;
  };
  G.clearTimeout = (id) => {
    const t = timers.get(id);
    if (t) { os.clearTimeout(t.h); timers.delete(id); }
  };
  G.setInterval = (fn, ms = 0, ...args) => {
    const id = nextTimer++;
    const tick = () => { timers.set(id, { h: os.setTimeout(tick, ms), fn }); fn(...args); };
    timers.set(id, { h: os.setTimeout(tick, ms), fn });
    return id;
  };
  G.clearInterval = G.clearTimeout;

  const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const badChar = () => Object.assign(new Error('Invalid character'), { name: 'InvalidCharacterError' });
  G.btoa = (s) => {
    s = String(s);
    let out = '';
    for (let i = 0; i < s.length; i += 3) {
      const c = [0, 1, 2].map((k) => (i + k < s.length ? s.charCodeAt(i + k) : -1));
      if (c.some((x) => x > 255)) throw badChar();
      const n = (c[0] << 16) | (Math.max(c[1], 0) << 8) | Math.max(c[2], 0);
      out += B64[n >> 18] + B64[(n >> 12) & 63] + (c[1] < 0 ? '=' : B64[(n >> 6) & 63]) + (c[2] < 0 ? '=' : B64[n & 63]);
    }
    return out;
  };
  G.atob = (s) => {
    s = String(s).replace(/[\t\n\f\r ]/g, '');
    if (s.length % 4 === 0) s = s.replace(/==?$/, '');
    if (s.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(s)) throw badChar();
    let out = '', bits = 0, acc = 0;
    for (const ch of s) {
      acc = (acc << 6) | B64.indexOf(ch);
      bits += 6;
      if (bits >= 8) { bits -= 8; out += String.fromCharCode((acc >> bits) & 255); }
    }
    return out;
  };
}

function printError(msg, err) {
  console.error(msg);
  console.error(err && err.message !== undefined ? err.message : String(err));
  if (err && err.stack) console.error(err.stack);
}
function fatal(msg, err) {
  printError(msg, err);
  std.exit(1);
}

// ---- records: the few wire encodings the link needs ----------------------------------------

const pb = {
  // Fields in the order given: [number, kind, value]; kind 'v' varint, 'b' bytes, 's' string,
  // 'm' message (bytes, written even when empty). Zero and empty scalars are skipped.
  encode(fields) {
    const out = [];
    const varint = (n) => {
      while (n >= 128) { out.push((n % 128) | 128); n = Math.floor(n / 128); }
      out.push(n);
    };
    for (const [num, kind, value] of fields) {
      if (value === undefined || value === null) continue;
      if (kind === 'v') {
        const n = typeof value === 'boolean' ? (value ? 1 : 0) : value;
        if (n === 0) continue;
        varint(num * 8);
        varint(n);
        continue;
      }
      const bytes = kind === 's' ? new TextEncoder().encode(value) : value;
      if (kind !== 'm' && bytes.length === 0) continue;
      varint(num * 8 + 2);
      varint(bytes.length);
      for (const b of bytes) out.push(b);
    }
    return new Uint8Array(out);
  },
  // Field number -> last value (numbers, or Uint8Array for length-delimited fields).
  decode(buf) {
    const f = new Map();
    let i = 0;
    const varint = () => {
      let n = 0, mul = 1;
      for (;;) {
        if (i >= buf.length) throw new Error('truncated record');
        const b = buf[i++];
        n += (b & 127) * mul;
        if (b < 128) return n;
        mul *= 128;
        if (mul > 2 ** 63) throw new Error('bad varint');
      }
    };
    while (i < buf.length) {
      const key = varint();
      const wt = key % 8, num = Math.floor(key / 8);
      if (wt === 0) f.set(num, varint());
      else if (wt === 2) {
        const len = varint();
        if (len > buf.length - i) throw new Error('truncated record');
        f.set(num, buf.subarray(i, i + len));
        i += len;
      } else if (wt === 1) i += 8;
      else if (wt === 5) i += 4;
      else throw new Error('bad wire type');
    }
    return f;
  },
  str(v) { return v ? new TextDecoder().decode(v) : ''; },
};

const Packet = {
  start: (service, method, data) => pb.encode([[1, 'm', pb.encode([
    [1, 's', service], [2, 's', method], [3, 'b', data ?? new Uint8Array()],
    [4, 'v', !!data && data.length === 0]])]]),
  data: ({ data, complete, error } = {}) => pb.encode([[2, 'm', pb.encode([
    [1, 'b', data ?? new Uint8Array()], [2, 'v', !!data && data.length === 0],
    [3, 'v', !!complete], [4, 's', error ?? '']])]]),
  cancel: () => pb.encode([[3, 'v', 1]]),
  parse(buf) {
    const f = pb.decode(buf);
    if (f.has(1)) {
      const s = pb.decode(f.get(1));
      return { start: { service: pb.str(s.get(1)), method: pb.str(s.get(2)), data: s.get(3), zero: !!s.get(4) } };
    }
    if (f.has(2)) {
      const d = pb.decode(f.get(2));
      return { data: { data: d.get(2) ? new Uint8Array() : d.get(1), complete: !!d.get(3), error: pb.str(d.get(4)) } };
    }
    if (f.get(3)) return { cancel: true };
    return {};
  },
};

// ---- yamux, inbound role: the host opens odd streams, this side even ones -----------------

const FRAME_HEADER = 12, MAX_FRAME = 32768, INITIAL_WINDOW = 256 * 1024;
const T_DATA = 0, T_WINDOW = 1, T_PING = 2, T_GOAWAY = 3;
const F_SYN = 1, F_ACK = 2, F_FIN = 4, F_RST = 8;

class Waiter {
  #wake = null;
  wait() { return new Promise((r) => { this.#wake = r; }); }
  notify() { const w = this.#wake; this.#wake = null; if (w) w(); }
}

class YamuxStream {
  constructor(session, id) {
    this.session = session;
    this.id = id;
    this.sendWindow = INITIAL_WINDOW;
    this.recv = [];
    this.recvBytes = 0;
    this.remoteClosed = false;
    this.localClosed = false;
    this.reset = false;
    this.readable = new Waiter();
    this.writable = new Waiter();
  }
  deliver(bytes) {
    if (this.recvBytes + bytes.length > INITIAL_WINDOW) throw new Error('yamux: receive window exceeded');
    this.recv.push(bytes);
    this.recvBytes += bytes.length;
    this.readable.notify();
  }
  async read() {
    while (!this.recv.length && !this.remoteClosed && !this.reset) await this.readable.wait();
    if (this.reset) throw new Error('stream reset');
    if (!this.recv.length) return null;
    const b = this.recv.shift();
    this.recvBytes -= b.length;
    this.session.send(T_WINDOW, 0, this.id, b.length);
    return b;
  }
  async write(bytes) {
    let off = 0;
    while (off < bytes.length) {
      if (this.reset) throw new Error('stream reset');
      if (this.localClosed) throw new Error('stream closed');
      if (this.sendWindow === 0) { await this.writable.wait(); continue; }
      const n = Math.min(bytes.length - off, this.sendWindow, MAX_FRAME - FRAME_HEADER);
      this.session.send(T_DATA, 0, this.id, n, bytes.subarray(off, off + n));
      this.sendWindow -= n;
      off += n;
    }
  }
  closeWrite() {
    if (this.localClosed || this.reset) return;
    this.localClosed = true;
    this.session.send(T_DATA, F_FIN, this.id, 0);
    this.session.maybeForget(this);
  }
}

class YamuxSession {
  constructor(writeOut, onStream) {
    this.writeOut = writeOut;
    this.onStream = onStream;
    this.streams = new Map();
    this.nextId = 2;
    this.pending = new Uint8Array(0);
  }
  send(type, flags, id, length, payload) {
    const f = new Uint8Array(FRAME_HEADER + (payload ? payload.length : 0));
    const v = new DataView(f.buffer);
    f[0] = 0; f[1] = type;
    v.setUint16(2, flags); v.setUint32(4, id); v.setUint32(8, length);
    if (payload) f.set(payload, FRAME_HEADER);
    this.writeOut(f);
  }
  open() {
    const s = new YamuxStream(this, this.nextId);
    this.nextId += 2;
    this.streams.set(s.id, s);
    this.send(T_WINDOW, F_SYN, s.id, 0);
    return s;
  }
  maybeForget(s) {
    if ((s.localClosed && s.remoteClosed) || s.reset) this.streams.delete(s.id);
  }
  push(chunk) {
    const buf = new Uint8Array(this.pending.length + chunk.length);
    buf.set(this.pending);
    buf.set(chunk, this.pending.length);
    let off = 0;
    while (buf.length - off >= FRAME_HEADER) {
      const v = new DataView(buf.buffer, buf.byteOffset + off, FRAME_HEADER);
      const type = buf[off + 1], flags = v.getUint16(2), id = v.getUint32(4), length = v.getUint32(8);
      if (buf[off] !== 0 || type > T_GOAWAY) throw new Error('yamux: invalid frame');
      let payload = null;
      if (type === T_DATA) {
        if (length > MAX_FRAME) throw new Error('yamux: frame too large');
        if (buf.length - off < FRAME_HEADER + length) break;
        payload = buf.slice(off + FRAME_HEADER, off + FRAME_HEADER + length);
        off += FRAME_HEADER + length;
      } else {
        off += FRAME_HEADER;
      }
      this.frame(type, flags, id, length, payload);
    }
    this.pending = buf.slice(off);
  }
  frame(type, flags, id, length, payload) {
    if (type === T_PING) {
      if (flags & F_SYN) this.send(T_PING, F_ACK, 0, length);
      return;
    }
    if (type === T_GOAWAY) {
      for (const s of this.streams.values()) { s.reset = true; s.readable.notify(); s.writable.notify(); }
      this.streams.clear();
      return;
    }
    let s = this.streams.get(id);
    if (flags & F_SYN) {
      if (s || id % 2 === 0) throw new Error('yamux: bad stream open');
      s = new YamuxStream(this, id);
      this.streams.set(id, s);
      this.send(T_WINDOW, F_ACK, id, 0);
      this.onStream(s);
    }
    if (!s) return;
    if (type === T_WINDOW) {
      s.sendWindow += length;
      s.writable.notify();
    } else if (payload && payload.length) {
      s.deliver(payload);
    }
    if (flags & F_FIN) { s.remoteClosed = true; s.readable.notify(); }
    if (flags & F_RST) { s.reset = true; s.readable.notify(); s.writable.notify(); }
    this.maybeForget(s);
  }
}

// A stream of length-prefixed packets (4-byte little-endian length) over a yamux stream.
const MAX_PACKET = 16 * 1024 * 1024;
class PacketStream {
  constructor(stream) { this.stream = stream; this.buf = new Uint8Array(0); }
  async readPacket() {
    for (;;) {
      if (this.buf.length >= 4) {
        const len = new DataView(this.buf.buffer, this.buf.byteOffset, 4).getUint32(0, true);
        if (len > MAX_PACKET) throw new Error('packet too large');
        if (this.buf.length >= 4 + len) {
          const p = this.buf.slice(4, 4 + len);
          this.buf = this.buf.slice(4 + len);
          return p;
        }
      }
      const chunk = await this.stream.read();
      if (!chunk) {
        if (this.buf.length) throw new Error('unexpected EOF');
        return null;
      }
      const b = new Uint8Array(this.buf.length + chunk.length);
      b.set(this.buf);
      b.set(chunk, this.buf.length);
      this.buf = b;
    }
  }
  async writePacket(p) {
    const b = new Uint8Array(4 + p.length);
    new DataView(b.buffer).setUint32(0, p.length, true);
    b.set(p, 4);
    await this.stream.write(b);
  }
  close() { this.stream.closeWrite(); }
}

// ---- stream RPC --------------------------------------------------------------------------

// One call over a packet stream: send messages, receive messages, the end of both directions.
class Call {
  constructor(ps) { this.ps = ps; this.done = false; }
  async send(msg) { await this.ps.writePacket(Packet.data({ data: msg })); }
  async closeSend() { await this.ps.writePacket(Packet.data({ complete: true })); }
  // The next message, or null once the remote completed; a remote error throws.
  async recv() {
    for (;;) {
      if (this.done) return null;
      const raw = await this.ps.readPacket();
      if (!raw) { this.done = true; return null; }
      const p = Packet.parse(raw);
      if (p.cancel) { this.done = true; throw Object.assign(new Error('ERR_RPC_ABORT'), { code: 'ERR_RPC_ABORT' }); }
      if (!p.data) throw new Error('unexpected packet');
      if (p.data.error) { this.done = true; throw new Error(p.data.error); }
      if (p.data.complete) this.done = true;
      if (p.data.data) return p.data.data;
    }
  }
  close() { this.ps.close(); }
}

function newRpcClient(openStream) {
  const client = {
    async openCall(service, method, first) {
      const ps = await openStream();
      await ps.writePacket(Packet.start(service, method, first));
      return new Call(ps);
    },
    async request(service, method, data, signal) {
      const call = await client.openCall(service, method, data ?? new Uint8Array());
      const onAbort = () => { ps_cancel(call); };
      signal?.addEventListener('abort', onAbort, { once: true });
      try {
        await call.closeSend();
        const resp = await call.recv();
        if (signal?.aborted) throw Object.assign(new Error('ERR_RPC_ABORT'), { code: 'ERR_RPC_ABORT' });
        if (!resp) throw new Error('empty response');
        return resp;
      } finally {
        signal?.removeEventListener('abort', onAbort);
        call.close();
      }
    },
  };
  const ps_cancel = (call) => { call.ps.writePacket(Packet.cancel()).catch(() => {}); };
  return client;
}

// A function for handleStreamCtr that serves unary calls: lookup(service, method) gives an
// async function from request bytes to response bytes, or nothing for an unknown method.
function rpcServer(lookup) {
  return async (ps) => {
    let started = null;
    const fail = (error) => ps.writePacket(Packet.data({ complete: true, error }));
    try {
      for (;;) {
        const raw = await ps.readPacket();
        if (!raw) return;
        const p = Packet.parse(raw);
        if (p.start) {
          if (started) return await fail('call start must be sent only once');
          if (!p.start.service || !p.start.method) return await fail('rpcService and rpcMethod cannot be empty');
          started = p.start;
          if (!(p.start.data?.length || p.start.zero)) continue;
          return await serve(p.start.data ?? new Uint8Array());
        }
        if (!started) return await fail('expected call start');
        if (p.cancel) return;
        if (p.data?.data) return await serve(p.data.data);
        if (p.data?.complete) return await serve(new Uint8Array());
      }
    } catch (e) {
      console.error('rpc stream failed:', e);
    } finally {
      ps.close();
    }
    async function serve(req) {
      const fn = lookup(started.service, started.method);
      if (!fn) return fail('unimplemented');
      let resp;
      try {
        resp = await fn(req);
      } catch (e) {
        return fail(e?.message ?? String(e));
      }
      await ps.writePacket(Packet.data({ data: resp ?? new Uint8Array(), complete: true }));
    }
  };
}

// ---- resource client -----------------------------------------------------------------------

class ResourceClientError extends Error {
  constructor(message, code, cause) { super(message); this.code = code; this.cause = cause; }
}
class ResourceFailureError extends Error {
  constructor(failure) { super(failure.message || 'resource request failed'); this.failure = failure; }
}
const RS = 'resource.ResourceService';
const decodeFailure = (b) => { const f = pb.decode(b); return { code: f.get(1) ?? 0, message: pb.str(f.get(2)) }; };

function newResourceClient(rpc, signal) {
  let init = null;       // {clientHandleId, rootResourceId}
  let initPromise = null;
  let control = null;    // the control call
  let nextControlId = 0, acked = 0;
  const ackWaiters = [];
  const handles = new Map();   // resource id -> Set of handles
  let disposed = false;

  const sendControl = (body) => {
    if (!control || !init) return 0;
    const id = ++nextControlId;
    control.send(pb.encode([...body, [5, 'v', id]])).catch(() => {});
    return id;
  };
  const waitForControls = async (callSignal) => {
    if (callSignal?.aborted) throw new ResourceClientError('ERR_RPC_ABORT', 'ERR_RPC_ABORT');
    if (!control || !init) throw new ResourceClientError('ResourceClient control stream is unavailable', 'CONNECTION_FAILED');
    const target = nextControlId;
    while (acked < target) await new Promise((r) => ackWaiters.push(r));
  };
  const connect = async () => {
    control = await rpc.openCall(RS, 'ResourceClient', pb.encode([[2, 'm', new Uint8Array()]]));
    let timer;
    const first = new Promise((resolve, reject) => {
      timer = setTimeout(() => reject(new ResourceClientError('ResourceClient stream did not initialize before timeout', 'CONNECTION_FAILED')), 30000);
      (async () => {
        for (;;) {
          const msg = await control.recv();
          if (!msg) throw new ResourceClientError('ResourceClient stream closed', 'CONNECTION_FAILED');
          const f = pb.decode(msg);
          if (f.has(1)) {
            const i = pb.decode(f.get(1));
            init = { clientHandleId: i.get(1) ?? 0, rootResourceId: i.get(2) ?? 0 };
            resolve(init);
          } else if (f.has(2)) {
            const id = pb.decode(f.get(2)).get(1) ?? 0;
            for (const h of handles.get(id) ?? []) h.released = true;
            handles.delete(id);
          } else if (f.has(4)) {
            const id = pb.decode(f.get(4)).get(1) ?? 0;
            if (id !== acked + 1 || id > nextControlId) {
              throw new ResourceClientError(`unexpected ResourceClient control acknowledgment ${id} after ${acked}`, 'CONNECTION_FAILED');
            }
            acked = id;
            ackWaiters.splice(0).forEach((w) => w());
          }
        }
      })().catch(reject);
    });
    try {
      return await first;
    } catch (e) {
      throw new ResourceClientError(`Failed to initialize client connection: ${e.message}`, 'CONNECTION_FAILED', e);
    } finally {
      clearTimeout(timer);
    }
  };
  const ensureInitialized = () => {
    if (disposed) return Promise.reject(new ResourceClientError('Client has been disposed', 'CLIENT_DISPOSED'));
    if (!initPromise) initPromise = connect();
    return initPromise;
  };

  const createRef = (id) => {
    let set = handles.get(id);
    if (!set) {
      set = new Set();
      handles.set(id, set);
      sendControl([[3, 'm', pb.encode([[1, 'v', id]])]]);
    }
    const h = {
      id,
      released: false,
      client: {
        async request(service, method, data, callSignal) {
          if (h.released) throw new ResourceClientError(`Cannot access "request" on released resource`, 'INVALID_RESOURCE');
          await waitForControls(callSignal);
          const route = await rpc.openCall(RS, 'ResourceRpc', pb.encode([[1, 'm', pb.encode([[1, 'v', id]])]]));
          try {
            const ack = await route.recv();
            const f = ack ? pb.decode(ack) : new Map();
            if (!f.has(2)) throw new Error('expected ResourceRpc acknowledgement');
            const af = pb.decode(f.get(2));
            if (af.has(1)) {
              const failure = decodeFailure(af.get(1));
              if ([1, 3, 5].includes(failure.code)) h.released = true;
              throw new ResourceFailureError(failure);
            }
            await route.send(pb.encode([[3, 'b', Packet.start(service, method, data ?? new Uint8Array())]]));
            await route.send(pb.encode([[3, 'b', Packet.data({ complete: true })]]));
            for (;;) {
              const m = await route.recv();
              if (!m) throw new Error('empty response');
              const rf = pb.decode(m);
              if (!rf.has(3)) throw new Error('expected ResourceRpc data');
              const inner = Packet.parse(rf.get(3));
              if (inner.data?.error) throw new Error(inner.data.error);
              if (inner.data?.data) return inner.data.data;
              if (inner.data?.complete) throw new Error('empty response');
            }
          } finally {
            route.close();
          }
        },
      },
      release() {
        if (h.released) return;
        h.released = true;
        set.delete(h);
        if (!set.size && handles.get(id) === set) {
          handles.delete(id);
          sendControl([[4, 'm', pb.encode([[1, 'v', id]])]]);
        }
      },
    };
    h[Symbol.dispose] = h.release;
    set.add(h);
    return h;
  };

  const rc = {
    ensureInitialized,
    async accessRootResource() {
      const st = await ensureInitialized();
      return createRef(st.rootResourceId);
    },
    createRef,
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const id of handles.keys()) sendControl([[4, 'm', pb.encode([[1, 'v', id]])]]);
      for (const set of handles.values()) for (const h of set) h.released = true;
      handles.clear();
      control?.closeSend().catch(() => {});
    },
  };
  signal?.addEventListener('abort', () => rc.dispose(), { once: true });
  return rc;
}

// ---- start -------------------------------------------------------------------------------

const scriptPath = std.getenv('KILN_SCRIPT_PATH');
if (!scriptPath) {
  print('KILN_SCRIPT_PATH must be defined');
  std.exit(1);
}
installPolyfills();

const imported = import(scriptPath);
imported.catch((e) => fatal('error importing script: ' + scriptPath, e));
const startInfoText = std.getenv('KILN_PLUGIN_START_INFO') ?? '';

const outPath = '/dev/out';
const outFd = os.open(outPath, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644);
if (outFd < 0) fatal('caught error in pipe', new Error(`Failed to open file ${outPath}. Error code: ${outFd}`));
const writeOut = (bytes) => {
  let off = 0;
  while (off < bytes.length) {
    const n = os.write(outFd, bytes.buffer, bytes.byteOffset + off, bytes.length - off);
    if (n < 0) fatal('caught error in pipe', new Error(`Write failed with error code: ${n}`));
    if (n === 0) fatal('caught error in pipe', new Error('Write returned 0 bytes, possible full disk or broken pipe'));
    off += n;
  }
};

const handleStreamCtr = (() => {
  let value = null;
  const waiters = [];
  return {
    get: () => value,
    set(fn) { value = fn; if (fn) waiters.splice(0).forEach((w) => w(fn)); },
    wait: () => (value ? Promise.resolve(value) : new Promise((r) => waiters.push(r))),
  };
})();

const session = new YamuxSession(writeOut, (s) => {
  handleStreamCtr.wait().then((fn) => fn(new PacketStream(s))).catch((e) => console.error('stream handler failed:', e));
});
const readBuf = new ArrayBuffer(32768);
const onReadable = () => {
  const n = os.read(0, readBuf, 0, readBuf.byteLength);
  if (n <= 0) return;
  try {
    session.push(new Uint8Array(readBuf.slice(0, n)));
  } catch (e) {
    fatal('caught error in pipe', e);
  }
};
retain(onReadable);
os.setReadHandler(0, onReadable);

const openStream = async () => new PacketStream(session.open());

async function startPlugin() {
  const mod = await imported;
  if (typeof mod?.default !== 'function') {
    throw new Error(`shared-worker: Imported module "${scriptPath}" does not have a default export function.`);
  }
  let startInfo = {};
  if (startInfoText) {
    const raw = JSON.parse(atob(startInfoText));
    startInfo = {
      instanceId: raw.instanceId ?? raw.instance_id ?? '',
      pluginId: raw.pluginId ?? raw.plugin_id ?? '',
      instanceKey: raw.instanceKey ?? raw.instance_key ?? '',
      manifestRoot: raw.manifestRoot ?? raw.manifest_root ?? '',
    };
  }
  const abort = new AbortController();
  const client = newRpcClient(openStream);
  const resourceClient = newResourceClient(client, abort.signal);
  const api = {
    startInfo,
    openStream,
    client,
    handleStreamCtr,
    resourceClient,
    rpcServer,
    pb,
    constants: {
      KILN_HTTP_PREFIX: '/b/', PLUGIN_DIST_HTTP_PREFIX: '/b/pd/', PLUGIN_ASSETS_HTTP_PREFIX: '/b/pa/',
      PLUGIN_WEB_PKG_HTTP_PREFIX: '/b/pkg/', PLUGIN_HTTP_PREFIX: '/p/',
    },
    utils: {
      pluginHttpPath: (id, ...parts) => '/p/' + id + (parts.length && parts[0].startsWith('/') ? '' : '/') + parts.join(''),
      pluginDistHttpPath: (id, p) => '/b/pd/' + id + (p.startsWith('/') ? '' : '/') + p,
      pluginAssetHttpPath: (id, p) => '/b/pa/' + id + (p.startsWith('/') ? '' : '/') + p,
    },
  };
  const lifetime = new Promise(() => {});
  retain(mod); retain(api); retain(abort); retain(lifetime);

  const ret = await mod.default(api, abort.signal, undefined);
  if (ret && typeof ret === 'object' && ('startup' in ret || 'done' in ret)) {
    if (ret.done) Promise.resolve(ret.done).catch((e) => fatal('plugin failed after startup', e));
    await ret.startup;
  }
  const root = await resourceClient.accessRootResource();
  try {
    await root.client.request('kiln.plugin.host.PluginHostResourceService',
      'CompleteInitialCapabilityRegistration', new Uint8Array(), abort.signal);
  } finally {
    root.release();
  }
  await lifetime;
}

startPlugin().catch((e) => fatal('startPlugin exited w/error', e));
