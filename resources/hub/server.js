'use strict';
// Local hub: runs the speech engine, relays its events to viewers, takes PCM
// from recorders, and keeps a local account store. Serves the app on
// 127.0.0.1 and phones on the local network over HTTPS, behind the pairing code.

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { spawn, execFile, execFileSync } = require('node:child_process');
const { WebSocketServer } = require('ws');

const env = process.env;
const HOST = '127.0.0.1';
const MODES = ['fast', 'accurate', 'dictation'];
const APP_MODES = ['transcribe', 'autoai'];
const MAX_ENTRIES = 800;
const DEFAULT_PORT = 8424;
const MAX_ENGINE_BACKLOG = 320000;   // 10 s of PCM waiting for the engine
const MAX_VIEWER_BACKLOG = 4 << 20;  // bytes queued for a viewer that stopped reading
const KILL_AFTER_MS = 3000;
const RESTART_FIRST_MS = 1000;       // engine restarts wait 1 s, 2 s, 4 s … up to 30 s
const RESTART_MAX_MS = 30000;
const ENGINE_STABLE_MS = 20000;      // an engine up this long since ready counts as working
const TRANSCRIPT_TAIL = 32;          // newest saved lines a revise rewrites in place
const CODE_TTL_MS = 10 * 60 * 1000;
const CODE_ATTEMPTS = 5;
const TRIAL_MS = 10 * 60 * 1000;
const PAIR_MISSES = 5;                    // wrong pairing codes before an address is refused
const PAIR_BLOCK_MS = 10 * 60 * 1000;     // how long it is refused
const MAX_PAIR_CLIENTS = 4096;            // addresses whose misses are remembered
const CERT_DAYS = 397;
const CERT_RENEW_MS = 30 * 24 * 3600 * 1000;  // a certificate this close to its end is made anew
const LAST_PORT_WAIT_MS = 2000;           // a restarted hub waits this long for its last port

// ---------------------------------------------------------------- settings

function dirFromEnv(name, fallback) {
  const v = env[name];
  return v ? v.replace(/\/+$/, '') || '/' : fallback;
}

function parsePort(text) {
  if (text === undefined || text === '') return null;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) {
    console.error(`TOLVAN_HUB_PORT must be a port number, got "${text}"`);
    process.exit(1);
  }
  return n;
}

const dataDir = dirFromEnv('TOLVAN_DATA_DIR',
  path.join(env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share'), 'Parlora'));
const cfg = {
  port: parsePort(env.TOLVAN_HUB_PORT),
  whisperBin: env.TOLVAN_WHISPER_BIN || path.join(__dirname, '..', 'tolvan-whisper'),
  asrBin: env.TOLVAN_ASR_BIN || path.join(__dirname, '..', 'tolvan-asr'),
  modelsDir: dirFromEnv('TOLVAN_MODELS_DIR', path.join(__dirname, '..', 'models')),
  certDir: dirFromEnv('TOLVAN_CERT_DIR', path.join(dataDir, 'certs')),
  vocabDir: dirFromEnv('TOLVAN_VOCAB_DIR', path.join(dataDir, 'vocabulary')),
  dataDir,
  locale: env.TOLVAN_LOCALE || 'en_US',
  quiet: env.TOLVAN_QUIET === '1',
  updates: env.TOLVAN_UPDATES === '1',
  updateFeed: env.TOLVAN_UPDATE_FEED || path.join(dataDir, 'update-feed'),
};

// One line per call: line breaks and other control characters (from outside
// text: addresses, engine output, query strings) are written escaped.
function escapeChar(ch) {
  const named = { '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };
  return named[ch] || `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`;
}
function log(text) { process.stderr.write(String(text).replace(/[\\\p{Cc}\u2028\u2029]/gu, escapeChar) + '\n'); }
function chatter(text) { if (!cfg.quiet) log(text); }

// ---------------------------------------------------------------- state

const state = {
  mode: MODES.includes(env.TOLVAN_MODE) ? env.TOLVAN_MODE : 'fast',
  appMode: 'transcribe',
  engine: 'whisper',
};

const session = {
  entries: [],     // {id, kind, text, ...}
  partial: '',
  maxId: 0,        // highest transcript line id handed out, never reused
  aiId: 0,
  file: null,      // saved transcript of this session
  fileSize: 0,     // bytes this hub has written to it
  tail: [],        // newest saved lines {id, text, offset}, oldest first
  older: [],       // the saved lines before those {id, offset, len}, oldest first
  olderIndex: new Map(),  // id -> index in older of the newest line with it
};

const viewers = new Set();
const recorders = [];  // newest last; only the newest one feeds the engine
const children = new Set();
let shuttingDown = false;
let server = null;     // 127.0.0.1, plain HTTP: the app and this computer's browser
let lanServer = null;  // the local network address, HTTPS, behind the pairing code

// A viewer that stops reading would make the hub queue without end: once its
// backlog passes the bound it is disconnected (on reconnecting it gets the
// history again).
function sendText(ws, text) {
  if (ws.readyState !== 1) return;
  if (ws.bufferedAmount > MAX_VIEWER_BACKLOG) {
    log(`a viewer stopped reading (${ws.bufferedAmount} bytes queued); disconnecting it`);
    viewers.delete(ws);
    ws.terminate();
    return;
  }
  ws.send(text);
}
function send(ws, msg) { sendText(ws, JSON.stringify(msg)); }
function broadcast(msg) {
  const text = JSON.stringify(msg);
  for (const ws of viewers) sendText(ws, text);
}
function broadcastStatus(stateName, reason) {
  const msg = { type: 'status', state: stateName };
  if (reason) msg.reason = reason;
  broadcast(msg);
}

// ---------------------------------------------------------------- engines

function isExecutable(p) {
  if (!p) return false;
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch { return false; }
}

function listModels() {
  let names = [];
  try { names = fs.readdirSync(cfg.modelsDir); } catch { /* no models folder */ }
  const whisper = [];
  let vad = null;
  for (const name of names.sort()) {
    if (!/^ggml-.*\.bin$/.test(name)) continue;
    const full = path.join(cfg.modelsDir, name);
    let st;
    try { st = fs.statSync(full); } catch { continue; }
    if (!st.isFile()) continue;
    if (/^ggml-silero/i.test(name)) { if (!vad) vad = full; continue; }
    whisper.push({ path: full, size: st.size });
  }
  whisper.sort((a, b) => a.size - b.size);
  return { whisper, vad };
}

function availableEngines() {
  const list = [];
  if (listModels().whisper.length && isExecutable(cfg.whisperBin)) list.push('whisper');
  if (isExecutable(cfg.asrBin)) list.push('apple');
  return list;
}

function vocabFile(name) {
  const p = path.join(cfg.vocabDir, name);
  try { return fs.statSync(p).isFile() ? p : null; } catch { return null; }
}

function engineCommand(id) {
  if (id === 'whisper') {
    const { whisper, vad } = listModels();
    if (!whisper.length) return null;
    // The largest model decodes finals; a smaller one, when present, runs live.
    const main = whisper[whisper.length - 1].path;
    const args = ['--model', main];
    if (whisper.length > 1) args.push('--live-model', whisper[0].path);
    if (vad) args.push('--vad-model', vad);
    args.push('--mode', state.mode);
    const terms = vocabFile('prompt-terms.txt');
    if (terms) args.push('--prompt-terms', terms);
    const vocab = vocabFile('default.txt');
    if (vocab) args.push('--vocab', vocab);
    return { bin: cfg.whisperBin, args };
  }
  const args = ['--locale', cfg.locale, '--mode', state.mode];
  const vocab = vocabFile('default.txt');
  if (vocab) args.push('--vocab', vocab);
  return { bin: cfg.asrBin, args };
}

// Engines get the hub's environment without its secrets.
function engineEnv() {
  const out = { ...env };
  for (const def of PROVIDERS) delete out[def.keyEnv];
  delete out.PARLORA_VAULT_KEY;
  return out;
}

const engine = {
  child: null,
  gen: 0,
  ready: false,
  gpu: undefined,
  gpuDevice: null,    // promise of the GPU probe's answer (whisper only)
  hasGPU: undefined,
  model: undefined,
  idBase: 0,
  lastError: '',
  backoff: RESTART_FIRST_MS,
  restartTimer: null,
  stableTimer: null,
  overloaded: false,
  ending: null,       // a stopped engine that has not exited yet
  startWaiting: false,
};

// The whisper engine's ready line says "gpu": false both when the machine has
// no GPU device and when one was there and failed to start; its --gpu-check
// probe (status 0: a device, 3: none) tells the two apart. Asked once per
// program, beside the engine's start; resolves to true, false, or null when
// the probe gave no answer.
const gpuProbes = new Map();

function gpuDevice(bin) {
  if (!gpuProbes.has(bin)) {
    gpuProbes.set(bin, new Promise((resolve) => {
      const child = execFile(bin, ['--gpu-check'], { timeout: 15000, env: engineEnv() }, (err) => {
        children.delete(child);
        const device = !err ? true : err.code === 3 ? false : null;
        log(`GPU device: ${device === null ? 'unknown' : device ? 'yes' : 'none'}`);
        resolve(device);
      });
      children.add(child);
    }));
  }
  return gpuProbes.get(bin);
}

function engineMessage() {
  const msg = { type: 'engine', engine: state.engine, engines: availableEngines() };
  const engineInfo = {};
  // Decoding on the CPU of a machine without a GPU device is no failure:
  // "gpu" is false only when the probe found a device (or could not tell).
  if (engine.gpu === true || (engine.gpu === false && (engine.hasGPU === true || engine.hasGPU === null))) {
    engineInfo.gpu = engine.gpu;
  }
  if (engine.model) engineInfo.model = engine.model;
  if (Object.keys(engineInfo).length) msg.engineInfo = engineInfo;
  return msg;
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try { child.stdin.end(); } catch { /* already closed */ }
  child.kill('SIGTERM');
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }, KILL_AFTER_MS);
  timer.unref();
  child.once('exit', () => clearTimeout(timer));
}

// The next engine starts only once the stopped one has exited (stopChild
// kills it after its grace time): switches quicker than that fold into one
// start, with the settings of the last one, and engines never pile up.
function retireEngine() {
  engine.gen++;
  clearTimeout(engine.restartTimer);
  engine.restartTimer = null;
  clearTimeout(engine.stableTimer);
  engine.stableTimer = null;
  const child = engine.child;
  if (child && child.exitCode === null && child.signalCode === null) {
    engine.ending = child;
    const ended = () => {
      if (engine.ending !== child) return;
      engine.ending = null;
      if (engine.startWaiting) {
        engine.startWaiting = false;
        startEngine();
      }
    };
    child.once('exit', ended);
    child.once('error', ended);
    stopChild(child);
  }
  engine.child = null;
  engine.ready = false;
  engine.gpu = undefined;
  engine.hasGPU = undefined;
  engine.model = undefined;
  engine.overloaded = false;
}

function startEngine() {
  retireEngine();
  if (shuttingDown) return;
  if (engine.ending) {
    engine.startWaiting = true;
    return;
  }
  const gen = engine.gen;
  const cmd = engineCommand(state.engine);
  if (!cmd || !isExecutable(cmd.bin)) {
    const reason = cmd ? `engine program not found: ${cmd.bin || '(not set)'}`
      : `no whisper model in ${cfg.modelsDir}`;
    log(`cannot start the ${state.engine} engine: ${reason}`);
    broadcastStatus('error', reason);
    return;
  }
  engine.gpuDevice = state.engine === 'whisper' ? gpuDevice(cmd.bin) : null;
  // Ids of a new engine run continue after every id already handed out.
  engine.idBase = session.maxId;
  engine.lastError = '';
  log(`starting ${state.engine} engine: ${path.basename(cmd.bin)} ${cmd.args.join(' ')}`);
  let child;
  try {
    child = spawn(cmd.bin, cmd.args, { stdio: ['pipe', 'pipe', 'pipe'], env: engineEnv() });
  } catch (err) {
    log(`could not start the engine: ${err.message}`);
    broadcastStatus('error', err.message);
    scheduleRestart(gen);
    return;
  }
  engine.child = child;
  children.add(child);
  child.stdin.on('error', () => { /* the engine went away; its exit is handled below */ });
  child.stdin.on('drain', () => {
    if (gen === engine.gen && engine.overloaded) {
      engine.overloaded = false;
      if (recorders.length) broadcastStatus('listening');
    }
  });
  readLines(child.stdout, (line) => { if (gen === engine.gen) onEngineLine(line); });
  readLines(child.stderr, (line) => chatter(line));
  let ended = false;
  const onEnd = (what) => {
    if (ended) return;
    ended = true;
    children.delete(child);
    if (shuttingDown || gen !== engine.gen) return;
    engine.child = null;
    engine.ready = false;
    clearTimeout(engine.stableTimer);
    engine.stableTimer = null;
    const delay = scheduleRestart(gen);
    const retry = `starting it again in ${Math.round(delay / 1000)} s`;
    log(`${state.engine} engine ${what}${engine.lastError ? `: ${engine.lastError}` : ''}; ${retry}`);
    broadcastStatus('error', `${engine.lastError || `engine ${what}`}; ${retry}`);
  };
  child.on('error', (err) => onEnd(`failed: ${err.message}`));
  child.on('exit', (code, signal) => onEnd(signal ? `ended by ${signal}` : `exited with status ${code}`));
}

// Each failure in a row doubles the wait before the next start; the wait
// goes back to the first step only once an engine has stayed up for a while.
function scheduleRestart(gen) {
  if (shuttingDown || gen !== engine.gen) return 0;
  const delay = engine.backoff;
  engine.backoff = Math.min(engine.backoff * 2, RESTART_MAX_MS);
  engine.restartTimer = setTimeout(() => { if (gen === engine.gen) startEngine(); }, delay);
  return delay;
}

function switchEngine() {
  broadcastStatus('switching');
  if (session.partial) {
    session.partial = '';
    broadcast({ type: 'partial', text: '' });
  }
  engine.backoff = RESTART_FIRST_MS;
  startEngine();
}

function feedEngine(buf) {
  const child = engine.child;
  if (!child || !child.stdin.writable) return;
  if (child.stdin.writableLength > MAX_ENGINE_BACKLOG) {
    if (!engine.overloaded) {
      engine.overloaded = true;
      broadcastStatus('overloaded');
    }
    return;
  }
  child.stdin.write(buf);
}

function readLines(stream, onLine) {
  let buf = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buf += chunk;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i).replace(/\r$/, '');
      buf = buf.slice(i + 1);
      if (line.trim()) onLine(line);
    }
    if (buf.length > 1 << 20) buf = '';
  });
  stream.on('end', () => { if (buf.trim()) onLine(buf); buf = ''; });
}

