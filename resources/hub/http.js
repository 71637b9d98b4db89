'use strict';
// HTTP: the routes of both sides (127.0.0.1 and the local network), the
// local account API and page, and calibration uploads.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { HOST, log, stamp, dataFolder } = require('./settings');

// A request refused with what to answer.
class Refusal extends Error {
  constructor(status, message) { super(message); this.status = status; }
}

// Calibration recordings go straight to a hidden file in the recordings
// folder and get their name once complete: a bounded number at a time, each
// up to a size cap (16 kHz mono 16-bit, over half an hour).
const MAX_RECORDING_BYTES = 64 * 1024 * 1024;
const MAX_UPLOADS = 2;
const UPLOAD_IDLE_MS = 30000;  // an upload that sends nothing this long is dropped
// From the local network: at most NETWORK_UPLOADS uploads within
// NETWORK_UPLOAD_WINDOW_MS, and none that would take the recordings folder
// past NETWORK_RECORDINGS_BYTES; what is saved stays.
const NETWORK_UPLOADS = 6;
const NETWORK_UPLOAD_WINDOW_MS = 10 * 60 * 1000;
const NETWORK_RECORDINGS_BYTES = 256 * 1024 * 1024;
// "Account…": a single-use address of the account page, valid this long.
const ACCOUNT_LINK_MS = 60 * 1000;
const MAX_ACCOUNT_LINKS = 16;

const ACCOUNT_PAGE = '<!doctype html><meta charset="utf-8"><title>Parlora account</title>' +
  '<body style="font:16px system-ui,sans-serif;max-width:34em;margin:2em auto">' +
  '<h1>Parlora account</h1><p>This local server keeps your account on this computer. ' +
  'Sign in, create an account and start an AI meeting from the Parlora control window. ' +
  'Codes for new accounts and password resets are written as mail files to the folder ' +
  '"outbox" in Parlora\'s data folder. Plans are not sold here.</p></body>';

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

// A refused upload may still be arriving, and a sender reads the answer only
// once its body is out: the rest is read and dropped for a moment, then the
// connection ends. Closing at once would reset it, and the answer with it.
const REFUSED_LINGER_MS = 3000;

function endRefusedUpload(req, res) {
  res.once('finish', () => {
    if (req.complete) return;
    const timer = setTimeout(() => req.socket.destroy(), REFUSED_LINGER_MS);
    req.once('end', () => { clearTimeout(timer); req.socket.end(); });
    req.removeAllListeners('data');
    req.resume();
  });
}

function refuseUpload(req, res, status, message) {
  endRefusedUpload(req, res);
  reply(res, status, { message });
}

// Bytes the files of a folder hold (none when there is no folder).
function folderBytes(dir) {
  let total = 0;
  let names = [];
  try { names = fs.readdirSync(dir); } catch { return 0; }
  for (const name of names) {
    try { total += fs.lstatSync(path.join(dir, name)).size; } catch { /* gone meanwhile */ }
  }
  return total;
}

const FOLDER_FULL = 'The recordings folder is full. Remove older recordings (Clean Up in the tray menu), then try again.';

