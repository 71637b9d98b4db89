// Shared pieces of the hub tests: a hub process in a private folder, viewer
// and recorder sockets, speech PCM made with espeak-ng and sox.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const HUB_DIR = process.env.HUB_DIR;
if (!HUB_DIR || !fs.existsSync(path.join(HUB_DIR, 'server.js'))) {
  throw new Error('HUB_DIR must name the app folder\'s hub (build the app_resources target first)');
}
const require = createRequire(path.join(HUB_DIR, 'server.js'));
export const WebSocket = require('ws');
const FAKE = path.join(path.dirname(new URL(import.meta.url).pathname), 'fake-engine.mjs');
export const WAIT = 60000; // bound for anything a test waits on; never a speed target

const made = [];
process.on('exit', () => { for (const d of made) fs.rmSync(d, { recursive: true, force: true }); });

export function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hub-test-'));
  made.push(dir);
  return dir;
}

// An executable that runs the fake engine as the given kind.
export function fakeEngine(dir, kind) {
  const file = path.join(dir, `fake-${kind}`);
  fs.writeFileSync(file, `#!/bin/sh\nFAKE_ENGINE_KIND=${kind} exec "${process.execPath}" "${FAKE}" "$@"\n`, { mode: 0o755 });
  return file;
}

export function readLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

export function alive(pid) {
  try { process.kill(pid, 0); } catch { return false; }
  // a zombie still answers kill 0; it has ended all the same
  try { return !/^\S+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

export async function until(check, what, ms = WAIT) {
  const end = Date.now() + ms;
  for (;;) {
    let v;
    try { v = await check(); } catch { v = null; }
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the hub with a private data folder; env entries override.
export async function startHub(root, extraEnv = {}) {
  const base = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (/^(TOLVAN_|PARLORA_|NODE_|FAKE_ENGINE_)/.test(k) || /_API_KEY$/.test(k)) continue;
    base[k] = v;
  }
  const dataDir = path.join(root, 'data');
  fs.mkdirSync(path.join(dataDir, 'vocabulary'), { recursive: true });
  const env = {
    ...base,
    TOLVAN_HUB_PORT: '0',
    TOLVAN_PARENT_WATCH: '1',
    TOLVAN_QUIET: '1',
    TOLVAN_DATA_DIR: dataDir,
    TOLVAN_VOCAB_DIR: path.join(dataDir, 'vocabulary'),
    TOLVAN_MODELS_DIR: path.join(root, 'models'),
    TOLVAN_WEB_DIR: path.join(root, 'web'),
    TOLVAN_CERT_DIR: path.join(dataDir, 'certs'),
    // no engine unless a test names one (the hub would look beside itself)
    TOLVAN_WHISPER_BIN: path.join(root, 'no-whisper-engine'),
    TOLVAN_ASR_BIN: path.join(root, 'no-asr-engine'),
    TOLVAN_MODE: 'fast',
    TOLVAN_LOCALE: 'en_US',
    FAKE_ENGINE_LOG: path.join(root, 'engine.log'),
    ...extraEnv,
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const proc = spawn(process.execPath, [path.join(HUB_DIR, 'server.js')], {
    cwd: HUB_DIR, env, stdio: ['pipe', 'pipe', 'pipe'],
  });
  const hub = { proc, env, dataDir, stdout: '', stderr: '', info: null };
  hub.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  proc.stdout.setEncoding('utf8');
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (c) => { hub.stderr += c; });
  hub.info = await new Promise((resolve, reject) => {
    proc.stdout.on('data', (c) => {
      hub.stdout += c;
      const line = hub.stdout.split('\n').find((l) => l.startsWith('TOLVAN_READY '));
      if (line && hub.stdout.includes('\n', hub.stdout.indexOf(line))) resolve(JSON.parse(line.slice(13)));
    });
    proc.on('exit', (code) => reject(new Error(`hub exited (${code}) before its ready line:\n${hub.stderr}`)));
  });
  hub.stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    return hub.exited;
  };
  return hub;
}

export class Viewer {
  constructor(port, query = 'role=viewer&client=test', headers = {}) {
    this.messages = [];
    this.waiters = [];
    this.ws = new WebSocket(`ws://127.0.0.1:${port}/?${query}`, { headers });
    this.ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const msg = JSON.parse(data.toString());
      this.messages.push(msg);
      this.waiters = this.waiters.filter((w) => !w(msg));
    });
    this.closed = new Promise((resolve) => this.ws.on('close', resolve));
    this.opened = new Promise((resolve, reject) => { this.ws.on('open', resolve); this.ws.on('error', reject); });
  }
  mark() { return this.messages.length; }
  // First message from index `since` on for which pred holds.
  waitFor(pred, what, since = 0, ms = WAIT) {
    const found = this.messages.slice(since).find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`viewer timed out waiting for ${what}; got ${JSON.stringify(this.messages.slice(since)).slice(0, 2000)}`)), ms);
      this.waiters.push((msg) => { if (!pred(msg)) return false; clearTimeout(timer); resolve(msg); return true; });
    });
  }
  type(t, since = 0) { return this.waitFor((m) => m.type === t, `"${t}"`, since); }
  send(obj) { this.ws.send(JSON.stringify(obj)); }
  close() { this.ws.close(); return this.closed; }
}