function str(v) { return typeof v === 'string' ? v : ''; }

// An engine's utterance id as a session id; null unless it is a positive
// integer that stays exact after the run's offset is added.
function sessionId(v) {
  if (!Number.isSafeInteger(v) || v < 1) return null;
  const id = engine.idBase + v;
  return Number.isSafeInteger(id) ? id : null;
}

// Support files are the user's to edit. Only a regular file up to `limit`
// bytes is read: a FIFO, a device or a huge file would stall the hub. The
// path is checked before it is opened (opening a device can have effects of
// its own) and the open file again; the open never waits, for a FIFO put in
// place between the two. Throws with the reason.
const MAX_SUPPORT_FILE = 1 << 20;

function supportFileProblem(st, limit) {
  if (!st.isFile()) return 'not a regular file';
  if (st.size > limit) return `larger than ${limit} bytes`;
  return null;
}

function readSupportFile(file, limit = MAX_SUPPORT_FILE) {
  let problem = supportFileProblem(fs.statSync(file), limit);
  if (problem) throw new Error(problem);
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    problem = supportFileProblem(fs.fstatSync(fd), limit);
    if (problem) throw new Error(problem);
    const parts = [];
    let total = 0;
    for (;;) {
      const chunk = Buffer.allocUnsafe(64 * 1024);
      const n = fs.readSync(fd, chunk, 0, chunk.length, null);
      if (n === 0) break;
      total += n;
      if (total > limit) throw new Error(`larger than ${limit} bytes`);
      parts.push(chunk.subarray(0, n));
    }
    return Buffer.concat(parts).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

async function readSupportFileAsync(file, limit = MAX_SUPPORT_FILE) {
  let problem = supportFileProblem(await fs.promises.stat(file), limit);
  if (problem) throw new Error(problem);
  const fh = await fs.promises.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    problem = supportFileProblem(await fh.stat(), limit);
    if (problem) throw new Error(problem);
    const buf = Buffer.allocUnsafe(limit + 1);
    let total = 0;
    for (;;) {
      const { bytesRead } = await fh.read(buf, total, buf.length - total, null);
      if (bytesRead === 0) break;
      total += bytesRead;
      if (total > limit) throw new Error(`larger than ${limit} bytes`);
    }
    return buf.toString('utf8', 0, total);
  } finally {
    await fh.close();
  }
}

// corrections.txt: "heard => meant" per line, matched without regard to case
// on word boundaries; read again whenever the file changes.
let corrections = { mtime: null, rules: [] };

function correctionRules() {
  const file = path.join(cfg.vocabDir, 'corrections.txt');
  let st;
  try { st = fs.statSync(file); } catch { return []; }
  if (st.mtimeMs === corrections.mtime) return corrections.rules;
  const rules = [];
  let text = '';
  try { text = readSupportFile(file); } catch (err) { log(`corrections.txt is not used: ${err.message}`); }
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    const arrow = line.indexOf('=>');
    if (!line || line.startsWith('#') || arrow < 0) continue;
    const heard = line.slice(0, arrow).trim();
    const meant = line.slice(arrow + 2).trim();
    if (!heard) continue;
    const pattern = heard.split(/\s+/).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s+');
    rules.push({ re: new RegExp(`(?<![\\p{L}\\p{N}])${pattern}(?![\\p{L}\\p{N}])`, 'giu'), meant });
  }
  corrections = { mtime: st.mtimeMs, rules };
  return rules;
}

function corrected(text) {
  for (const rule of correctionRules()) text = text.replace(rule.re, () => rule.meant);
  return text;
}

