'use strict';
// The session: its lines for viewers, the saved transcript file, and
// session.json, which carries a session over to the next hub.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { log, stamp, privateDir, dataFolder, readSupportFile, parentKey } = require('./settings');

const MAX_ENTRIES = 800;
const TRANSCRIPT_TAIL = 32;          // newest saved lines a revise rewrites in place
// A hub that stops leaves its session for the next one, so that Restart
// Server keeps the transcript: only a hub of the same app run takes it up,
// and only within SESSION_KEEP_MS.
const SESSION_KEEP_MS = 10 * 60 * 1000;
const MAX_SESSION_FILE = 16 << 20;

// Opens a file of the hub's own for reading or writing without waiting (a
// FIFO put in its place) and only when it is a regular file, not a link.
function openRegular(file, flags, mode) {
  const fd = fs.openSync(file, flags | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW, mode);
  if (!fs.fstatSync(fd).isFile()) {
    fs.closeSync(fd);
    throw new Error(`${file} is not a regular file`);
  }
  return fd;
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

// ctx: cfg, and clients (to tell viewers of a cleared session).
function createSession(ctx) {
  const { cfg } = ctx;
  const sessionFile = path.join(cfg.dataDir, 'session.json');
  const session = {
    entries: [],     // {id, kind, text, ...}
    partial: '',
    maxId: 0,        // highest transcript line id handed out, never reused
    aiId: 0,
  };
  const saved = {
    file: null,      // saved transcript of this session
    fileSize: 0,     // bytes this hub has written to it
    tail: [],        // newest saved lines {id, text, offset}, oldest first
    older: [],       // the saved lines before those {id, offset, len}, oldest first
    olderIndex: new Map(),  // id -> index in older of the newest line with it
  };

  function add(entry) {
    session.entries.push(entry);
    if (session.entries.length > MAX_ENTRIES) session.entries.splice(0, session.entries.length - MAX_ENTRIES);
  }

  // The saved transcript grows by one line per final and is written before
  // viewers hear of a line, so it always holds what they were told. A revise
  // of one of the newest lines rewrites the file from that line on; one of an
  // older line makes a new copy of the file (see rewriteOlder).
  function saveFinal(id, text) {
    saved.tail.push({ id, text: text.trim(), offset: saved.fileSize });
    if (saved.tail.length > TRANSCRIPT_TAIL) {
      const l = saved.tail.shift();
      saved.older.push({ id: l.id, offset: l.offset, len: l.text ? Buffer.byteLength(l.text) + 1 : 0 });
      saved.olderIndex.set(l.id, saved.older.length - 1);
    }
    writeTail(saved.tail.length - 1);
  }

  function saveRevise(id, text) {
    const i = saved.tail.findLastIndex((l) => l.id === id);
    if (i >= 0) {
      saved.tail[i].text = text.trim();
      writeTail(i);
      return;
    }
    const j = saved.olderIndex.get(id);
    if (j !== undefined) rewriteOlder(j, text.trim());
  }

  // The whole file is copied to a temporary file with the line replaced,
  // which then takes the file's place: at any moment the file on disk is the
  // transcript either before or after the revise. A file changed behind the
  // hub's back is left alone.
  function rewriteOlder(j, text) {
    const line = saved.older[j];
    const file = saved.file;
    if (!file) return;
    const len = text ? Buffer.byteLength(text) + 1 : 0;
    const tmp = path.join(path.dirname(file), `.${path.basename(file)}.${crypto.randomBytes(4).toString('hex')}.tmp`);
    let src = null;
    let out = null;
    let made = false;
    try {
      src = openRegular(file, fs.constants.O_RDONLY);
      if (fs.fstatSync(src).size !== saved.fileSize) return;
      out = fs.openSync(tmp, 'wx', 0o600);
      made = true;
      copyBytes(src, out, 0, line.offset);
      if (text) fs.writeSync(out, `${text}\n`);
      copyBytes(src, out, line.offset + line.len, saved.fileSize);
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
    for (let k = j + 1; k < saved.older.length; k++) saved.older[k].offset += delta;
    for (const l of saved.tail) l.offset += delta;
    saved.fileSize += delta;
  }

  function writeTail(from) {
    const lines = saved.tail.slice(from);
    const body = lines.filter((l) => l.text).map((l) => `${l.text}\n`).join('');
    if (!saved.file && !body) return;
    try {
      if (!saved.file) {
        const dir = dataFolder(cfg.dataDir, 'transcripts');
        saved.file = path.join(dir, `transcript-${stamp()}-${crypto.randomBytes(2).toString('hex')}.txt`);
        saved.fileSize = 0;
        for (const l of saved.tail) l.offset = 0;
      }
      const fd = openRegular(saved.file, fs.constants.O_WRONLY | fs.constants.O_CREAT, 0o600);
      try {
        // A file changed behind the hub's back (emptied, removed) is only added
        // to; the lines it held before are no longer the hub's to revise.
        const size = fs.fstatSync(fd).size;
        if (size !== saved.fileSize) {
          saved.tail = lines;
          saved.older = [];
          saved.olderIndex.clear();
        }
        let at = size === saved.fileSize ? lines[0].offset : size;
        fs.ftruncateSync(fd, at);
        for (const l of lines) {
          l.offset = at;
          if (l.text) at += Buffer.byteLength(l.text) + 1;
        }
        fs.writeSync(fd, body, lines[0].offset);
        saved.fileSize = at;
      } finally {
        fs.closeSync(fd);
      }
    } catch (err) {
      log(`could not save the transcript: ${err.message}`);
    }
  }

  function keep() {
    if (!session.entries.length) return;
    const tmp = `${sessionFile}.${process.pid}.tmp`;
    try {
      privateDir(cfg.dataDir);
      const { entries, maxId, aiId } = session;
      const { file, fileSize, tail } = saved;
      fs.writeFileSync(tmp, JSON.stringify({ parent: parentKey(), savedAt: Date.now(), entries, maxId, aiId, file, fileSize, tail }),
        { mode: 0o600 });
      fs.renameSync(tmp, sessionFile);
    } catch (err) {
      try { fs.rmSync(tmp, { force: true }); } catch { /* nothing more to do */ }
      log(`could not keep the session: ${err.message}`);
    }
  }

  // A saved transcript named by session.json: a file the hub made, directly
  // in the transcripts folder.
  function ownTranscript(file) {
    if (typeof file !== 'string') return false;
    const dir = path.resolve(cfg.dataDir, 'transcripts');
    if (path.dirname(path.resolve(file)) !== dir || !/^transcript-[^/]*\.txt$/.test(path.basename(file))) return false;
    try { return fs.lstatSync(file).isFile(); } catch { return false; }
  }

  function takeUp() {
    let kept;
    try {
      kept = JSON.parse(readSupportFile(sessionFile, MAX_SESSION_FILE));
    } catch (err) {
      if (err.code !== 'ENOENT') log(`the kept session is not used: ${err.message}`);
    }
    try { fs.unlinkSync(sessionFile); } catch { /* gone */ }
    if (!kept || kept.parent !== parentKey()) return;
    if (typeof kept.savedAt !== 'number' || Date.now() - kept.savedAt > SESSION_KEEP_MS) return;
    if (!Array.isArray(kept.entries)) return;
    session.entries = kept.entries.filter((e) => e && typeof e === 'object' && typeof e.kind === 'string')
      .slice(-MAX_ENTRIES);
    session.maxId = Number.isSafeInteger(kept.maxId) ? kept.maxId : 0;
    session.aiId = Number.isSafeInteger(kept.aiId) ? kept.aiId : 0;
    if (ownTranscript(kept.file)) {
      saved.file = path.resolve(kept.file);
      saved.fileSize = Number.isSafeInteger(kept.fileSize) ? kept.fileSize : 0;
      saved.tail = Array.isArray(kept.tail) ? kept.tail : [];
    }
  }

  function clear() {
    try { fs.unlinkSync(sessionFile); } catch { /* none kept */ }
    session.entries = [];
    session.partial = '';
    saved.file = null;
    saved.fileSize = 0;
    saved.tail = [];
    saved.older = [];
    saved.olderIndex.clear();
    ctx.clients.broadcast({ type: 'cleared' });
  }

  return Object.assign(session, { add, saveFinal, saveRevise, keep, takeUp, clear });
}

module.exports = { createSession };