export async function recorder(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?role=recorder&source=system&client=mac-system-audio`);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  return ws;
}

// Sends PCM as 3200-byte binary frames, waiting for the socket to drain.
export async function sendPCM(ws, pcm) {
  for (let i = 0; i < pcm.length; i += 3200) {
    ws.send(pcm.subarray(i, Math.min(i + 3200, pcm.length)), { binary: true });
    while (ws.bufferedAmount > 64000) await new Promise((r) => setTimeout(r, 5));
  }
  while (ws.bufferedAmount > 0) await new Promise((r) => setTimeout(r, 5));
}

// Spoken text as 16 kHz mono s16le, with silence before and after.
export function speech(dir, text) {
  const wav = path.join(dir, `speech-${Date.now()}-${Math.random().toString(16).slice(2)}.wav`);
  const raw = wav.replace(/\.wav$/, '.raw');
  execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', wav, text]);
  execFileSync('sox', [wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-L', '-t', 'raw', raw, 'pad', '0.5', '1.5']);
  return fs.readFileSync(raw);
}

// A root whose models folder has a stand-in whisper model, and a 48 kHz WAV
// of `text` for a browser's fake microphone; returns the WAV's path.
export function browserMicrophone(root, text) {
  fs.mkdirSync(path.join(root, 'models'));
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  const wav = path.join(root, 'mic.wav');
  execFileSync('espeak-ng', ['-v', 'en-us', '-w', path.join(root, 'raw.wav'), text]);
  execFileSync('sox', [path.join(root, 'raw.wav'), '-r', '48000', '-c', '1', '-b', '16', wav, 'pad', '0', '1']);
  return wav;
}

export function silence(seconds) { return Buffer.alloc(Math.round(seconds * 16000) * 2); }

// A short tone and the silence that closes it: one utterance for a fake engine.
export function utterance() {
  const tone = Buffer.alloc(16000 * 2 * 0.3);
  for (let i = 0; i < tone.length / 2; i++) tone.writeInt16LE(Math.round(8000 * Math.sin(i / 4)), 2 * i);
  return Buffer.concat([tone, silence(0.6)]);
}

// Whether viewer message `m` ends answer `id`: its "ai-done" or "ai-error".
export const answerEnds = (m, id) => (m.type === 'ai-done' || m.type === 'ai-error') && m.id === id;

export async function api(info, action, body, token) {
  const u = new URL(info.accountURL);
  const t = token === undefined ? u.hash.replace('#', '').replace(/t=/g, '') : token;
  const headers = { 'Content-Type': 'application/json' };
  if (t !== null) headers['X-Parlora-Token'] = t;
  const res = await fetch(`http://${u.host}/api/account/${action}`, {
    method: 'POST', headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  let json = null;
  try { json = await res.json(); } catch { /* not JSON */ }
  return { status: res.status, json };
}

export function outboxCodes(dataDir) {
  const dir = path.join(dataDir, 'outbox');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).sort().map((f) => {
    const text = fs.readFileSync(path.join(dir, f), 'utf8');
    return { file: f, to: /^To: (.*)$/m.exec(text)[1], code: /code is (\d{6})/.exec(text)[1] };
  });
}

// The app's viewer, switched to Auto AI, and a recorder, on a running hub.
export async function autoAiClients(t, hub) {
  const v = new Viewer(hub.info.localPort);
  const history = await v.type('history');
  v.send({ type: 'set-app-mode', appMode: 'autoai' });
  await v.type('app-mode');
  const rec = await recorder(hub.info.localPort);
  t.after(() => rec.close());
  return { v, rec, history };
}