function onEngineLine(line) {
  let ev;
  try { ev = JSON.parse(line); } catch { return; }
  if (!ev || typeof ev !== 'object' || Array.isArray(ev) || typeof ev.type !== 'string') return;
  switch (ev.type) {
    case 'ready': {
      engine.ready = true;
      const gen = engine.gen;
      clearTimeout(engine.stableTimer);
      engine.stableTimer = setTimeout(() => { if (gen === engine.gen) engine.backoff = RESTART_FIRST_MS; }, ENGINE_STABLE_MS);
      engine.stableTimer.unref();
      if (typeof ev.gpu === 'boolean' && state.engine === 'whisper') engine.gpu = ev.gpu;
      if (typeof ev.model === 'string') engine.model = ev.model;
      broadcast(ev);
      Promise.resolve(engine.gpuDevice).then((device) => {
        if (gen !== engine.gen) return;
        engine.hasGPU = device;
        broadcast(engineMessage());
        if (recorders.length) broadcastStatus('listening');
      });
      break;
    }
    case 'installing':
      broadcastStatus('installing');
      break;
    case 'partial':
      session.partial = str(ev.text);
      broadcast({ ...ev, text: session.partial });
      break;
    case 'final': {
      const id = sessionId(ev.id) ?? session.maxId + 1;
      session.maxId = Math.max(session.maxId, id);
      const entry = { id, kind: 'final', text: corrected(str(ev.text)) };
      if (typeof ev.start === 'number') entry.start = ev.start;
      if (typeof ev.end === 'number') entry.end = ev.end;
      addEntry(entry);
      session.partial = '';
      saveFinal(id, entry.text);
      broadcast({ ...ev, id, text: entry.text });
      maybeAskAI(entry.text);
      break;
    }
    case 'revise': {
      const id = sessionId(ev.id);
      if (id === null) return;
      const text = corrected(str(ev.text));
      const entry = session.entries.findLast((e) => e.kind === 'final' && e.id === id);
      if (entry) entry.text = text;
      saveRevise(id, text);
      broadcast({ ...ev, id, text });
      break;
    }
    case 'error':
      engine.lastError = str(ev.message);
      broadcast({ type: 'error', message: engine.lastError });
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- session

function addEntry(entry) {
  session.entries.push(entry);
  if (session.entries.length > MAX_ENTRIES) session.entries.splice(0, session.entries.length - MAX_ENTRIES);
}

function stamp() {
  return new Date().toISOString().replace(/\..*$/, '').replace(/:/g, '-').replace('T', '_');
}

// Folders the hub makes for the user's files are private to the user, also
// when an older run left them open to others.
function privateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  if ((fs.statSync(dir).mode & 0o077) !== 0) fs.chmodSync(dir, 0o700);
}

// A folder in the data folder, private together with the data folder and
// every folder between; returns its path.
function dataFolder(...parts) {
  let dir = cfg.dataDir;
  privateDir(dir);
  for (const part of parts) {
    dir = path.join(dir, part);
    privateDir(dir);
  }
  return dir;
}

// The saved transcript grows by one line per final and is written before
// viewers hear of a line, so it always holds what they were told. A revise
// of one of the newest lines rewrites the file from that line on; one of an
// older line makes a new copy of the file (see rewriteOlder).
function saveFinal(id, text) {
  session.tail.push({ id, text: text.trim(), offset: session.fileSize });
  if (session.tail.length > TRANSCRIPT_TAIL) {
    const l = session.tail.shift();
    session.older.push({ id: l.id, offset: l.offset, len: l.text ? Buffer.byteLength(l.text) + 1 : 0 });
    session.olderIndex.set(l.id, session.older.length - 1);
  }
  writeTail(session.tail.length - 1);
}

function saveRevise(id, text) {
  const i = session.tail.findLastIndex((l) => l.id === id);
  if (i >= 0) {
    session.tail[i].text = text.trim();
    writeTail(i);
    return;
  }
  const j = session.olderIndex.get(id);
  if (j !== undefined) rewriteOlder(j, text.trim());
}

function copyBytes(from, to, start, end) {
  const buf = Buffer.allocUnsafe(Math.min(Math.max(end - start, 1), 1 << 20));
  for (let at = start; at < end;) {
    const n = fs.readSync(from, buf, 0, Math.min(buf.length, end - at), at);
    if (n === 0) throw new Error('the transcript file ended early');
    fs.writeSync(to, buf, 0, n);
    at += n;
  }
}

// The whole file is copied to a temporary file with the line replaced,
// which then takes the file's place: at any moment the file on disk is the
// transcript either before or after the revise. A file changed behind the
// hub's back is left alone.
function rewriteOlder(j, text) {
  const line = session.older[j];
  const file = session.file;
  if (!file) return;
  const len = text ? Buffer.byteLength(text) + 1 : 0;
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(4).toString('hex')}.tmp`);
  let src = null;
  let out = null;
  let made = false;
  try {
    src = fs.openSync(file, 'r');
    if (fs.fstatSync(src).size !== session.fileSize) return;
    out = fs.openSync(tmp, 'wx', 0o600);
    made = true;
    copyBytes(src, out, 0, line.offset);
    if (text) fs.writeSync(out, `${text}\n`);
    copyBytes(src, out, line.offset + line.len, session.fileSize);
    fs.closeSync(out);
    out = null;
    fs.renameSync(tmp, file);
  } catch (err) {
    if (out !== null) try { fs.closeSync(out); } catch { /* already closed */ }
    if (made) try { fs.rmSync(tmp, { force: true }); } catch { /* nothing more to do */ }
    if (err.code !== 'ENOENT' || src !== null) log(`could not save the transcript: ${err.message}`);
    return;
  } finally {
    if (src !== null) fs.closeSync(src);
  }
  const delta = len - line.len;
  line.len = len;
  for (let k = j + 1; k < session.older.length; k++) session.older[k].offset += delta;
  for (const l of session.tail) l.offset += delta;
  session.fileSize += delta;
}

function writeTail(from) {
  const lines = session.tail.slice(from);
  const body = lines.filter((l) => l.text).map((l) => `${l.text}\n`).join('');
  if (!session.file && !body) return;
  try {
    if (!session.file) {
      const dir = dataFolder('transcripts');
      session.file = path.join(dir, `transcript-${stamp()}-${crypto.randomBytes(2).toString('hex')}.txt`);
      session.fileSize = 0;
      for (const l of session.tail) l.offset = 0;
    }
    const fd = fs.openSync(session.file, fs.constants.O_WRONLY | fs.constants.O_CREAT, 0o600);
    try {
      // A file changed behind the hub's back (emptied, removed) is only added
      // to; the lines it held before are no longer the hub's to revise.
      const size = fs.fstatSync(fd).size;
      if (size !== session.fileSize) {
        session.tail = lines;
        session.older = [];
        session.olderIndex.clear();
      }
      let at = size === session.fileSize ? lines[0].offset : size;
      fs.ftruncateSync(fd, at);
      for (const l of lines) {
        l.offset = at;
        if (l.text) at += Buffer.byteLength(l.text) + 1;
      }
      fs.writeSync(fd, body, lines[0].offset);
      session.fileSize = at;
    } finally {
      fs.closeSync(fd);
    }
  } catch (err) {
    log(`could not save the transcript: ${err.message}`);
  }
}

// A hub that stops leaves its session for the next one, so that Restart
// Server keeps the transcript; a session older than SESSION_KEEP_MS is not
// taken up again.
const SESSION_KEEP_MS = 10 * 60 * 1000;
const SESSION_FILE = () => path.join(cfg.dataDir, 'session.json');

function keepSession() {
  if (!session.entries.length) return;
  try {
    privateDir(cfg.dataDir);
    const { entries, maxId, aiId, file, fileSize, tail } = session;
    fs.writeFileSync(SESSION_FILE(), JSON.stringify({ savedAt: Date.now(), entries, maxId, aiId, file, fileSize, tail }),
      { mode: 0o600 });
  } catch (err) {
    log(`could not keep the session: ${err.message}`);
  }
}

function takeUpSession() {
  let kept;
  try { kept = JSON.parse(fs.readFileSync(SESSION_FILE(), 'utf8')); } catch { return; }
  try { fs.unlinkSync(SESSION_FILE()); } catch { /* gone */ }
  if (!kept || typeof kept.savedAt !== 'number' || Date.now() - kept.savedAt > SESSION_KEEP_MS) return;
  if (!Array.isArray(kept.entries)) return;
  session.entries = kept.entries.filter((e) => e && typeof e === 'object' && typeof e.kind === 'string')
    .slice(-MAX_ENTRIES);
  session.maxId = Number.isSafeInteger(kept.maxId) ? kept.maxId : 0;
  session.aiId = Number.isSafeInteger(kept.aiId) ? kept.aiId : 0;
  if (typeof kept.file === 'string' && fs.existsSync(kept.file)) {
    session.file = kept.file;
    session.fileSize = Number.isSafeInteger(kept.fileSize) ? kept.fileSize : 0;
    session.tail = Array.isArray(kept.tail) ? kept.tail : [];
  }
}

function clearSession() {
  try { fs.unlinkSync(SESSION_FILE()); } catch { /* none kept */ }
  session.entries = [];
  session.partial = '';
  session.file = null;
  session.fileSize = 0;
  session.tail = [];
  session.older = [];
  session.olderIndex.clear();
  broadcast({ type: 'cleared' });
}

function historyMessage() {
  const ai = aiObject();
  return {
    type: 'history',
    entries: session.entries.map((e) => {
      const out = { id: e.id, kind: e.kind, text: e.text };
      if (e.kind === 'ai') { out.question = e.question; out.state = e.state; }
      return out;
    }),
    partial: session.partial,
    recorderOnline: recorders.length > 0,
    mode: state.mode,
    account: accountJSON(),
    appMode: state.appMode,
    ai,
    ...(({ type, ...rest }) => rest)(engineMessage()),
  };
}

// ---------------------------------------------------------------- AI

// Each provider answers a question with the meeting's context. The built-in
// one makes no network calls: it reports what is missing instead.
const PROVIDERS = [
  { id: 'claude', name: 'Claude', keyEnv: 'ANTHROPIC_API_KEY', keyPrefix: 'sk-ant-', keyHint: 'Create a key in the Anthropic console.' },
  { id: 'openai', name: 'OpenAI', keyEnv: 'OPENAI_API_KEY', keyPrefix: 'sk-', keyHint: 'Create a key in the OpenAI dashboard.' },
  { id: 'gemini', name: 'Gemini', keyEnv: 'GEMINI_API_KEY', keyPrefix: 'AIza', keyHint: 'Create a key in Google AI Studio.' },
  { id: 'groq', name: 'Groq', keyEnv: 'GROQ_API_KEY', keyPrefix: 'gsk_', keyHint: 'Create a key in the Groq console.' },
  { id: 'daziv', name: 'Daziv', keyEnv: 'DAZIV_API_KEY', keyPrefix: '', keyHint: 'Create a key in your Daziv account.' },
];

class OfflineProvider {
  constructor(def, key) {
    this.def = def;
    this.hasKey = typeof key === 'string' && key.length > 0;
    Object.defineProperty(this, 'key', { value: key, enumerable: false });
  }
  get id() { return this.def.id; }
  get canAnswer() { return false; }
  // Why no answer can come, or '' when one can.
  get missing() {
    if (this.canAnswer) return '';
    if (!this.hasKey) {
      return 'No AI provider configured. Add an API key for one of: ' +
        PROVIDERS.map((p) => p.name).join(', ') + '.';
    }
    return `${this.def.name} has a key, but this local server makes no calls to outside services.`;
  }
  async answer(/* question, context */) {
    throw new Error(this.missing);
  }
}

const providers = PROVIDERS.map((def) => new OfflineProvider(def, env[def.keyEnv]));
const provider = providers.find((p) => p.hasKey) || providers[0];

function aiObject() {
  return {
    provider: provider.id,
    model: 'default',
    available: provider.canAnswer,
    catalog: providers.map((p) => ({
      id: p.def.id,
      name: p.def.name,
      hasKey: p.hasKey,
      keyHint: p.def.keyHint,
      keyPrefix: p.def.keyPrefix,
      models: [{ id: 'default', label: 'Default' }],
    })),
  };
}

// What read-aloud is saying now, so that its echo is not asked as a question.
let spoken = { text: '', at: 0 };

function normalise(text) { return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim(); }

function rememberSpoken(text) { spoken = { text: normalise(text), at: Date.now() }; }

function isEcho(text) {
  const norm = normalise(text);
  return norm !== '' && Date.now() - spoken.at < 30000 && spoken.text.includes(norm);
}

async function readContext() {
  const read = async (...parts) => {
    try {
      return await readSupportFileAsync(path.join(...parts));
    } catch (err) {
      if (err.code !== 'ENOENT') log(`${parts[parts.length - 1]} is not used: ${err.message}`);
      return '';
    }
  };
  const [style, meeting, resume] = await Promise.all([
    read(cfg.vocabDir, 'answer-style.txt'),
    read(cfg.dataDir, 'context', 'meeting-context.txt'),
    read(cfg.dataDir, 'context', 'resume.txt'),
  ]);
  return { style, meeting, resume };
}

// Engines write no punctuation: a line that opens with a question word is a
// question as much as one that ends in "?".
const QUESTION_WORDS = new Set(('what why how when where who whom whose which can could would should will ' +
  'shall is are am was were do does did have has had may might must').split(' '));

function isQuestion(text) {
  if (text.endsWith('?')) return true;
  const first = normalise(text).split(' ')[0];
  return QUESTION_WORDS.has(first) && normalise(text).split(' ').length >= 3;
}

// Said once when Auto AI is turned on or a meeting starts, before anyone
// waits for answers that cannot come.
function tellIfNoAnswers() {
  const missing = provider.missing;
  if (missing) broadcast({ type: 'notice', text: `Auto AI can't answer on this computer: ${missing}` });
}

