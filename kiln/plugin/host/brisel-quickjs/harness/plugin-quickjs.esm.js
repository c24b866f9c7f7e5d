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
  const consoleTimers = new Map();
  const now = () => (typeof G.performance?.now === 'function' ? G.performance.now() : Date.now());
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
    time: (l = 'default') => {
      if (consoleTimers.has(l)) emit(true, [`Timer '${l}' already exists`]);
      else consoleTimers.set(l, now());
    },
    timeLog: (l = 'default', ...a) => {
      if (!consoleTimers.has(l)) emit(true, [`Timer '${l}' does not exist`]);
      else emit(false, [`${l}: ${(now() - consoleTimers.get(l)).toFixed(3)}ms`, ...a]);
    },
    timeEnd: (l = 'default') => {
      if (!consoleTimers.has(l)) emit(true, [`Timer '${l}' does not exist`]);
      else { emit(false, [`${l}: ${(now() - consoleTimers.get(l)).toFixed(3)}ms`]); consoleTimers.delete(l); }
    },
    clear: () => hostPrint('\x1b[2J\x1b[H'),
  };
  G.console = con;

  // Marks and measures over the engine's clock.
  const perf = G.performance ?? {};
  if (typeof perf.now !== 'function') perf.now = () => Date.now();
  const entries = [];
  const entry = (name, entryType, startTime, duration, detail) =>
    ({ name, entryType, startTime, duration, detail: detail ?? null, toJSON() { return { ...this }; } });
  const markTime = (name) => {
    for (let i = entries.length - 1; i >= 0; i--) {
      if (entries[i].entryType === 'mark' && entries[i].name === name) return entries[i].startTime;
    }
    const err = new SyntaxError(`The mark '${name}' does not exist.`);
    err.name = 'SyntaxError';
    throw err;
  };
  const at = (v, dflt) => (v === undefined ? dflt : typeof v === 'number' ? v : markTime(v));
  Object.assign(perf, {
    mark(name, opts = {}) {
      const e = entry(String(name), 'mark', opts.startTime ?? perf.now(), 0, opts.detail);
      entries.push(e);
      return e;
    },
    measure(name, start, end) {
      let detail;
      if (start && typeof start === 'object') {
        ({ detail } = start);
        const s = at(start.start, 0);
        const e = start.end !== undefined ? at(start.end) : start.duration !== undefined ? s + start.duration : perf.now();
        start = s; end = e;
      } else {
        start = at(start, 0);
        end = at(end, perf.now());
      }
      const e = entry(String(name), 'measure', start, end - start, detail);
      entries.push(e);
      return e;
    },
    getEntries: () => entries.slice(),
    getEntriesByType: (type) => entries.filter((e) => e.entryType === type),
    getEntriesByName: (name, type) => entries.filter((e) => e.name === name && (!type || e.entryType === type)),
    clearMarks(name) { clearEntries('mark', name); },
    clearMeasures(name) { clearEntries('measure', name); },
  });
  const clearEntries = (type, name) => {
    for (let i = entries.length - 1; i >= 0; i--) {
      if (entries[i].entryType === type && (name === undefined || entries[i].name === name)) entries.splice(i, 1);
    }
  };
  G.performance = perf;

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

  // A readable stream of chunks: a pull or push source, one reader at a time, async iteration.
  class ReadableStream {
    #queue = [];
    #closed = false;
    #error = undefined;
    #waiter = null;
    #pulling = false;
    #source;
    #controller;
    locked = false;
    constructor(source = {}) {
      this.#source = source;
      const wake = () => { const w = this.#waiter; this.#waiter = null; if (w) w(); };
      this.#controller = {
        enqueue: (chunk) => {
          if (this.#closed) throw new TypeError('enqueue on a closed stream');
          this.#queue.push(chunk);
          wake();
        },
        close: () => { this.#closed = true; wake(); },
        error: (e) => { this.#error = e ?? new Error('stream errored'); this.#closed = true; this.#queue = []; wake(); },
        get desiredSize() { return 1; },
      };
      this.#wake = wake;
      Promise.resolve().then(() => source.start?.(this.#controller)).catch((e) => this.#controller.error(e));
    }
    #wake;
    async #read() {
      for (;;) {
        if (this.#error !== undefined) throw this.#error;
        if (this.#queue.length) return { value: this.#queue.shift(), done: false };
        if (this.#closed) return { value: undefined, done: true };
        if (this.#source.pull && !this.#pulling) {
          this.#pulling = true;
          try { await this.#source.pull(this.#controller); } catch (e) { this.#controller.error(e); } finally { this.#pulling = false; }
          continue;
        }
        await new Promise((r) => { this.#waiter = r; });
      }
    }
    getReader() {
      if (this.locked) throw new TypeError('ReadableStream is locked');
      this.locked = true;
      let released = false;
      return {
        read: () => (released ? Promise.reject(new TypeError('reader released')) : this.#read()),
        releaseLock: () => { released = true; this.locked = false; },
        cancel: (reason) => this.cancel(reason),
        closed: Promise.resolve(),
      };
    }
    async cancel(reason) {
      this.#queue = [];
      this.#closed = true;
      this.#wake();
      await this.#source.cancel?.(reason);
    }
    async *[Symbol.asyncIterator]() {
      const reader = this.getReader();
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) return;
          yield value;
        }
      } finally {
        reader.releaseLock();
      }
    }
    static from(iterable) {
      const it = (iterable[Symbol.asyncIterator] ?? iterable[Symbol.iterator]).call(iterable);
      return new ReadableStream({
        async pull(c) {
          const { value, done } = await it.next();
          if (done) c.close(); else c.enqueue(value);
        },
        cancel: (r) => it.return?.(r),
      });
    }
  }
  G.ReadableStream = ReadableStream;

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
  // Calls fn(number, value) for each field: numbers, or Uint8Array for length-delimited ones.
  walk(buf, fn) {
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
      if (wt === 0) fn(num, varint());
      else if (wt === 2) {
        const len = varint();
        if (len > buf.length - i) throw new Error('truncated record');
        fn(num, buf.subarray(i, i + len));
        i += len;
      } else if (wt === 1 && i + 8 <= buf.length) i += 8;
      else if (wt === 5 && i + 4 <= buf.length) i += 4;
      else throw new Error('bad wire type');
    }
  },
  // Field number -> last value.
  decode(buf) {
    const f = new Map();
    pb.walk(buf, (num, v) => f.set(num, v));
    return f;
  },
  // Field number -> every value, in order (for repeated fields).
  decodeAll(buf) {
    const f = new Map();
    pb.walk(buf, (num, v) => { if (!f.has(num)) f.set(num, []); f.get(num).push(v); });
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
const MAX_STREAMS = 4096;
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
  // Resets the stream both ways.
  abort() {
    if (this.reset) return;
    this.reset = true;
    this.session.send(T_WINDOW, F_RST, this.id, 0);
    this.readable.notify();
    this.writable.notify();
    this.session.maybeForget(this);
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
    if (this.closed) throw new Error('yamux: session closed');
    const s = new YamuxStream(this, this.nextId);
    this.nextId += 2;
    this.streams.set(s.id, s);
    this.send(T_WINDOW, F_SYN, s.id, 0);
    return s;
  }
  // Ends every stream at once, as a go-away from the remote does.
  goAway() {
    this.closed = true;
    for (const s of this.streams.values()) { s.reset = true; s.readable.notify(); s.writable.notify(); }
    this.streams.clear();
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
      this.goAway();
      return;
    }
    let s = this.streams.get(id);
    if (flags & F_SYN) {
      if (s || id % 2 === 0) throw new Error('yamux: bad stream open');
      if (this.streams.size >= MAX_STREAMS) { this.send(T_WINDOW, F_RST, id, 0); return; }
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
  abort() { this.stream.abort(); }
}

// ---- stream RPC --------------------------------------------------------------------------

const abortError = () => Object.assign(new Error('ERR_RPC_ABORT'), { code: 'ERR_RPC_ABORT' });

// One call over a packet stream: send messages, receive messages, the end of both directions.
class Call {
  constructor(ps) { this.ps = ps; this.done = false; this.sendClosed = false; }
  async send(msg) { await this.ps.writePacket(Packet.data({ data: msg })); }
  async closeSend() {
    if (this.sendClosed) return;
    this.sendClosed = true;
    await this.ps.writePacket(Packet.data({ complete: true }));
  }
  // The next message, or null once the remote completed; a remote error throws.
  async recv() {
    for (;;) {
      if (this.done) return null;
      const raw = await this.ps.readPacket();
      if (!raw) { this.done = true; return null; }
      const p = Packet.parse(raw);
      if (p.cancel) { this.done = true; throw abortError(); }
      if (!p.data) throw new Error('unexpected packet');
      if (p.data.error) { this.done = true; throw new Error(p.data.error); }
      if (p.data.complete) this.done = true;
      if (p.data.data) return p.data.data;
    }
  }
  async *[Symbol.asyncIterator]() {
    for (;;) {
      const m = await this.recv();
      if (m === null) return;
      yield m;
    }
  }
  // Tells the remote the call is abandoned and stops reading.
  cancel() {
    this.done = true;
    this.ps.writePacket(Packet.cancel()).catch(() => {}).finally(() => this.ps.abort?.());
  }
  close() { this.ps.close(); }
}

// A stream-RPC client over openStream (one packet stream per call). Messages are encoded
// records (Uint8Array); every call takes an optional abort signal that cancels it with
// ERR_RPC_ABORT.
function newRpcClient(openStream) {
  const open = async (service, method, first, signal) => {
    if (signal?.aborted) throw abortError();
    const ps = await openStream(signal);
    try {
      await ps.writePacket(Packet.start(service, method, first));
    } catch (e) {
      ps.abort?.();
      throw e;
    }
    const call = new Call(ps);
    const onAbort = () => call.cancel();
    signal?.addEventListener('abort', onAbort, { once: true });
    call.unwatch = () => signal?.removeEventListener('abort', onAbort);
    return call;
  };
  const finish = (call, signal, failed) => {
    call.unwatch();
    if (failed) {
      call.ps.abandon?.();
      if (!call.done) call.cancel();
    }
    call.close();
    if (signal?.aborted) throw abortError();
  };
  const client = {
    // The call with its first message, for callers that drive it themselves.
    openCall: (service, method, first, signal) => open(service, method, first, signal),
    async request(service, method, data, signal) {
      const call = await open(service, method, data ?? new Uint8Array(), signal);
      let failed = true;
      try {
        await call.closeSend();
        const resp = await call.recv();
        if (signal?.aborted) throw abortError();
        if (!resp) throw new Error('empty response');
        failed = false;
        return resp;
      } finally {
        finish(call, signal, failed);
      }
    },
    // Sends each message of an (async) iterable, then the end; the one response.
    async clientStream(service, method, messages, signal) {
      const call = await open(service, method, null, signal);
      let failed = true;
      try {
        for await (const m of messages) await call.send(m);
        await call.closeSend();
        const resp = await call.recv();
        if (!resp) throw new Error('empty response');
        failed = false;
        return resp;
      } finally {
        finish(call, signal, failed);
      }
    },
    // The responses to one request, as an async iterator.
    async *serverStream(service, method, data, signal) {
      const call = await open(service, method, data ?? new Uint8Array(), signal);
      let failed = true;
      try {
        await call.closeSend();
        for (;;) {
          const m = await call.recv();
          if (m === null) break;
          yield m;
        }
        failed = false;
      } finally {
        finish(call, signal, failed);
      }
    },
    // A call both ways: send, closeSend, recv (null at the end), iteration, close.
    async bidiStream(service, method, signal) {
      const call = await open(service, method, null, signal);
      return {
        send: (m) => call.send(m),
        closeSend: () => call.closeSend(),
        recv: () => call.recv(),
        [Symbol.asyncIterator]: () => call[Symbol.asyncIterator](),
        close() { finish(call, null, !call.done); },
      };
    },
  };
  return client;
}

// The methods of a service as functions over client: 'u' unary (request bytes -> response
// bytes), 's' server streaming (request bytes -> async iterator), 'c' client streaming
// (iterable -> response bytes), 'b' bidirectional (-> call object).
function serviceClient(client, service, methods) {
  const out = { service };
  for (const [name, kind] of Object.entries(methods)) {
    if (kind === 'u') out[name] = (req, signal) => client.request(service, name, req, signal);
    else if (kind === 's') out[name] = (req, signal) => client.serverStream(service, name, req, signal);
    else if (kind === 'c') out[name] = (msgs, signal) => client.clientStream(service, name, msgs, signal);
    else out[name] = (signal) => client.bidiStream(service, name, signal);
  }
  return out;
}

// A function for handleStreamCtr serving the calls that lookup(service, method) names. The
// handler found is a function from request bytes to response bytes (unary), or an object with
// one of: serverStream (request bytes, signal -> iterable of responses), clientStream (async
// iterable of requests, signal -> response) or bidi (call, signal -> done; call has recv, send).
const MAX_SERVED_MESSAGES = 1 << 20;
function rpcServer(lookup) {
  return async (ps) => {
    let started = null;
    const fail = (error) => ps.writePacket(Packet.data({ complete: true, error }));
    const abort = new AbortController();
    // Messages of the caller after the start, as a queue the handler reads.
    const inbox = [];
    let inboxDone = false, inboxErr = null, wake = null;
    const notify = () => { const w = wake; wake = null; if (w) w(); };
    const recv = async () => {
      for (;;) {
        if (inbox.length) return inbox.shift();
        if (inboxErr) throw inboxErr;
        if (inboxDone) return null;
        await new Promise((r) => { wake = r; });
      }
    };
    const messages = { async *[Symbol.asyncIterator]() { for (;;) { const m = await recv(); if (m === null) return; yield m; } } };
    let serving = null, served = false;
    try {
      for (;;) {
        const raw = await ps.readPacket();
        if (!raw) {
          // The caller's end of the stream closed: a call still being served was given up.
          inboxDone = true;
          notify();
          if (serving && !served) { abort.abort(abortError()); ps.abort?.(); }
          break;
        }
        const p = Packet.parse(raw);
        if (p.start) {
          if (started) { await fail('call start must be sent only once'); break; }
          if (!p.start.service || !p.start.method) { await fail('rpcService and rpcMethod cannot be empty'); break; }
          started = p.start;
          const h = lookup(started.service, started.method);
          if (!h) { await fail('unimplemented'); break; }
          if (p.start.data?.length || p.start.zero) inbox.push(p.start.data ?? new Uint8Array());
          serving = serve(h).finally(() => { served = true; });
          continue;
        }
        if (!started) { await fail('expected call start'); break; }
        if (p.cancel) { inboxErr = abortError(); abort.abort(inboxErr); notify(); break; }
        if (p.data?.error) { inboxErr = new Error(p.data.error); notify(); break; }
        if (p.data?.data) {
          if (inbox.length >= MAX_SERVED_MESSAGES) { await fail('too many unread messages'); break; }
          inbox.push(p.data.data);
          notify();
        }
        if (p.data?.complete) { inboxDone = true; notify(); }
      }
      if (serving) await serving;
    } catch (e) {
      abort.abort(e);
      if (!served) console.error('rpc stream failed:', e);
    } finally {
      ps.close();
    }
    async function serve(h) {
      const send = (m) => ps.writePacket(Packet.data({ data: m }));
      try {
        if (typeof h === 'function') {
          const req = await recv();
          const resp = await h(req ?? new Uint8Array(), abort.signal);
          await ps.writePacket(Packet.data({ data: resp ?? new Uint8Array(), complete: true }));
          return;
        }
        if (h.serverStream) {
          const req = await recv();
          for await (const m of h.serverStream(req ?? new Uint8Array(), abort.signal)) {
            if (abort.signal.aborted) return;
            await send(m);
          }
        } else if (h.clientStream) {
          const resp = await h.clientStream(messages, abort.signal);
          await send(resp ?? new Uint8Array());
        } else if (h.bidi) {
          await h.bidi({ recv, send, [Symbol.asyncIterator]: () => messages[Symbol.asyncIterator]() }, abort.signal);
        } else {
          return fail('unimplemented');
        }
        await ps.writePacket(Packet.data({ complete: true }));
      } catch (e) {
        if (!abort.signal.aborted) await fail(e?.message ?? String(e)).catch(() => {});
      }
    }
  };
}

// Component streams: a call carrying RpcStreamPacket messages. The opener sends init with the
// component id, waits for the ack, and then every packet of the inner stream travels as the
// bytes of one data packet. The result reads and writes packets like a link stream.
async function openComponentStream(call, componentId) {
  await call.send(pb.encode([[1, 'm', pb.encode([[1, 's', componentId]])]]));
  const first = await call.recv().catch((e) => { throw new Error('rpcstream: ' + e.message); });
  if (!first) throw new Error('rpcstream: closed before ack packet');
  const f = pb.decode(first);
  if (!f.has(2)) throw new Error('rpcstream: expected ack packet but got ' + (f.has(1) ? 'init' : f.has(3) ? 'data' : 'unknown'));
  const err = pb.str(pb.decode(f.get(2)).get(1));
  if (err) throw new Error('rpcstream: remote: ' + err);
  return {
    async readPacket() {
      const m = await call.recv();
      if (m === null) return null;
      const d = pb.decode(m);
      if (!d.has(3)) throw new Error('rpcstream: expected data packet');
      return d.get(3);
    },
    writePacket: (p) => call.send(pb.encode([[3, 'm', p]])),
    close() { call.closeSend().catch(() => {}).finally(() => call.close()); },
    abort() { call.close(); },
  };
}

// ---- resource client -----------------------------------------------------------------------

const RC_BRAND = Symbol.for('kiln.resource.ResourceClientError');
const RF_BRAND = Symbol.for('kiln.resource.ResourceFailureError');
// Instance tests look for the brand, so errors made by another copy of these classes match.
class ResourceClientError extends Error {
  constructor(message, code, cause) {
    super(message);
    this.name = 'ResourceClientError';
    this.code = code;
    this.cause = cause;
    this[RC_BRAND] = true;
  }
  static [Symbol.hasInstance](v) { return !!v && v[RC_BRAND] === true; }
}
class ResourceFailureError extends Error {
  constructor(failure) {
    super(failure?.message || 'resource request failed');
    this.name = 'ResourceFailureError';
    this.failure = failure;
    this[RF_BRAND] = true;
  }
  static [Symbol.hasInstance](v) { return !!v && v[RF_BRAND] === true; }
}
const RS = 'resource.ResourceService';
const decodeFailure = (b) => { const f = pb.decode(b); return { code: f.get(1) ?? 0, message: pb.str(f.get(2)) }; };
const rcErr = (message, code, cause) => new ResourceClientError(message, code, cause);
const CONNECT_TIMEOUT_MS = 30000;
const TIMEOUT_TEXT = 'ResourceClient stream did not initialize before timeout';
// Ids and counts from the server are 32-bit; anything larger is a protocol error.
const MAX_U32 = 0xffffffff;
const u32 = (v) => {
  const n = v ?? 0;
  if (typeof n !== 'number' || n > MAX_U32) throw new Error('resource id out of range');
  return n;
};

// Called on a handle's members after release: every member throws, apart from the names that
// promise and inspection code probes.
const releasedClient = () => new Proxy({}, {
  get(_t, prop) {
    if (typeof prop === 'symbol' || prop === 'then' || prop === 'constructor' || prop === 'toJSON' ||
        prop === 'inspect' || prop === 'valueOf' || prop === 'toString') return undefined;
    throw rcErr(`Cannot access "${String(prop)}" on released resource`, 'INVALID_RESOURCE');
  },
});

class Resource {
  constructor(ref) { this.ref = ref; }
  get id() { return this.ref.id; }
  get client() { return this.ref.client; }
  get released() { return this.ref.released; }
  release() { this.ref.release(); }
  [Symbol.dispose]() { this.ref.release(); }
}
const SA = 'resource.state.StateAtomResourceService';
const stateOf = (b) => { const f = pb.decode(b); return { state: JSON.parse(pb.str(f.get(1)) || '{}'), seqno: f.get(2) ?? 0 }; };
// A JSON document with a sequence number on the host.
class StateAtom extends Resource {
  async getState(signal) { return stateOf(await this.client.request(SA, 'GetState', new Uint8Array(), signal)); }
  async setState(state, signal) {
    const resp = await this.client.request(SA, 'SetState', pb.encode([[1, 's', JSON.stringify(state)]]), signal);
    return pb.decode(resp).get(1) ?? 0;
  }
  async *watchState(signal) {
    for await (const m of this.client.serverStream(SA, 'WatchState', new Uint8Array(), signal)) yield stateOf(m);
  }
}

function newResourceClient(rpc, signal) {
  let initState = null;          // {clientHandleId, rootResourceId}
  let initWaiters = [];          // callers of ensureInitialized waiting for an init
  let everInitialized = false;
  let looping = false;
  let session = null;            // the current control stream
  let generation = 0;
  let disposed = false;
  let disposeReason = null;
  const resources = new Map();   // resource id -> Set of live handles
  const events = new Set();      // (resourceId, reason) listeners
  const lostEvents = new Set();  // () listeners of a lost connection
  let wakeBackoff = null;

  const tell = (set, ...args) => {
    for (const l of [...set]) {
      try { l(...args); } catch (e) { console.error('Error in event listener:', e); }
    }
  };
  const releaseAll = (reason) => {
    const ids = [...resources.keys()];
    for (const set of resources.values()) for (const h of set) h.markReleased();
    resources.clear();
    for (const id of ids) tell(events, { resourceId: id, reason });
  };
  const releaseId = (id, reason) => {
    const set = resources.get(id);
    if (!set) return;
    resources.delete(id);
    for (const h of set) h.markReleased();
    tell(events, { resourceId: id, reason });
  };
  const failWaiters = (err) => { for (const w of initWaiters.splice(0)) w.reject(err); };

  // Controls go out in order on the current initialised stream, or not at all.
  const sendControl = (body) => {
    const s = session;
    if (!s || !s.initialized || s.closed) return;
    const id = ++s.nextControlId;
    const msg = pb.encode([...body, [5, 'v', id]]);
    s.queue = s.queue.then(() => s.call.send(msg)).catch(() => {});
  };
  const wakeAcks = (s) => {
    s.waiters = s.waiters.filter((w) => {
      if (w.target > s.acked) return true;
      w.resolve();
      return false;
    });
  };
  const waitForControls = (callSignal) => {
    if (callSignal?.aborted) return Promise.reject(abortError());
    const s = session;
    if (!s || !s.initialized || s.closed) {
      return Promise.reject(rcErr('ResourceClient control stream is unavailable', 'CONNECTION_FAILED'));
    }
    if (s.acked >= s.nextControlId) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const w = { target: s.nextControlId, resolve, reject };
      if (callSignal) {
        const onAbort = () => { s.waiters = s.waiters.filter((x) => x !== w); reject(abortError()); };
        callSignal.addEventListener('abort', onAbort, { once: true });
        w.resolve = () => { callSignal.removeEventListener('abort', onAbort); resolve(); };
      }
      s.waiters.push(w);
    });
  };

  const connectionLost = () => {
    generation++;
    closeAttach();
    releaseAll('connection-lost');
    initState = null;
    tell(lostEvents);
  };

  // One control stream, from its init to its end. Resolves never: it always ends in an error.
  const attempt = async (onInit) => {
    const s = {
      call: null, initialized: false, closed: false, nextControlId: 0, acked: 0, waiters: [],
      queue: Promise.resolve(), timedOut: false, generation,
    };
    session = s;
    const timer = setTimeout(() => { s.timedOut = true; s.call?.cancel(); }, CONNECT_TIMEOUT_MS);
    let failure = null;
    try {
      s.call = await rpc.openCall(RS, 'ResourceClient', pb.encode([[2, 'm', new Uint8Array()]]));
      if (s.timedOut) s.call.cancel();
      s.abort = () => s.call.cancel();
      for (;;) {
        const msg = await s.call.recv();
        if (!msg) break;
        const f = pb.decode(msg);
        if (f.has(1)) {
          const i = pb.decode(f.get(1));
          clearTimeout(timer);
          s.initialized = true;
          initState = { clientHandleId: u32(i.get(1)), rootResourceId: u32(i.get(2)) };
          everInitialized = true;
          onInit();
          const st = initState;
          for (const w of initWaiters.splice(0)) w.resolve(st);
        } else if (f.has(2)) {
          releaseId(u32(pb.decode(f.get(2)).get(1)), 'server-released');
        } else if (f.has(4)) {
          const id = u32(pb.decode(f.get(4)).get(1));
          if (id !== s.acked + 1 || id > s.nextControlId) {
            throw rcErr(`unexpected ResourceClient control acknowledgment ${id} after ${s.acked}`, 'CONNECTION_FAILED');
          }
          s.acked = id;
          wakeAcks(s);
        }
      }
    } catch (e) {
      failure = e;
    } finally {
      clearTimeout(timer);
      s.closed = true;
      if (s.call && !s.call.done) s.call.cancel();
      s.call?.close();
      const closed = rcErr('ResourceClient control stream closed', 'CONNECTION_FAILED');
      for (const w of s.waiters.splice(0)) w.reject(closed);
      if (session === s) session = null;
      if (s.initialized && !disposed && s.generation === generation) connectionLost();
    }
    if (s.timedOut) throw rcErr(TIMEOUT_TEXT, 'CONNECTION_FAILED');
    if (failure && !(failure.code === 'ERR_RPC_ABORT' && disposed)) throw failure;
    throw rcErr(s.initialized ? 'ResourceClient stream closed' : 'ResourceClient stream closed before init', 'CONNECTION_FAILED');
  };

  // Attempts under backoff until disposed; before the first init a failure ends the loop.
  const runLoop = async () => {
    if (looping) return;
    looping = true;
    let backoff = 100;
    try {
      while (!disposed) {
        try {
          await attempt(() => { backoff = 100; });
        } catch (e) {
          if (disposed) break;
          if (!everInitialized) {
            failWaiters(rcErr('Failed to initialize client connection: ' + e.message, 'CONNECTION_FAILED', e));
            break;
          }
          const quiet = e.message === TIMEOUT_TEXT || /stream (reset|closed)/.test(e.message);
          if (!quiet) console.warn('Retry: retrying after error', e);
        }
        if (disposed) break;
        const wait = backoff / 2 + Math.random() * (backoff / 2);
        backoff = Math.min(backoff * 2, 5000);
        await new Promise((r) => {
          const t = setTimeout(() => { wakeBackoff = null; r(); }, wait);
          wakeBackoff = () => { clearTimeout(t); wakeBackoff = null; r(); };
        });
      }
    } finally {
      looping = false;
    }
  };

  const checkOpen = () => {
    if (disposed) throw rcErr('Client has been disposed', 'CLIENT_DISPOSED');
  };
  const ensureInitialized = () => {
    if (disposed) return Promise.reject(rcErr('Client has been disposed', 'CLIENT_DISPOSED'));
    if (initState && session?.initialized && !session.closed) return Promise.resolve(initState);
    const p = new Promise((resolve, reject) => initWaiters.push({ resolve, reject }));
    runLoop();
    return p;
  };

  // The call routes of one resource: each call waits for the controls sent before it, then
  // opens its own ResourceRpc stream that must be acknowledged before the call's packets flow.
  const routeOpener = (h) => async (callSignal) => {
    if (h.released) throw rcErr(`resource ${h.id} was released`, 'INVALID_RESOURCE');
    await waitForControls(callSignal);
    const route = await rpc.openCall(RS, 'ResourceRpc', pb.encode([[1, 'm', pb.encode([[1, 'v', h.id]])]]));
    const timer = setTimeout(() => route.cancel(), CONNECT_TIMEOUT_MS);
    let ok = false;
    try {
      const ack = await route.recv().catch((e) => {
        if (route.done && !ok) throw rcErr(TIMEOUT_TEXT, 'CONNECTION_FAILED', e);
        throw e;
      });
      const f = ack ? pb.decode(ack) : new Map();
      if (!f.has(2)) throw new Error('expected ResourceRpc acknowledgement');
      const af = pb.decode(f.get(2));
      if (af.has(1)) {
        const failure = decodeFailure(af.get(1));
        if (failure.code === 1 || failure.code === 3 || failure.code === 5) releaseId(h.id, 'server-released');
        throw new ResourceFailureError(failure);
      }
      ok = true;
    } finally {
      clearTimeout(timer);
      if (!ok) { if (!route.done) route.cancel(); route.close(); }
    }
    return {
      writePacket: (p) => route.send(pb.encode([[3, 'm', p]])),
      async readPacket() {
        const m = await route.recv();
        if (m === null) return null;
        const rf = pb.decode(m);
        if (!rf.has(3)) throw new Error('expected ResourceRpc data');
        return rf.get(3);
      },
      abandon() { route.send(pb.encode([[4, 'm', new Uint8Array()]])).catch(() => {}); },
      close() { route.closeSend().catch(() => {}).finally(() => route.close()); },
      abort() { route.cancel(); },
    };
  };

  const createRef = (id) => {
    checkOpen();
    id = u32(id);
    let set = resources.get(id);
    if (!set) {
      set = new Set();
      resources.set(id, set);
      sendControl([[3, 'm', pb.encode([[1, 'v', id]])]]);
    }
    let client = null;
    const h = {
      id,
      released: false,
      markReleased() { h.released = true; client = null; },
      get client() {
        if (h.released) return releasedClient();
        if (!client) client = newRpcClient(routeOpener(h));
        return client;
      },
      createRef(other) {
        if (h.released) throw rcErr(`Cannot create ref from released resource ${id}`, 'INVALID_RESOURCE');
        return createRef(other);
      },
      createResource(other, Cls = Resource) { return new Cls(h.createRef(other)); },
      release() {
        if (h.released) return;
        h.markReleased();
        set.delete(h);
        if (!set.size && resources.get(id) === set) {
          resources.delete(id);
          sendControl([[4, 'm', pb.encode([[1, 'v', id]])]]);
          tell(events, { resourceId: id, reason: 'client-released' });
        }
      },
    };
    h[Symbol.dispose] = () => h.release();
    set.add(h);
    return h;
  };

  // ---- attached resources: the server calls resources this client serves ----
  let attach = null;
  let attachOpening = null;
  const closeAttach = (a = attach) => {
    if (!a || a.closed) return;
    a.closed = true;
    if (attach === a) attach = null;
    const err = rcErr('Resource attach session closed', 'ATTACH_SESSION_CLOSED');
    for (const p of a.pending.values()) if (!p.aborted) p.reject(err);
    a.pending.clear();
    const entries = [...a.attached.values()];
    a.attached.clear();
    for (const e of entries) {
      try { e.release?.(); } catch (err2) { console.error('Error in event listener:', err2); }
    }
    a.mux.goAway();
    if (!a.call.done) a.call.cancel();
    a.call.close();
  };
  const resetConnection = () => {
    closeAttach();
    releaseAll('connection-lost');
    initState = null;
    failWaiters(rcErr('Resource generation was replaced', 'CONNECTION_FAILED'));
    session?.abort?.();
    generation++;
    tell(lostEvents);
  };
  const openAttach = async () => {
    checkOpen();
    if (attach && !attach.closed) return attach;
    if (attachOpening) return attachOpening;
    attachOpening = (async () => {
      const st = await ensureInitialized();
      const call = await rpc.openCall(RS, 'ResourceAttach', pb.encode([[1, 'm', pb.encode([[1, 'v', st.clientHandleId]])]]));
      const first = await call.recv().catch((e) => { call.close(); throw e; });
      const fail = (e) => { if (!call.done) call.cancel(); call.close(); throw e; };
      if (!first) fail(new Error('stream closed before ack'));
      const f = pb.decode(first);
      if (!f.has(1)) fail(new Error('expected ack packet'));
      const ack = pb.decode(f.get(1));
      if (ack.has(1)) {
        const failure = decodeFailure(ack.get(1));
        if (failure.code === 2) {
          call.close();
          resetConnection();
          throw rcErr('Resource attach client was released', 'CONNECTION_FAILED');
        }
        fail(new ResourceFailureError(failure));
      }
      const a = { call, closed: false, nextAttachId: 0, pending: new Map(), attached: new Map(), queue: Promise.resolve() };
      a.send = (fields) => {
        const msg = pb.encode(fields);
        a.queue = a.queue.then(() => call.send(msg)).catch(() => {});
      };
      a.mux = new YamuxSession((bytes) => a.send([[4, 'm', bytes]]), (ys) => {
        serveAttached(new PacketStream(ys)).catch((e) => console.error('attached call failed:', e));
      });
      const serveAttached = rpcServer((service, method) => {
        const slash = service.indexOf('/');
        if (slash <= 0 || !/^[0-9]+$/.test(service.slice(0, slash))) return undefined;
        const e = a.attached.get(Number(service.slice(0, slash)));
        return e ? e.lookup(service.slice(slash + 1), method) : undefined;
      });
      attach = a;
      (async () => {
        try {
          for (;;) {
            const m = await call.recv();
            if (!m) break;
            const r = pb.decode(m);
            if (r.has(2)) {
              const ad = pb.decode(r.get(2));
              const attachId = u32(ad.get(1)), resourceId = u32(ad.get(3));
              const p = a.pending.get(attachId);
              if (!p) continue;
              a.pending.delete(attachId);
              if (p.aborted) {
                if (!ad.has(2)) a.send([[3, 'm', pb.encode([[1, 'v', resourceId]])]]);
                continue;
              }
              if (ad.has(2)) p.reject(new ResourceFailureError(decodeFailure(ad.get(2))));
              else p.resolve(resourceId);
            } else if (r.has(3)) {
              const id = u32(pb.decode(r.get(3)).get(1));
              const e = a.attached.get(id);
              if (e) { a.attached.delete(id); e.release?.(); }
            } else if (r.has(4)) {
              a.mux.push(r.get(4));
            }
          }
        } catch (e) {
          if (!a.closed) console.error('resource attach session failed:', e);
        } finally {
          closeAttach(a);
        }
      })();
      return a;
    })();
    try {
      return await attachOpening;
    } finally {
      attachOpening = null;
    }
  };
  const addOnce = (a, label, lookup, addSignal, release) => new Promise((resolve, reject) => {
    if (addSignal?.aborted) { reject(abortError()); return; }
    const attachId = ++a.nextAttachId;
    const p = { aborted: false, resolve, reject };
    a.pending.set(attachId, p);
    const onAbort = () => { p.aborted = true; reject(abortError()); };
    addSignal?.addEventListener('abort', onAbort, { once: true });
    p.resolve = (resourceId) => {
      addSignal?.removeEventListener('abort', onAbort);
      a.attached.set(resourceId, { lookup, release });
      let done = false;
      const cleanup = () => {
        if (done) return;
        done = true;
        const e = a.attached.get(resourceId);
        if (!e) return;
        a.attached.delete(resourceId);
        if (!a.closed) a.send([[3, 'm', pb.encode([[1, 'v', resourceId]])]]);
        e.release?.();
      };
      resolve({ resourceId, cleanup, release: cleanup, [Symbol.dispose]: cleanup });
    };
    p.reject = (e) => { addSignal?.removeEventListener('abort', onAbort); reject(e); };
    a.send([[2, 'm', pb.encode([[1, 'v', attachId], [2, 's', label ?? '']])]]);
  });
  const attachResource = async (label, lookup, addSignal, release) => {
    for (let tries = 0; ; tries++) {
      const a = await openAttach();
      try {
        return await addOnce(a, label, lookup, addSignal, release);
      } catch (e) {
        if (tries < 3 && e?.code === 'ATTACH_SESSION_CLOSED' && attach !== a && !disposed) continue;
        throw e;
      }
    }
  };

  const dispose = (reason = 'CLIENT_DISPOSED') => {
    if (disposed) return;
    const firstPending = !everInitialized;
    disposed = true;
    disposeReason = reason;
    wakeBackoff?.();
    failWaiters(reason === 'CLIENT_CANCELLED' && firstPending
      ? rcErr('Client initialization was cancelled', 'CLIENT_CANCELLED')
      : rcErr('Resource client is closed', reason));
    const s = session;
    if (s && reason !== 'CONNECTION_FAILED') {
      for (const id of resources.keys()) sendControl([[4, 'm', pb.encode([[1, 'v', id]])]]);
      s.queue = s.queue.then(() => s.call.closeSend()).catch(() => {});
    } else {
      s?.abort?.();
    }
    closeAttach();
    releaseAll('client-disposed');
    initState = null;
    events.clear();
    lostEvents.clear();
  };

  const rc = {
    ensureInitialized,
    async accessRootResource() {
      const st = await ensureInitialized();
      return createRef(st.rootResourceId);
    },
    createRef,
    createResource: (id, Cls = Resource) => new Cls(createRef(id)),
    attachResource,
    attachRawInvoker: attachResource,
    attachResourceTree: attachResource,
    // Listeners of released handles: {resourceId, reason}; the function removes the listener.
    onResourceReleased(fn) { events.add(fn); return () => events.delete(fn); },
    onConnectionLost(fn) { lostEvents.add(fn); return () => lostEvents.delete(fn); },
    get connectionGeneration() { return generation; },
    get disposed() { return disposed; },
    get disposeReason() { return disposeReason; },
    dispose,
    [Symbol.dispose]: () => dispose(),
  };
  signal?.addEventListener('abort', () => dispose('CLIENT_CANCELLED'), { once: true });
  return rc;
}

// The plugin host root: the resource every plugin starts from.
const PHR = 'kiln.plugin.host.PluginHostResourceService';
class PluginHostRoot extends Resource {
  async #child(method, req, signal) {
    const resp = await this.client.request(PHR, method, req ?? new Uint8Array(), signal);
    return this.ref.createRef(pb.decode(resp).get(1) ?? 0);
  }
  accessAssetsFS(signal) { return this.#child('AccessAssetsFS', null, signal); }
  accessDistFS(signal) { return this.#child('AccessDistFS', null, signal); }
  accessVolume(signal) { return this.#child('AccessVolume', null, signal); }
  async accessStateAtom(storeId = '', signal) {
    return new StateAtom(await this.#child('AccessStateAtom', pb.encode([[1, 's', storeId]]), signal));
  }
  accessDesktopTray(signal) { return this.#child('AccessDesktopTray', null, signal); }
  async getPluginInfo(signal) {
    const f = pb.decode(await this.client.request(PHR, 'GetPluginInfo', new Uint8Array(), signal));
    return { pluginId: pb.str(f.get(1)), entrypoint: pb.str(f.get(2)) };
  }
  async completeInitialCapabilityRegistration(signal) {
    await this.client.request(PHR, 'CompleteInitialCapabilityRegistration', new Uint8Array(), signal);
  }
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

// Message types as plain objects: fields by name with their number and kind ('s' string, 'v'
// number, 'b' boolean, 'm' record bytes, a trailing '*' for repeated fields).
function messageType(name, fields) {
  const list = Object.entries(fields).map(([key, def]) => ({ key, num: def[0], kind: def[1].replace('*', ''), rep: def[1].endsWith('*') }));
  return {
    name,
    encode(obj = {}) {
      const out = [];
      for (const f of list) {
        const v = obj[f.key];
        const vals = f.rep ? (v ?? []) : [v];
        for (const x of vals) out.push([f.num, f.kind === 'b' ? 'v' : f.kind, x]);
      }
      return pb.encode(out);
    },
    decode(bytes) {
      const all = pb.decodeAll(bytes);
      const obj = {};
      for (const f of list) {
        const vals = all.get(f.num) ?? [];
        const conv = (x) => (f.kind === 's' ? pb.str(x) : f.kind === 'b' ? !!x : x);
        if (f.rep) obj[f.key] = vals.map(conv);
        else obj[f.key] = vals.length ? conv(vals[vals.length - 1]) : f.kind === 's' ? '' : f.kind === 'b' ? false : f.kind === 'v' ? 0 : undefined;
      }
      return obj;
    },
    fromJson(raw = {}) {
      const obj = {};
      for (const f of list) {
        const snake = f.key.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase());
        const v = raw[f.key] ?? raw[snake];
        obj[f.key] = v ?? (f.rep ? [] : f.kind === 's' ? '' : f.kind === 'b' ? false : f.kind === 'v' ? 0 : undefined);
      }
      return obj;
    },
  };
}
const protos = {
  PluginStartInfo: messageType('kiln.plugin.PluginStartInfo',
    { instanceId: [1, 's'], pluginId: [2, 's'], instanceKey: [3, 's'], manifestRoot: [4, 's'] }),
  GetPluginInfoRequest: messageType('kiln.plugin.GetPluginInfoRequest', {}),
  GetPluginInfoResponse: messageType('kiln.plugin.GetPluginInfoResponse', {
    pluginId: [1, 's'], manifestRef: [2, 'm'], hostVolumeInfo: [3, 'm'], standalone: [4, 'b'],
    hostStorageId: [5, 's'], historical: [6, 'b'], prepared: [7, 'b'], instanceKey: [8, 's'],
  }),
  ExecControllerRequest: messageType('bus.controller.exec.ExecControllerRequest',
    { configSet: [1, 'm'], configSetYaml: [2, 's'], configSetYamlOverwrite: [3, 'b'] }),
  ExecControllerResponse: messageType('bus.controller.exec.ExecControllerResponse',
    { id: [1, 's'], status: [2, 'v'], controllerInfo: [3, 'm'], errorInfo: [4, 's'] }),
  LoadPluginRequest: messageType('kiln.plugin.LoadPluginRequest',
    { pluginId: [1, 's'], instanceKey: [2, 's'], manifests: [3, 'm*'], manifestRoot: [4, 's'] }),
  LoadPluginResponse: messageType('kiln.plugin.LoadPluginResponse', { pluginStatus: [1, 'm'] }),
  RpcStreamPacket: messageType('rpc.rpcstream.RpcStreamPacket', { init: [1, 'm'], ack: [2, 'm'], data: [3, 'm'] }),
};

// The services a plugin reaches, by method kind (see serviceClient).
const SERVICES = {
  'kiln.plugin.PluginHost': { GetPluginInfo: 'u', ExecController: 's', LoadPlugin: 's', PluginRpc: 'b', PluginFsRpc: 'b', WatchPluginStatus: 's' },
  'kiln.plugin.Plugin': { PluginRpc: 'b' },
  'kiln.plugin.UpdateGuard': { Prepare: 'u' },
  'kiln.plugin.Activation': { Check: 'u', Activate: 'u' },
  'resource.ResourceService': { ResourceClient: 'b', ResourceRpc: 'b', ResourceAttach: 'b' },
  'resource.state.StateAtomResourceService': { GetState: 'u', SetState: 'u', WatchState: 's' },
  'kiln.plugin.host.PluginHostResourceService': {
    AccessAssetsFS: 'u', AccessDistFS: 'u', AccessVolume: 'u', AccessStateAtom: 'u', AccessDesktopTray: 'u',
    GetPluginInfo: 'u', CompleteInitialCapabilityRegistration: 'u', WatchSmeltryWorker: 's',
  },
  'kiln.web.plugin.WebPlugin': { HandleRpc: 'b' },
  'echo.Echoer': { Echo: 'u', EchoServerStream: 's', EchoClientStream: 'c', EchoBidiStream: 'b' },
};
const clientsOf = (client) => Object.fromEntries(Object.entries(SERVICES).map(([id, m]) => [id, serviceClient(client, id, m)]));

async function startPlugin() {
  const mod = await imported;
  if (typeof mod?.default !== 'function') {
    throw new Error(`shared-worker: Imported module "${scriptPath}" does not have a default export function.`);
  }
  const startInfo = startInfoText ? protos.PluginStartInfo.fromJson(JSON.parse(atob(startInfoText))) : {};
  const abort = new AbortController();
  const client = newRpcClient(openStream);
  const resourceClient = newResourceClient(client, abort.signal);
  const pluginHost = serviceClient(client, 'kiln.plugin.PluginHost', SERVICES['kiln.plugin.PluginHost']);
  const api = {
    startInfo,
    openStream,
    client,
    pluginHost,
    services: clientsOf(client),
    serviceClient: (c, id, methods) => serviceClient(c, id, methods ?? SERVICES[id] ?? {}),
    handleStreamCtr,
    resourceClient,
    Resource,
    StateAtom,
    PluginHostRoot,
    ResourceClientError,
    ResourceFailureError,
    rpcServer,
    newRpcClient,
    pb,
    protos,
    constants: {
      KILN_HTTP_PREFIX: '/b/', PLUGIN_DIST_HTTP_PREFIX: '/b/pd/', PLUGIN_ASSETS_HTTP_PREFIX: '/b/pa/',
      PLUGIN_WEB_PKG_HTTP_PREFIX: '/b/pkg/', PLUGIN_HTTP_PREFIX: '/p/',
    },
    utils: {
      pluginHttpPath: (id, ...parts) => '/p/' + id + (parts.length && parts[0].startsWith('/') ? '' : '/') + parts.join(''),
      pluginDistHttpPath: (id, p) => '/b/pd/' + id + (p.startsWith('/') ? '' : '/') + p,
      pluginAssetHttpPath: (id, p) => '/b/pa/' + id + (p.startsWith('/') ? '' : '/') + p,
    },
    // Streams to one of another plugin's components, carried by the host's PluginRpc.
    buildPluginOpenStream: (pluginId, suffix) => async () => {
      const call = await pluginHost.PluginRpc();
      try {
        return await openComponentStream(call, suffix ? `${pluginId}/${suffix}` : pluginId);
      } catch (e) {
        call.close();
        throw e;
      }
    },
  };
  const lifetime = new Promise(() => {});
  retain(mod); retain(api); retain(abort); retain(lifetime);

  const ret = await mod.default(api, abort.signal, undefined);
  if (ret && typeof ret === 'object' && ('startup' in ret || 'done' in ret)) {
    if (ret.done) Promise.resolve(ret.done).catch((e) => fatal('plugin failed after startup', e));
    await ret.startup;
  }
  const root = new PluginHostRoot(await resourceClient.accessRootResource());
  try {
    await root.completeInitialCapabilityRegistration(abort.signal);
  } finally {
    root.release();
  }
  await lifetime;
}

startPlugin().catch((e) => fatal('startPlugin exited w/error', e));
