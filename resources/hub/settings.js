'use strict';
// The hub's settings from its environment, its log, and the file rules every
// part of it follows: private folders, support files read with care.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');

const HOST = '127.0.0.1';
const MODES = ['fast', 'accurate', 'dictation'];
const APP_MODES = ['transcribe', 'autoai'];

function dirFromEnv(env, name, fallback) {
  const v = env[name];
  return v ? v.replace(/\/+$/, '') || '/' : fallback;
}

function parsePort(text) {
  if (text === undefined || text === '') return null;
  const n = Number(text);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`TOLVAN_HUB_PORT must be a port number, got "${text}"`);
  return n;
}

// `hubDir`: the folder of server.js; the engines and models lie beside it.
// Throws on a setting that cannot be used.
function loadSettings(env, hubDir) {
  const dataDir = dirFromEnv(env, 'TOLVAN_DATA_DIR',
    path.join(env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share'), 'Parlora'));
  return {
    port: parsePort(env.TOLVAN_HUB_PORT),
    hubDir,
    whisperBin: env.TOLVAN_WHISPER_BIN || path.join(hubDir, '..', 'tolvan-whisper'),
    asrBin: env.TOLVAN_ASR_BIN || path.join(hubDir, '..', 'tolvan-asr'),
    modelsDir: dirFromEnv(env, 'TOLVAN_MODELS_DIR', path.join(hubDir, '..', 'models')),
    certDir: dirFromEnv(env, 'TOLVAN_CERT_DIR', path.join(dataDir, 'certs')),
    vocabDir: dirFromEnv(env, 'TOLVAN_VOCAB_DIR', path.join(dataDir, 'vocabulary')),
    dataDir,
    locale: env.TOLVAN_LOCALE || 'en_US',
    mode: MODES.includes(env.TOLVAN_MODE) ? env.TOLVAN_MODE : 'fast',
    quiet: env.TOLVAN_QUIET === '1',
    parentWatch: env.TOLVAN_PARENT_WATCH === '1',
    updates: env.TOLVAN_UPDATES === '1',
    updateFeed: env.TOLVAN_UPDATE_FEED || path.join(dataDir, 'update-feed'),
  };
}

// One line per call: line breaks and other control characters (from outside
// text: addresses, engine output, query strings) are written escaped.
function escapeChar(ch) {
  const named = { '\\': '\\\\', '\n': '\\n', '\r': '\\r', '\t': '\\t' };
  return named[ch] || `\\u${ch.charCodeAt(0).toString(16).padStart(4, '0')}`;
}
function log(text) { process.stderr.write(String(text).replace(/[\\\p{Cc}\u2028\u2029]/gu, escapeChar) + '\n'); }

function str(v) { return typeof v === 'string' ? v : ''; }

function digest(text) { return crypto.createHash('sha256').update(text).digest(); }

function stamp() {
  return new Date().toISOString().replace(/\..*$/, '').replace(/:/g, '-').replace('T', '_');
}

function isExecutable(p) {
  if (!p) return false;
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return fs.statSync(p).isFile();
  } catch { return false; }
}

// Folders the hub makes for the user's files are private to the user, also
// when an older run left them open to others.
function privateDir(dir) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  if ((fs.statSync(dir).mode & 0o077) !== 0) fs.chmodSync(dir, 0o700);
}

// A folder in the data folder, private together with the data folder and
// every folder between; returns its path.
function dataFolder(dataDir, ...parts) {
  let dir = dataDir;
  privateDir(dir);
  for (const part of parts) {
    dir = path.join(dir, part);
    privateDir(dir);
  }
  return dir;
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

// This app run: the app is the hub's parent, known by its pid and start
// time. What a hub leaves for Restart Server carries it.
function parentKey() {
  let start = '';
  try {
    const stat = fs.readFileSync(`/proc/${process.ppid}/stat`, 'utf8');
    start = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] || '';
  } catch { /* no /proc: the pid alone */ }
  return `${process.ppid}:${start}`;
}

module.exports = {
  HOST, MODES, APP_MODES, loadSettings, log, str, digest, stamp, isExecutable, privateDir, dataFolder, readSupportFile,
  parentKey,
};