function maybeAskAI(text) {
  const question = text.trim();
  if (state.appMode !== 'autoai' || !isQuestion(question)) return;
  if (isEcho(question)) return;
  const id = ++session.aiId;
  const entry = { id, kind: 'ai', question, text: '', state: 'thinking' };
  addEntry(entry);
  broadcast({ type: 'ai-question', id, question });
  readContext().then((context) => provider.answer(question, context)).then((answer) => {
    entry.text = String(answer);
    entry.state = 'done';
    broadcast({ type: 'ai-done', id, text: entry.text });
  }, (err) => {
    entry.text = err.message;
    entry.state = 'error';
    broadcast({ type: 'ai-error', id, message: err.message });
  });
}

// ---------------------------------------------------------------- viewers

function onViewerMessage(ws, data, isBinary) {
  if (isBinary) return;
  let msg;
  try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
  if (!msg || typeof msg !== 'object' || typeof msg.type !== 'string') return;
  switch (msg.type) {
    case 'set-mode':
      if (MODES.includes(msg.mode) && msg.mode !== state.mode) {
        state.mode = msg.mode;
        switchEngine();
      }
      broadcast({ type: 'mode', mode: state.mode });
      break;
    case 'set-engine':
      if (typeof msg.engine === 'string' && msg.engine !== state.engine && availableEngines().includes(msg.engine)) {
        state.engine = msg.engine;
        switchEngine();
      }
      broadcast(engineMessage());
      break;
    case 'set-app-mode': {
      const before = state.appMode;
      if (APP_MODES.includes(msg.appMode)) state.appMode = msg.appMode;
      broadcast({ type: 'app-mode', appMode: state.appMode, ai: aiObject() });
      if (state.appMode === 'autoai' && before !== 'autoai') tellIfNoAnswers();
      break;
    }
    case 'clear-session':
      clearSession();
      break;
    case 'check-update':
      if (cfg.updates && cfg.updateFeed && offerUpdate()) break;
      send(ws, {
        type: 'notice',
        text: cfg.updates ? 'No update service is configured for this local server.'
          : 'Updates are turned off for this build.',
      });
      break;
    case 'speaking':
      if (typeof msg.text === 'string' && msg.text.trim()) rememberSpoken(msg.text);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- updates

// The stand-in's update service is a local feed folder of archives named
// Parlora-<version>.zip (TOLVAN_UPDATE_FEED, else "update-feed" in the data
// folder): the newest is copied into the data folder's "updates" folder,
// with progress, and then offered as ready.
function versionParts(v) { return v.split('.').map((p) => parseInt(p, 10) || 0); }
function newerVersion(a, b) {
  const x = versionParts(a), y = versionParts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}
let updateCopy = null;
function offerUpdate() {
  let names;
  try { names = fs.readdirSync(cfg.updateFeed); } catch { return false; }
  let best = null;
  for (const name of names) {
    const m = /^Parlora-([0-9A-Za-z.+-]+)\.zip$/.exec(name);
    if (m && (!best || newerVersion(m[1], best.version))) best = { version: m[1], name };
  }
  if (!best) return false;
  if (updateCopy) return true;
  const dir = path.join(cfg.dataDir, 'updates');
  const file = path.join(dir, best.name);
  let bytes;
  try {
    dataFolder('updates');
    bytes = fs.readFileSync(path.join(cfg.updateFeed, best.name));
  } catch { return false; }
  const steps = 4;
  updateCopy = { step: 0 };
  const next = () => {
    const step = updateCopy.step;
    if (step < steps) {
      broadcast({ type: 'update', update: { version: best.version, progress: Math.floor((step * 100) / steps) } });
      updateCopy.step += 1;
      setTimeout(next, 50);
      return;
    }
    try {
      fs.writeFileSync(file, bytes, { mode: 0o600 });
      broadcast({ type: 'update', update: { version: best.version, progress: 100, ready: true, file } });
    } catch (e) {
      log(`update copy failed: ${e.message}`);
    }
    updateCopy = null;
  };
  next();
  return true;
}

function onViewer(ws) {
  viewers.add(ws);
  chatter(`viewer connected (${viewers.size})`);
  send(ws, historyMessage());
  ws.on('message', (data, isBinary) => onViewerMessage(ws, data, isBinary));
  ws.on('close', () => { viewers.delete(ws); chatter(`viewer left (${viewers.size})`); });
  ws.on('error', () => {});
}

function onRecorder(ws, source) {
  recorders.push(ws);
  chatter(`recorder connected (${source || 'unknown source'})`);
  if (recorders.length === 1) broadcastStatus('recorder-online');
  ws.on('message', (data, isBinary) => {
    if (isBinary && recorders[recorders.length - 1] === ws) feedEngine(data);
  });
  ws.on('close', () => {
    const i = recorders.indexOf(ws);
    if (i >= 0) recorders.splice(i, 1);
    chatter('recorder left');
    if (!recorders.length) broadcastStatus('recorder-offline');
  });
  ws.on('error', () => {});
}

// Browsers always send an Origin; only our own pages may open a socket.
// Native clients send none.
function originAllowed(origin, network) {
  if (origin === undefined) return true;
  const port = server.address().port;
  if (network) return origin === `https://${pairing.lanIP}:${port}`;
  return origin === `http://127.0.0.1:${port}` || origin === `http://localhost:${port}`;
}

// ---------------------------------------------------------------- accounts

const TOKEN = crypto.randomBytes(32).toString('hex');
const TOKEN_DIGEST = crypto.createHash('sha256').update(TOKEN).digest();
const ACCOUNTS_FILE = path.join(cfg.dataDir, 'accounts.json');
const SCRYPT = { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };

function tokenMatches(given) {
  if (typeof given !== 'string') return false;
  const digest = crypto.createHash('sha256').update(given).digest();
  return crypto.timingSafeEqual(digest, TOKEN_DIGEST);
}

const MAX_ACCOUNTS_FILE = 16 << 20;

// A store that cannot be read as a file (not a regular one, too large, no
// access) is left as it is: the hub runs signed out and refuses to save over
// it. One that reads but does not parse is kept aside and a new one started.
function loadStore() {
  let text;
  try {
    text = readSupportFile(ACCOUNTS_FILE, MAX_ACCOUNTS_FILE);
  } catch (err) {
    if (err.code === 'ENOENT') return { users: {}, session: null };
    const refused = `the account store ${ACCOUNTS_FILE} cannot be used: ${err.message}`;
    log(refused);
    return { users: {}, session: null, refused };
  }
  try {
    const j = JSON.parse(text);
    if (j && typeof j.users === 'object' && j.users && !Array.isArray(j.users)) {
      return { users: j.users, session: typeof j.session === 'string' ? j.session : null };
    }
  } catch { /* fall through */ }
  const aside = `${ACCOUNTS_FILE}.unreadable-${Date.now()}`;
  try { fs.renameSync(ACCOUNTS_FILE, aside); } catch { /* keep going */ }
  log(`account store was unreadable; kept it as ${path.basename(aside)} and started a new one`);
  return { users: {}, session: null };
}

const store = loadStore();
const pending = new Map();  // email -> one-time code waiting for login-verify
let meetingTimer = null;

function saveStore() {
  if (store.refused) throw new Error(store.refused);
  privateDir(cfg.dataDir);
  const tmp = `${ACCOUNTS_FILE}.${process.pid}.tmp`;
  try {
    fs.writeFileSync(tmp, JSON.stringify({ version: 1, users: store.users, session: store.session }, null, 1), { mode: 0o600 });
    fs.renameSync(tmp, ACCOUNTS_FILE);
  } catch (err) {
    // a full disk: the store stays as it was, without a partial copy beside it
    try { fs.rmSync(tmp, { force: true }); } catch { /* nothing more to do */ }
    throw err;
  }
}

// Every writer of the store (this hub, `--add-local-account` in another
// process) takes the lock, reads the file again, changes it and writes it:
// no writer saves an old copy over another's change. A lock older than
// STORE_LOCK_STALE_MS was left by a writer that died.
const STORE_LOCK = `${ACCOUNTS_FILE}.lock`;
const STORE_LOCK_STALE_MS = 30000;
let storeLocked = false;

async function lockStore() {
  privateDir(cfg.dataDir);
  const deadline = Date.now() + 2 * STORE_LOCK_STALE_MS;
  for (;;) {
    try {
      fs.closeSync(fs.openSync(STORE_LOCK, 'wx', 0o600));
      storeLocked = true;
      return;
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    try {
      if (Date.now() - fs.statSync(STORE_LOCK).mtimeMs > STORE_LOCK_STALE_MS) fs.unlinkSync(STORE_LOCK);
    } catch { /* gone meanwhile */ }
    if (Date.now() > deadline) throw new Error('the account store stays locked');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function unlockStore() {
  storeLocked = false;
  try { fs.unlinkSync(STORE_LOCK); } catch { /* gone */ }
}

// Takes the file's content into the store; reports a change of the signed-in
// account to the viewers.
function refreshStore() {
  const before = JSON.stringify(accountJSON());
  const fresh = loadStore();
  store.users = fresh.users;
  store.session = fresh.session;
  if (JSON.stringify(accountJSON()) !== before) accountChanged();
}

async function withStore(change) {
  await lockStore();
  try {
    refreshStore();
    return await change();
  } finally {
    unlockStore();
  }
}

function currentUser() {
  return store.session ? store.users[store.session] || null : null;
}

function accountJSON() {
  const u = currentUser();
  if (!u) return { signedIn: false, valid: false, offline: false };
  const running = typeof u.meetingEndsAt === 'number' && u.meetingEndsAt > Date.now();
  const account = {
    signedIn: true,
    valid: true,
    offline: false,
    planName: 'Local',
    email: u.email,
    name: u.name,
    transcribe: { mode: 'unlimited' },
    credits: { meetingsLeft: 0, passes: 0, trialAvailable: u.trialAvailable === true },
    canStartMeeting: !running && u.trialAvailable === true,
  };
  if (running) account.meeting = { endsAt: u.meetingEndsAt };
  return account;
}

function accountChanged() {
  clearTimeout(meetingTimer);
  const u = currentUser();
  if (u && typeof u.meetingEndsAt === 'number' && u.meetingEndsAt > Date.now()) {
    meetingTimer = setTimeout(accountChanged, Math.min(u.meetingEndsAt - Date.now() + 50, 2 ** 31 - 1));
    meetingTimer.unref();
  }
  broadcast({ type: 'account', account: accountJSON() });
}

function scryptAsync(password, salt, params) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(password, salt, 32, params, (err, key) => (err ? reject(err) : resolve(key)));
  });
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scryptAsync(password, salt, SCRYPT);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

const DUMMY_HASH = `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${Buffer.alloc(16).toString('base64')}$${Buffer.alloc(32).toString('base64')}`;

async function verifyPassword(password, stored) {
  const parts = typeof stored === 'string' ? stored.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], 'base64');
  const want = Buffer.from(parts[5], 'base64');
  const got = await scryptAsync(password, salt, { N, r, p, maxmem: SCRYPT.maxmem });
  return got.length === want.length && crypto.timingSafeEqual(got, want);
}

class Refusal extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

function emailOf(body) {
  const email = str(body.email).trim();
  if (email.length > 254) throw new Refusal(400, 'That email address is too long: use at most 254 characters.');
  // control characters would make header lines of their own in the mail file
  if (!email.includes('@') || /[\p{Cc}\u2028\u2029]/u.test(email)) {
    throw new Refusal(400, 'Enter your email address.');
  }
  return { email, key: email.toLowerCase() };
}

function passwordOf(body, field, message) {
  const pw = str(body[field]);
  if (pw.length > 1024) throw new Refusal(400, 'That password is too long: use at most 1024 characters.');
  if ([...pw].length < 8) throw new Refusal(400, message);
  return pw;
}

function digest(text) { return crypto.createHash('sha256').update(text).digest(); }

// Per address, across new codes: how many codes were sent in the window,
// and the wrong codes in a row. Every CODE_ATTEMPTS wrong ones lock the
// address for longer: 15 s, 30 s, 1 min, … up to a day.
const CODES_PER_WINDOW = 5;
const CODE_WINDOW_MS = 60 * 60 * 1000;
const LOCK_FIRST_MS = 15 * 1000;
const LOCK_MAX_MS = 24 * 60 * 60 * 1000;
const MAX_GUARDS = 10000;
const guards = new Map();

function guardOf(key) {
  const now = Date.now();
  let g = guards.get(key);
  if (!g) {
    if (guards.size >= MAX_GUARDS) {
      for (const [k, old] of guards) {
        if (old.lockedUntil < now && now - old.seen > LOCK_MAX_MS) guards.delete(k);
      }
    }
    g = { sent: [], wrong: 0, locks: 0, lockedUntil: 0, seen: now };
    guards.set(key, g);
  }
  g.seen = now;
  return g;
}

function waitText(ms) {
  const plural = (n, unit) => `${n} ${unit}${n === 1 ? '' : 's'}`;
  const s = Math.max(1, Math.ceil(ms / 1000));
  if (s < 60) return plural(s, 'second');
  const m = Math.ceil(s / 60);
  return m <= 60 ? plural(m, 'minute') : plural(Math.ceil(m / 60), 'hour');
}

// Counts a code asked for; refuses once the address has had its share.
function allowCode(key) {
  const g = guardOf(key);
  const now = Date.now();
  g.sent = g.sent.filter((t) => now - t < CODE_WINDOW_MS);
  if (g.sent.length >= CODES_PER_WINDOW) {
    throw new Refusal(429, `Too many codes were sent to this address. Try again in ${waitText(g.sent[0] + CODE_WINDOW_MS - now)}.`);
  }
  g.sent.push(now);
}

function lockedText(g) {
  return `Too many tries. Try again in ${waitText(g.lockedUntil - Date.now())}.`;
}

// No mail service here: codes are delivered to the local outbox folder.
function sendCode(email, purpose) {
  const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
  const dir = dataFolder('outbox');
  const file = path.join(dir, `${Date.now()}-${purpose}-${crypto.randomBytes(4).toString('hex')}.txt`);
  fs.writeFileSync(file, `To: ${email}\nSubject: Your Parlora code\n\n` +
    `Your Parlora code is ${code}. It works for 10 minutes.\n`, { mode: 0o600 });
  log(`a ${purpose} code for ${email} was written to ${file}`);
  return digest(code);
}

const ACTIONS = {
  async login(body) {
    const { key } = emailOf(body);
    const password = str(body.password);
    if (!password) throw new Refusal(400, 'Enter your password.');
    const user = store.users[key];
    const ok = await verifyPassword(password.slice(0, 1024), user ? user.password : DUMMY_HASH);
    if (!user || !ok) throw new Refusal(401, 'Email or password is incorrect.');
    store.session = key;
    saveStore();
    accountChanged();
  },

  async signup(body) {
    const name = str(body.name).trim();
    if (name.length > 200) throw new Refusal(400, 'That name is too long: use at most 200 characters.');
    if ([...name].length < 2) throw new Refusal(400, 'Enter your name.');
    const { email, key } = emailOf(body);
    const phone = str(body.phone).trim();
    if (phone.length > 40) throw new Refusal(400, 'That mobile number is too long: use at most 40 characters.');
    if ((phone.match(/\p{Nd}/gu) || []).length < 8) throw new Refusal(400, 'Enter your mobile number.');
    const password = passwordOf(body, 'password', 'Use at least 8 characters for your password.');
    if (store.users[key]) throw new Refusal(409, 'An account with this email already exists. Sign in instead.');
    allowCode(key);
    const hash = await hashPassword(password);
    pending.set(key, { purpose: 'signup', code: sendCode(email, 'signup'), expires: Date.now() + CODE_TTL_MS, attempts: 0,
      user: { email, name, phone, password: hash } });
  },

  async 'reset-start'(body) {
    const { email, key } = emailOf(body);
    // The answer is the same whether or not the account exists.
    allowCode(key);
    if (store.users[key]) {
      pending.set(key, { purpose: 'reset', code: sendCode(email, 'reset'), expires: Date.now() + CODE_TTL_MS, attempts: 0 });
    }
  },

  async 'login-verify'(body) {
    const { key } = emailOf(body);
    const code = str(body.code);
    const p = pending.get(key);
    if (!p || p.expires < Date.now()) {
      pending.delete(key);
      throw new Refusal(400, 'This code has expired. Ask for a new one.');
    }
    const g = guardOf(key);
    if (g.lockedUntil > Date.now()) throw new Refusal(429, lockedText(g));
    if (!/^\d{6}$/.test(code) || !crypto.timingSafeEqual(digest(code), p.code)) {
      p.attempts++;
      g.wrong++;
      if (g.wrong % CODE_ATTEMPTS === 0) {
        g.lockedUntil = Date.now() + Math.min(LOCK_FIRST_MS * 2 ** g.locks, LOCK_MAX_MS);
        g.locks++;
      }
      if (p.attempts >= CODE_ATTEMPTS) {
        pending.delete(key);
        throw new Refusal(400, 'Too many tries. Ask for a new code.');
      }
      if (g.lockedUntil > Date.now()) throw new Refusal(429, lockedText(g));
      throw new Refusal(400, 'That code is not right. Check the email and try again.');
    }
    g.wrong = 0;
    g.locks = 0;
    g.lockedUntil = 0;
    if (p.purpose === 'reset') {
      const password = passwordOf(body, 'password', 'Use at least 8 characters for your new password.');
      if (!store.users[key]) throw new Refusal(400, 'This code has expired. Ask for a new one.');
      store.users[key].password = await hashPassword(password);
    } else {
      if (store.users[key]) throw new Refusal(409, 'An account with this email already exists. Sign in instead.');
      store.users[key] = { ...p.user, created: Date.now(), trialAvailable: true };
    }
    pending.delete(key);
    store.session = key;
    saveStore();
    accountChanged();
  },

  async logout() {
    store.session = null;
    saveStore();
    accountChanged();
  },

  async 'start-meeting'() {
    const user = currentUser();
    if (!user) throw new Refusal(401, 'Sign in first.');
    if (typeof user.meetingEndsAt === 'number' && user.meetingEndsAt > Date.now()) {
      throw new Refusal(409, 'An AI meeting is already running.');
    }
    if (user.trialAvailable !== true) throw new Refusal(403, 'No AI meetings left. Buy an AI Meeting Pass for your next one.');
    user.trialAvailable = false;
    user.meetingEndsAt = Date.now() + TRIAL_MS;
    saveStore();
    accountChanged();
    tellIfNoAnswers();
  },
};

// A marker left by the app after a reinstall asks for a sign-out.
function applySignOutMarker() {
  const marker = path.join(cfg.dataDir, 'sign-out-pending');
  if (!fs.existsSync(marker)) return;
  if (store.session) {
    store.session = null;
    try { saveStore(); } catch (err) { log(`could not save the account store: ${err.message}`); }
  }
  try { fs.unlinkSync(marker); } catch { /* leave it */ }
  log('signed out after a reinstall');
}

// ---------------------------------------------------------------- HTTP

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= limit) parts.push(chunk);
    });
    req.on('end', () => (size > limit ? reject(new Refusal(413, 'Request too large.')) : resolve(Buffer.concat(parts))));
    req.on('error', reject);
  });
}