// ctx: cfg, accounts, network.
function createHttp(ctx) {
  const { cfg } = ctx;
  let uploads = 0;
  const networkUploads = [];  // start times of uploads from the network, oldest first
  const accountLinks = new Map();  // single-use id -> time it ends

  // A single-use address of the account page for the browser: the opener's
  // command line shows it, and it is spent once the browser has been there.
  function accountLink(req, res, port) {
    if (req.method !== 'POST') { res.setHeader('Allow', 'POST'); return reply(res, 405, { message: 'Use POST.' }); }
    if (!ctx.accounts.tokenMatches(req.headers['x-parlora-token'])) return reply(res, 401, { message: 'Not authorized.' });
    const now = Date.now();
    for (const [id, ends] of accountLinks) if (ends <= now) accountLinks.delete(id);
    while (accountLinks.size >= MAX_ACCOUNT_LINKS) accountLinks.delete(accountLinks.keys().next().value);
    const id = crypto.randomBytes(24).toString('base64url');
    accountLinks.set(id, now + ACCOUNT_LINK_MS);
    reply(res, 200, { url: `http://${HOST}:${port}/account/once/${id}` });
  }

  function spendAccountLink(res, id) {
    const ends = accountLinks.get(id);
    accountLinks.delete(id);
    if (!ends || ends <= Date.now()) {
      return reply(res, 410, 'This link has been used or is too old. Choose Account\u2026 in Parlora again.', 'text/plain; charset=utf-8');
    }
    res.writeHead(303, { Location: '/account', 'Cache-Control': 'no-store', 'Referrer-Policy': 'no-referrer' });
    res.end();
  }

  // Null when an upload from the network may start, with `used` bytes in the
  // recordings folder already; otherwise the refusal.
  function networkUploadRefusal(res, used, declared) {
    const now = Date.now();
    while (networkUploads.length && now - networkUploads[0] >= NETWORK_UPLOAD_WINDOW_MS) networkUploads.shift();
    if (networkUploads.length >= NETWORK_UPLOADS) {
      const wait = Math.ceil((networkUploads[0] + NETWORK_UPLOAD_WINDOW_MS - now) / 1000);
      res.setHeader('Retry-After', String(wait));
      return [429, `Too many recordings were sent. Try again in ${Math.ceil(wait / 60)} minutes.`];
    }
    if (used + (declared > 0 ? declared : 0) > NETWORK_RECORDINGS_BYTES) return [507, FOLDER_FULL];
    return null;
  }

  async function accountApi(req, res, action) {
    const { accounts } = ctx;
    if (req.method !== 'POST') { res.setHeader('Allow', 'POST'); return reply(res, 405, { message: 'Use POST.' }); }
    if (!accounts.tokenMatches(req.headers['x-parlora-token'])) return reply(res, 401, { message: 'Not authorized.' });
    if (!accounts.hasAction(action)) return reply(res, 404, { message: 'Unknown account action.' });
    try {
      if (accounts.refused()) throw new Error(accounts.refused());
      const raw = await readBody(req, 16 * 1024);
      let body = {};
      if (raw.length) {
        try { body = JSON.parse(raw.toString('utf8')); } catch { throw new Refusal(400, 'The request is not valid JSON.'); }
        if (!body || typeof body !== 'object' || Array.isArray(body)) throw new Refusal(400, 'The request is not valid JSON.');
      }
      await accounts.perform(action, body);
      reply(res, 200, { ok: true });
    } catch (err) {
      if (err instanceof Refusal) return reply(res, err.status, { message: err.message });
      log(`account ${action} failed: ${err.message}`);
      reply(res, 500, { message: 'The local account store failed. Try again.' });
    }
  }

  function uploadRecording(req, res, network) {
    if (!ctx.network.originAllowed(req.headers.origin, network)) return refuseUpload(req, res, 403, 'Forbidden.');
    if (String(req.headers['content-type']).split(';')[0].trim().toLowerCase() !== 'audio/wav') {
      return refuseUpload(req, res, 415, 'Send audio/wav.');
    }
    const declared = Number(req.headers['content-length']);
    if (declared > MAX_RECORDING_BYTES) return refuseUpload(req, res, 413, 'The recording is too large.');
    if (uploads >= MAX_UPLOADS) {
      res.setHeader('Retry-After', '5');
      return refuseUpload(req, res, 503, 'Another recording is being saved. Try again in a moment.');
    }
    const dir = path.join(cfg.dataDir, 'calibration', 'recordings');
    // the folder's bytes before this upload; others at once count as they grow
    let room = Infinity;
    if (network) {
      const used = folderBytes(dir);
      const refusal = networkUploadRefusal(res, used, declared);
      if (refusal) return refuseUpload(req, res, ...refusal);
      networkUploads.push(Date.now());
      room = NETWORK_RECORDINGS_BYTES - used;
    }
    uploads++;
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
        if (status !== 200) endRefusedUpload(req, res);
        reply(res, status, body);
      };
      if (status === 200 || !out) return answer();
      // the partial file goes before the answer
      const remove = () => fs.rm(part, { force: true }, answer);
      if (out.closed) remove();
      else { out.once('close', remove); out.destroy(); }
    };
    try {
      dataFolder(cfg.dataDir, 'calibration', 'recordings');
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
      if (size > room) return finish(507, { message: FOLDER_FULL });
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

  // `network`: the request came in on the local network side, not from 127.0.0.1.
  function onRequest(req, res, network) {
    let url;
    try { url = new URL(req.url, `http://${HOST}`); } catch { return reply(res, 400, { message: 'Bad request.' }); }
    const p = url.pathname;
    if (network) {
      const refusal = ctx.network.pairingRefusal(req, url);
      if (refusal) {
        if (refusal.retryAfter) res.setHeader('Retry-After', String(refusal.retryAfter));
        return reply(res, refusal.status, { message: refusal.message });
      }
      // The account API and page are for the app on this computer only.
      if (p.startsWith('/api/') || p === '/account' || p.startsWith('/account/')) return reply(res, 403, { message: 'Forbidden.' });
    }
    if (p === '/api/account-link') return accountLink(req, res, req.socket.localPort);
    if (p.startsWith('/api/account/')) return void accountApi(req, res, p.slice('/api/account/'.length));
    if (p === '/c/recordings' && req.method === 'POST') return uploadRecording(req, res, network);
    if (req.method !== 'GET' && req.method !== 'HEAD') return reply(res, 405, { message: 'Method not allowed.' });
    if (p === '/' ) { res.writeHead(302, { Location: `/r${url.search}` }); return res.end(); }
    if (p === '/r' || p === '/c') {
      fs.readFile(path.join(cfg.hubDir, 'recorder.html'), (err, page) => {
        if (err) return reply(res, 500, { message: 'Page missing.' });
        reply(res, 200, page, 'text/html; charset=utf-8');
      });
      return;
    }
    if (p === '/account') return reply(res, 200, ACCOUNT_PAGE, 'text/html; charset=utf-8');
    if (p.startsWith('/account/once/')) return spendAccountLink(res, p.slice('/account/once/'.length));
    reply(res, 404, { message: 'Not found.' });
  }

  return { onRequest };
}

module.exports = { createHttp, Refusal };