function reply(res, status, body, type = 'application/json') {
  const data = type === 'application/json' ? JSON.stringify(body) : body;
  res.writeHead(status, {
    'Content-Type': type === 'application/json' ? 'application/json; charset=utf-8' : type,
    'Cache-Control': 'no-store',
    'X-Content-Type-Options': 'nosniff',
  });
  res.end(data);
}

async function accountApi(req, res, action) {
  if (req.method !== 'POST') { res.setHeader('Allow', 'POST'); return reply(res, 405, { message: 'Use POST.' }); }
  if (!tokenMatches(req.headers['x-parlora-token'])) return reply(res, 401, { message: 'Not authorized.' });
  const handler = Object.prototype.hasOwnProperty.call(ACTIONS, action) ? ACTIONS[action] : null;
  if (!handler) return reply(res, 404, { message: 'Unknown account action.' });
  try {
    if (store.refused) throw new Error(store.refused);
    const raw = await readBody(req, 16 * 1024);
    let body = {};
    if (raw.length) {
      try { body = JSON.parse(raw.toString('utf8')); } catch { throw new Refusal(400, 'The request is not valid JSON.'); }
      if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Refusal(400, 'The request is not valid JSON.');
    }
    await withStore(() => handler(body));
    reply(res, 200, { ok: true });
  } catch (err) {
    if (err instanceof Refusal) return reply(res, err.status, { message: err.message });
    log(`account ${action} failed: ${err.message}`);
    reply(res, 500, { message: 'The local account store failed. Try again.' });
  }
}

// Calibration recordings go straight to a hidden file in the recordings
// folder and get their name once complete: a bounded number at a time, each
// up to a size cap (16 kHz mono 16-bit, over half an hour).
const MAX_RECORDING_BYTES = 64 * 1024 * 1024;
const MAX_UPLOADS = 2;
const UPLOAD_IDLE_MS = 30000;  // an upload that sends nothing this long is dropped
let uploads = 0;

function refuseUpload(res, status, message) {
  res.setHeader('Connection', 'close');
  reply(res, status, { message });
}

function uploadRecording(req, res, network) {
  if (!originAllowed(req.headers.origin, network)) return refuseUpload(res, 403, 'Forbidden.');
  if (String(req.headers['content-type']).split(';')[0].trim().toLowerCase() !== 'audio/wav') {
    return refuseUpload(res, 415, 'Send audio/wav.');
  }
  const declared = Number(req.headers['content-length']);
  if (declared > MAX_RECORDING_BYTES) return refuseUpload(res, 413, 'The recording is too large.');
  if (uploads >= MAX_UPLOADS) {
    res.setHeader('Retry-After', '5');
    return refuseUpload(res, 503, 'Another recording is being saved. Try again in a moment.');
  }
  uploads++;
  const dir = path.join(cfg.dataDir, 'calibration', 'recordings');
  const name = `calibration-${stamp()}-${crypto.randomBytes(2).toString('hex')}.wav`;
  const part = path.join(dir, `.${name}.${crypto.randomBytes(4).toString('hex')}.part`);
  let out = null;
  let size = 0;
  let head = Buffer.alloc(0);
  let done = false;
  const finish = (status, body) => {
    if (done) return;
    done = true;
    uploads--;
    req.setTimeout(0);
    req.removeAllListeners('data');
    const answer = () => {
      if (res.headersSent || res.destroyed) return;
      if (status !== 200) res.setHeader('Connection', 'close');
      reply(res, status, body);
      // a refused upload that is still arriving ends with the connection
      if (status !== 200 && !req.complete) res.once('finish', () => req.destroy());
    };
    if (status === 200 || !out) return answer();
    // the partial file goes before the answer
    const remove = () => fs.rm(part, { force: true }, answer);
    if (out.closed) remove();
    else { out.once('close', remove); out.destroy(); }
  };
  try {
    dataFolder('calibration', 'recordings');
    out = fs.createWriteStream(part, { flags: 'wx', mode: 0o600 });
  } catch (err) {
    log(`could not save a calibration recording: ${err.message}`);
    return finish(500, { message: 'Could not save the recording.' });
  }
  out.on('error', (err) => {
    log(`could not save a calibration recording: ${err.message}`);
    finish(500, { message: 'Could not save the recording.' });
  });
  out.on('drain', () => req.resume());
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size > MAX_RECORDING_BYTES) return finish(413, { message: 'The recording is too large.' });
    if (head.length < 12) {
      head = Buffer.concat([head, chunk.subarray(0, 12 - head.length)]);
      if (head.length === 12 && (head.toString('latin1', 0, 4) !== 'RIFF' || head.toString('latin1', 8, 12) !== 'WAVE')) {
        return finish(400, { message: 'That is not a WAV file.' });
      }
    }
    if (!out.write(chunk)) req.pause();
  });
  req.on('end', () => {
    if (done) return;
    if (size < 44 || head.length < 12) return finish(400, { message: 'That is not a WAV file.' });
    out.end(() => {
      if (done) return;
      fs.rename(part, path.join(dir, name), (err) => {
        if (err) {
          log(`could not save a calibration recording: ${err.message}`);
          return finish(500, { message: 'Could not save the recording.' });
        }
        finish(200, { ok: true, name });
      });
    });
  });
  // the sender went away before the end, or stopped sending
  res.on('close', () => { if (!done) finish(400, { message: 'The upload did not finish.' }); });
  req.setTimeout(UPLOAD_IDLE_MS, () => finish(408, { message: 'The upload stalled. Try again.' }));
}

const ACCOUNT_PAGE = '<!doctype html><meta charset="utf-8"><title>Parlora account</title>' +
  '<body style="font:16px system-ui,sans-serif;max-width:34em;margin:2em auto">' +
  '<h1>Parlora account</h1><p>This local server keeps your account on this computer. ' +
  'Sign in, create an account and start an AI meeting from the Parlora control window. ' +
  'Codes for new accounts and password resets are written as mail files to the folder ' +
  '"outbox" in Parlora\'s data folder. Plans are not sold here.</p></body>';

// `network`: the request came in on the local network side, not from 127.0.0.1.
function onRequest(req, res, network) {
  let url;
  try { url = new URL(req.url, `http://${HOST}`); } catch { return reply(res, 400, { message: 'Bad request.' }); }
  const p = url.pathname;
  if (network) {
    const refusal = pairingRefusal(req, url);
    if (refusal) {
      if (refusal.retryAfter) res.setHeader('Retry-After', String(refusal.retryAfter));
      return reply(res, refusal.status, { message: refusal.message });
    }
    // The account API and page are for the app on this computer only.
    if (p.startsWith('/api/') || p === '/account') return reply(res, 403, { message: 'Forbidden.' });
  }
  if (p.startsWith('/api/account/')) return void accountApi(req, res, p.slice('/api/account/'.length));
  if (p === '/c/recordings' && req.method === 'POST') return uploadRecording(req, res, network);
  if (req.method !== 'GET' && req.method !== 'HEAD') return reply(res, 405, { message: 'Method not allowed.' });
  if (p === '/' ) { res.writeHead(302, { Location: `/r${url.search}` }); return res.end(); }
  if (p === '/r' || p === '/c') {
    fs.readFile(path.join(__dirname, 'recorder.html'), (err, page) => {
      if (err) return reply(res, 500, { message: 'Page missing.' });
      reply(res, 200, page, 'text/html; charset=utf-8');
    });
    return;
  }
  if (p === '/account') return reply(res, 200, ACCOUNT_PAGE, 'text/html; charset=utf-8');
  reply(res, 404, { message: 'Not found.' });
}

// ---------------------------------------------------------------- network

const pairing = {
  lanIP: null,    // this computer's address on its local network; null: none found
  code: '',       // the pairing code of this app run
};

function isPrivateIPv4(ip) {
  const [a, b] = ip.split('.').map(Number);
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

// The interface of the default route with the lowest metric, if any.
function defaultRouteInterface() {
  let text = '';
  try { text = fs.readFileSync('/proc/net/route', 'utf8'); } catch { return null; }
  let best = null;
  for (const line of text.split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 8 || f[1] !== '00000000' || f[7] !== '00000000' || !(parseInt(f[3], 16) & 1)) continue;
    const metric = Number(f[6]);
    if (!best || metric < best.metric) best = { name: f[0], metric };
  }
  return best && best.name;
}

// A private IPv4 address of an interface that is up (the list holds only
// those), preferring the interface of the default route.
function lanAddress() {
  const found = [];
  for (const [name, addrs] of Object.entries(os.networkInterfaces())) {
    for (const a of addrs || []) {
      if (a.family === 'IPv4' && !a.internal && isPrivateIPv4(a.address)) found.push({ name, address: a.address });
    }
  }
  const route = defaultRouteInterface();
  const pick = found.find((f) => f.name === route) || found[0];
  return pick ? pick.address : null;
}

// A self-signed certificate for the LAN address and "localhost", kept in the
// certificate folder and made anew when the address changes, when it nears
// its end or when key and certificate do not belong together. The key comes
// from node's crypto, the certificate from openssl.
function certificate(ip) {
  const dir = cfg.certDir;
  privateDir(dir);
  const keyFile = path.join(dir, 'hub-key.pem');
  const certFile = path.join(dir, 'hub-cert.pem');
  try {
    const key = fs.readFileSync(keyFile);
    const cert = fs.readFileSync(certFile);
    const x = new crypto.X509Certificate(cert);
    const now = Date.now();
    if (x.checkIP(ip) && x.checkHost('localhost') && Date.parse(x.validFrom) <= now &&
        Date.parse(x.validTo) - now > CERT_RENEW_MS && x.checkPrivateKey(crypto.createPrivateKey(key))) {
      if ((fs.statSync(keyFile).mode & 0o077) !== 0) fs.chmodSync(keyFile, 0o600);
      return { key, cert };
    }
    log(`the certificate in ${dir} does not fit ${ip} or ends soon; making a new one`);
  } catch (err) {
    if (err.code !== 'ENOENT') log(`the certificate in ${dir} is unusable (${err.message}); making a new one`);
  }
  const tag = crypto.randomBytes(4).toString('hex');
  const tmpKey = path.join(dir, `.hub-key.${tag}.pem`);
  const tmpCert = path.join(dir, `.hub-cert.${tag}.pem`);
  try {
    const { privateKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
    fs.writeFileSync(tmpKey, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600, flag: 'wx' });
    execFileSync('openssl', ['req', '-x509', '-new', '-key', tmpKey, '-out', tmpCert, '-sha256',
      '-days', String(CERT_DAYS), '-subj', `/O=Parlora/CN=${ip}`,
      '-addext', `subjectAltName=IP:${ip},DNS:localhost`,
      '-addext', 'basicConstraints=critical,CA:FALSE',
      '-addext', 'keyUsage=critical,digitalSignature',
      '-addext', 'extendedKeyUsage=serverAuth'], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 30000 });
    fs.renameSync(tmpKey, keyFile);
    fs.renameSync(tmpCert, certFile);
  } finally {
    fs.rmSync(tmpKey, { force: true });
    fs.rmSync(tmpCert, { force: true });
  }
  log(`made a certificate for ${ip} in ${dir}`);
  return { key: fs.readFileSync(keyFile), cert: fs.readFileSync(certFile) };
}

// Wrong pairing codes per client address: after PAIR_MISSES within
// PAIR_BLOCK_MS the address is refused for PAIR_BLOCK_MS.
const pairMisses = new Map();  // address -> { count, since, until }

function clientAddress(req) {
  return String(req.socket.remoteAddress || '').replace(/^::ffff:/, '');
}

function forgetOldMisses(now) {
  for (const [addr, m] of pairMisses) {
    if (m.until <= now && now - m.since > PAIR_BLOCK_MS) pairMisses.delete(addr);
  }
  while (pairMisses.size >= MAX_PAIR_CLIENTS) pairMisses.delete(pairMisses.keys().next().value);
}

// Null when a request from the network carries the launch's code; otherwise
// what to answer. Only a code that is given and wrong counts as a miss.
function pairingRefusal(req, url) {
  const addr = clientAddress(req);
  const now = Date.now();
  let m = pairMisses.get(addr);
  if (m && m.until > now) {
    return { status: 429, message: 'Too many wrong codes. Try again later.', retryAfter: Math.ceil((m.until - now) / 1000) };
  }
  if (m && now - m.since > PAIR_BLOCK_MS) { pairMisses.delete(addr); m = null; }
  const given = url.searchParams.get('code');
  if (given !== null && crypto.timingSafeEqual(digest(given), digest(pairing.code))) {
    pairMisses.delete(addr);
    return null;
  }
  if (given !== null) {
    if (!m) {
      forgetOldMisses(now);
      m = { count: 0, since: now, until: 0 };
      pairMisses.set(addr, m);
    }
    if (++m.count >= PAIR_MISSES) {
      m.until = now + PAIR_BLOCK_MS;
      log(`refusing ${addr} for ${PAIR_BLOCK_MS / 60000} minutes after ${m.count} wrong pairing codes`);
    }
  }
  return { status: 403, message: 'Forbidden.' };
}

// The port and pairing code of this app run, so that Restart Server keeps
// both: the app is the parent, known by its pid and start time.
const RUN_FILE = path.join(cfg.dataDir, 'hub-run.json');

function parentKey() {
  let start = '';
  try {
    const stat = fs.readFileSync(`/proc/${process.ppid}/stat`, 'utf8');
    start = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] || '';
  } catch { /* no /proc: the pid alone */ }
  return `${process.ppid}:${start}`;
}

function lastRun() {
  try {
    const j = JSON.parse(fs.readFileSync(RUN_FILE, 'utf8'));
    if (j && j.parent === parentKey() && /^\d{4}$/.test(j.pairCode) &&
        Number.isInteger(j.port) && j.port > 0 && j.port < 65536) return j;
  } catch { /* none, or not ours */ }
  return null;
}

function saveRun(port) {
  try {
    privateDir(cfg.dataDir);
    const tmp = `${RUN_FILE}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify({ parent: parentKey(), port, pairCode: pairing.code }), { mode: 0o600 });
    fs.renameSync(tmp, RUN_FILE);
  } catch (err) {
    log(`could not note the port and code for a restart: ${err.message}`);
  }
}

function listenOn(srv, port, host) {
  return new Promise((resolve, reject) => {
    const onError = (err) => { srv.off('listening', onListening); reject(err); };
    const onListening = () => { srv.off('error', onError); resolve(); };
    srv.once('error', onError);
    srv.once('listening', onListening);
    srv.listen(port, host);
  });
}

// The same port on 127.0.0.1 and, when there is one, the LAN address.
async function listenBoth(port) {
  await listenOn(server, port, HOST);
  const bound = server.address().port;
  if (!lanServer) return bound;
  try {
    await listenOn(lanServer, bound, pairing.lanIP);
  } catch (err) {
    if (err.code !== 'EADDRINUSE') {
      // the address went away since it was found: this computer only
      log(`cannot serve on ${pairing.lanIP}:${bound}: ${err.message}; phones cannot join`);
      lanServer = null;
      pairing.lanIP = null;
      return bound;
    }
    await new Promise((resolve) => server.close(resolve));
    throw err;
  }
  return bound;
}

// A port of the hub's own choosing (TOLVAN_HUB_PORT), or else: the port of
// the last run of this app run when it frees up in time, then 8424 (unless
// TOLVAN_HUB_PORT is 0), then any free port.
async function listenAll(lastPort) {
  const inUse = (err) => err.code === 'EADDRINUSE';
  if (cfg.port) return listenBoth(cfg.port);
  if (lastPort) {
    const end = Date.now() + LAST_PORT_WAIT_MS;
    for (;;) {
      try { return await listenBoth(lastPort); } catch (err) { if (!inUse(err)) throw err; }
      if (Date.now() > end) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    log(`port ${lastPort} of the last run is in use; taking another`);
  }
  if (cfg.port === null && lastPort !== DEFAULT_PORT) {
    try { return await listenBoth(DEFAULT_PORT); } catch (err) { if (!inUse(err)) throw err; }
    log(`port ${DEFAULT_PORT} is in use; taking a free port`);
  }
  for (let i = 0; ; i++) {
    try { return await listenBoth(0); } catch (err) { if (!inUse(err) || i >= 9) throw err; }
  }
}

// ---------------------------------------------------------------- life

function shutdown(code) {
  if (shuttingDown) return;
  shuttingDown = true;
  clearTimeout(engine.restartTimer);
  clearTimeout(meetingTimer);
  keepSession();
  for (const ws of [...viewers, ...recorders]) { try { ws.close(1001); } catch { /* gone */ } }
  if (server) server.close();
  if (lanServer) lanServer.close();
  const live = [...children].filter((c) => c.exitCode === null && c.signalCode === null);
  let left = live.length;
  const done = () => process.exit(code);
  if (!left) return done();
  for (const child of live) {
    child.once('exit', () => { if (--left === 0) done(); });
    stopChild(child);
  }
  setTimeout(done, KILL_AFTER_MS + 1000).unref();
}

// Sockets: viewers and recorders. From the network they need the pairing
// code, and the app's own sockets (its viewer, its system-audio recorder)
// are not offered there.
function onUpgrade(wss, req, socket, head, network) {
  const refuse = (status) => socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\n\r\n`);
  socket.on('error', () => { /* the client went away */ });
  let url;
  try { url = new URL(req.url, `http://${HOST}`); } catch { url = null; }
  if (network) {
    const refusal = url ? pairingRefusal(req, url) : { status: 403 };
    if (refusal) return refuse(refusal.status);
  }
  const role = url && url.pathname === '/' ? url.searchParams.get('role') : null;
  const appOwn = network && ((role === 'viewer' && url.searchParams.get('client') === 'mac-app') ||
    (role === 'recorder' && url.searchParams.get('source') === 'system'));
  if ((role !== 'viewer' && role !== 'recorder') || appOwn || !originAllowed(req.headers.origin, network)) {
    return refuse(403);
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    if (role === 'viewer') onViewer(ws);
    else onRecorder(ws, url.searchParams.get('source'));
  });
}

// `server.js --add-local-account EMAIL [NAME]`, password on stdin: creates
// the account in the local store (or sets a new password) and signs it in,
// so a later start of the hub reports it signed in.
async function addLocalAccount(args) {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const password = Buffer.concat(chunks).toString('utf8').replace(/\r?\n$/, '');
  try {
    const { email, key } = emailOf({ email: args[0] });
    const name = str(args[1]).trim() || email.split('@')[0];
    const hash = await hashPassword(passwordOf({ password }, 'password', 'Use at least 8 characters for your password.'));
    const user = await withStore(() => {
      const old = store.users[key];
      if (old) old.password = hash;
      else store.users[key] = { email, name, phone: '', password: hash, created: Date.now(), trialAvailable: true };
      store.session = key;
      saveStore();
      return old;
    });
    log(`${user ? 'updated' : 'created'} the local account ${email} and signed it in`);
    process.exit(0);
  } catch (err) {
    log(err instanceof Refusal ? err.message : `could not save the account store: ${err.message}`);
    process.exit(1);
  }
}

function main() {
  const cli = process.argv.indexOf('--add-local-account');
  if (cli !== -1) return void addLocalAccount(process.argv.slice(cli + 1));
  applySignOutMarker();
  takeUpSession();
  // An account added from the command line while the hub runs shows at once.
  fs.watchFile(ACCOUNTS_FILE, { interval: 500 }, () => {
    if (storeLocked) return;
    try { refreshStore(); } catch (err) { log(`could not read the account store: ${err.message}`); }
  }).unref();
  const models = listModels();
  const available = availableEngines();
  state.engine = available.includes('whisper') ? 'whisper'
    : available.includes('apple') ? 'apple'
      : models.whisper.length ? 'whisper' : 'apple';

  process.on('SIGTERM', () => shutdown(0));
  process.on('SIGINT', () => shutdown(0));
  process.on('SIGHUP', () => shutdown(0));
  if (env.TOLVAN_PARENT_WATCH === '1') {
    process.stdin.on('data', () => {});
    process.stdin.on('end', () => shutdown(0));
    process.stdin.on('error', () => shutdown(0));
    process.stdin.resume();
  }

  const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
  server = http.createServer((req, res) => onRequest(req, res, false));
  server.on('upgrade', (req, socket, head) => onUpgrade(wss, req, socket, head, false));
  pairing.lanIP = lanAddress();
  if (pairing.lanIP) {
    try {
      lanServer = https.createServer(certificate(pairing.lanIP), (req, res) => onRequest(req, res, true));
      lanServer.on('upgrade', (req, socket, head) => onUpgrade(wss, req, socket, head, true));
      lanServer.on('tlsClientError', () => { /* a phone that has not accepted the certificate yet */ });
    } catch (err) {
      log(`cannot make a certificate for ${pairing.lanIP}: ${err.message}; phones cannot join`);
      pairing.lanIP = null;
    }
  }
  const last = lastRun();
  pairing.code = last ? last.pairCode : String(crypto.randomInt(0, 10000)).padStart(4, '0');
  listenAll(last && last.port).then((port) => {
    for (const srv of [server, lanServer]) if (srv) srv.on('error', (err) => log(`server error: ${err.message}`));
    saveRun(port);
    const lan = pairing.lanIP;
    const code = pairing.code;
    const info = {
      pairCode: code,
      lanIP: lan || HOST,
      recorderURL: lan ? `https://${lan}:${port}/r?code=${code}` : `http://${HOST}:${port}/r?code=${code}`,
      viewerURL: lan ? `wss://${lan}:${port}/?role=viewer&code=${code}` : `ws://${HOST}:${port}/?role=viewer`,
      localPort: port,
      mode: state.mode,
      engine: state.engine,
      appMode: state.appMode,
      accountURL: `http://${HOST}:${port}/account#t=${TOKEN}`,
    };
    log(`serving on ${HOST}:${port}${lan ? ` and https://${lan}:${port}` : ' (no local network found)'}, ` +
      `${state.engine} engine, mode ${state.mode}`);
    process.stdout.write(`TOLVAN_READY ${JSON.stringify(info)}\n`);
    startEngine();
  }, (err) => {
    log(`cannot serve on ${err.address || HOST}:${err.port ?? cfg.port}: ${err.message}`);
    process.exit(1);
  });
}

main();
