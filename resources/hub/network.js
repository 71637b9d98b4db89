'use strict';
// The two sides the hub serves: 127.0.0.1 over plain HTTP (the app and this
// computer's browser) and the local network address over HTTPS behind the
// pairing code (phones), with the certificate, the pairing guard and the
// port and code kept for a restart.

const http = require('node:http');
const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const { WebSocketServer } = require('ws');
const { HOST, log, digest, privateDir, readSupportFile, parentKey } = require('./settings');

const DEFAULT_PORT = 8424;
const PAIR_MISSES = 5;                    // wrong pairing codes before an address is refused
const PAIR_BLOCK_MS = 10 * 60 * 1000;     // how long it is refused
const MAX_PAIR_CLIENTS = 4096;            // addresses whose misses are remembered
const PAIR_BUDGET = 20;                   // wrong codes from all addresses together ...
const PAIR_WINDOW_MS = 10 * 60 * 1000;    // ... within this window
// 10^10 codes against at most 20 guesses per 10 minutes: about one chance
// in ten thousand per year of guessing without pause.
const PAIR_CODE_DIGITS = 10;
const PAIR_CODE_PATTERN = /^\d{10}$/;
// Both sides: a connection must bring the headers of its first request
// (and over HTTPS first its handshake) within HEADERS_TIMEOUT_MS, later
// requests theirs within the same time, and each side holds at most
// MAX_CONNECTIONS at once.
const HEADERS_TIMEOUT_MS = 10000;
const MAX_CONNECTIONS = 256;
const CERT_DAYS = 397;
const MAX_PEM_BYTES = 64 * 1024;
const CERT_RENEW_MS = 30 * 24 * 3600 * 1000;  // a certificate this close to its end is made anew
const LAST_PORT_WAIT_MS = 2000;           // a restarted hub waits this long for its last port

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
function certificate(dir, ip) {
  privateDir(dir);
  const keyFile = path.join(dir, 'hub-key.pem');
  const certFile = path.join(dir, 'hub-cert.pem');
  try {
    const key = Buffer.from(readSupportFile(keyFile, MAX_PEM_BYTES));
    const cert = Buffer.from(readSupportFile(certFile, MAX_PEM_BYTES));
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
  return { key: Buffer.from(readSupportFile(keyFile, MAX_PEM_BYTES)), cert: Buffer.from(readSupportFile(certFile, MAX_PEM_BYTES)) };
}

// Wrong pairing codes, per client address and for the whole hub. After
// `misses` within `blockMs` an address is refused for `blockMs`. Across all
// addresses at most `budget` wrong codes count within a window of `windowMs`:
// when they are used up (or the table of addresses is full, as it would be
// when the misses come from ever new addresses) the network side takes no
// code until the window ends, and `onExhausted(reason)` makes a new code.
// Together with a long code this bounds how fast anyone can guess. `now`
// gives the time in ms; `kept` is the state of `save()` from an earlier hub
// of this app run.
const PAIR_LIMITS = { misses: PAIR_MISSES, blockMs: PAIR_BLOCK_MS, budget: PAIR_BUDGET, windowMs: PAIR_WINDOW_MS, tableSize: MAX_PAIR_CLIENTS };

function createPairingGuard(now = Date.now, options = {}) {
  const lim = { ...PAIR_LIMITS, ...options };
  const onExhausted = options.onExhausted || (() => {});
  const onChange = options.onChange || (() => {});
  const misses = new Map();  // address -> { count, since, until }
  let budget = { since: 0, count: 0, until: 0 };
  const time = (v) => (Number.isFinite(v) ? v : 0);

  const kept = options.kept;
  if (kept && typeof kept === 'object') {
    const b = kept.budget;
    if (b && typeof b === 'object') budget = { since: time(b.since), count: time(b.count), until: time(b.until) };
    if (Array.isArray(kept.misses)) {
      for (const e of kept.misses.slice(0, lim.tableSize)) {
        if (Array.isArray(e) && typeof e[0] === 'string' && e[1] && typeof e[1] === 'object') {
          misses.set(e[0], { count: time(e[1].count), since: time(e[1].since), until: time(e[1].until) });
        }
      }
    }
  }

  // Only what is over: a live lock is never dropped to make room.
  function forgetOldMisses(t) {
    for (const [addr, m] of misses) {
      if (m.until <= t && t - m.since > lim.blockMs) misses.delete(addr);
    }
  }

  function exhaust(t, reason) {
    budget.until = Math.max(budget.since + lim.windowMs, t + 1000);
    log(`the pairing code is no longer safe: ${reason}; making a new one, and taking no codes from the network ` +
      `for ${Math.ceil((budget.until - t) / 60000)} minutes`);
    onExhausted(reason);
  }

  const busy = (until, t) => ({ status: 429, message: 'Too many wrong codes. Try again later.', retryAfter: Math.ceil((until - t) / 1000) });

  // Null when `given` (the code a request carries, or null) is `code`;
  // otherwise what to answer. Only a code that is given and wrong counts
  // as a miss.
  function refusal(addr, given, code) {
    const t = now();
    if (budget.until > t) return busy(budget.until, t);
    let m = misses.get(addr);
    if (m && m.until > t) return busy(m.until, t);
    if (m && t - m.since > lim.blockMs) { misses.delete(addr); m = null; }
    if (given !== null && crypto.timingSafeEqual(digest(given), digest(code))) {
      if (m) { misses.delete(addr); onChange(); }
      return null;
    }
    if (given === null) return { status: 403, message: 'Forbidden.' };
    if (t - budget.since >= lim.windowMs) budget = { since: t, count: 0, until: 0 };
    budget.count++;
    if (!m) {
      forgetOldMisses(t);
      if (misses.size >= lim.tableSize) {
        exhaust(t, `wrong codes came from more than ${lim.tableSize} addresses`);
        onChange();
        return busy(budget.until, t);
      }
      m = { count: 0, since: t, until: 0 };
      misses.set(addr, m);
    }
    if (++m.count >= lim.misses) {
      m.until = t + lim.blockMs;
      log(`refusing ${addr} for ${lim.blockMs / 60000} minutes after ${m.count} wrong pairing codes`);
    }
    if (budget.count >= lim.budget) {
      exhaust(t, `${budget.count} wrong codes within ${lim.windowMs / 60000} minutes`);
    }
    onChange();
    return { status: 403, message: 'Forbidden.' };
  }

  function save() {
    return { budget: { ...budget }, misses: [...misses].map(([a, m]) => [a, { ...m }]) };
  }

  return Object.assign(refusal, { save });
}

// A new pairing code: PAIR_CODE_DIGITS decimal digits.
function newPairCode() {
  return Array.from({ length: PAIR_CODE_DIGITS }, () => crypto.randomInt(0, 10)).join('');
}

// The port, the pairing code and the guard's state of this app run, so
// that Restart Server keeps them.
function lastRun(runFile) {
  try {
    const j = JSON.parse(readSupportFile(runFile));
    if (j && j.parent === parentKey() && typeof j.pairCode === 'string' && PAIR_CODE_PATTERN.test(j.pairCode) &&
        Number.isInteger(j.port) && j.port > 0 && j.port < 65536) return j;
  } catch { /* none, or not ours */ }
  return null;
}

function saveRun(runFile, port, pairCode, guard) {
  try {
    privateDir(path.dirname(runFile));
    const tmp = `${runFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify({ parent: parentKey(), port, pairCode, guard }), { mode: 0o600 });
    fs.renameSync(tmp, runFile);
  } catch (err) {
    log(`could not note the port and code for a restart: ${err.message}`);
  }
}

// The server's own header timeout starts with the first byte: a connection
// that sends nothing, or too little, is cut here.
function cutSlowStarts(srv) {
  srv.maxConnections = MAX_CONNECTIONS;
  const timers = new WeakMap();
  srv.on(srv instanceof https.Server ? 'secureConnection' : 'connection', (socket) => {
    const timer = setTimeout(() => socket.destroy(), HEADERS_TIMEOUT_MS);
    timers.set(socket, timer);
    socket.once('close', () => clearTimeout(timer));
  });
  const started = (req) => clearTimeout(timers.get(req.socket));
  srv.on('request', started);
  srv.on('upgrade', started);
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

// ctx: cfg, http, clients.
function createNetwork(ctx) {
  const { cfg } = ctx;
  const runFile = path.join(cfg.dataDir, 'hub-run.json');
  const pairing = {
    lanIP: null,    // this computer's address on its local network; null: none found
    code: '',       // the pairing code of this app run
  };
  let server = null;     // 127.0.0.1
  let lanServer = null;  // the local network address
  let port = 0;
  let guard = null;

  const keepRun = () => saveRun(runFile, port, pairing.code, guard.save());

  // A guessed-at code is replaced; the app learns the new one from a new
  // ready line.
  function newCode() {
    pairing.code = newPairCode();
    keepRun();
    ctx.announce();
  }

  function pairingRefusal(req, url) {
    const addr = String(req.socket.remoteAddress || '').replace(/^::ffff:/, '');
    return guard(addr, url.searchParams.get('code'), pairing.code);
  }

  // Browsers always send an Origin; only our own pages may open a socket.
  // Native clients send none.
  function originAllowed(origin, network) {
    if (origin === undefined) return true;
    const port = server.address().port;
    if (network) return origin === `https://${pairing.lanIP}:${port}`;
    return origin === `http://127.0.0.1:${port}` || origin === `http://localhost:${port}`;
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

  // Serves both sides; resolves to the port, with the LAN address and the
  // pairing code settled in `pairing`.
  async function open() {
    const wss = new WebSocketServer({ noServer: true, maxPayload: 1 << 20 });
    const side = (srv, network) => {
      srv.on('upgrade', (req, socket, head) => ctx.clients.onUpgrade(wss, req, socket, head, network));
      return srv;
    };
    const limits = { headersTimeout: HEADERS_TIMEOUT_MS, connectionsCheckingInterval: 1000, handshakeTimeout: HEADERS_TIMEOUT_MS };
    server = side(http.createServer(limits, (req, res) => ctx.http.onRequest(req, res, false)), false);
    pairing.lanIP = lanAddress();
    if (pairing.lanIP) {
      try {
        lanServer = side(https.createServer({ ...limits, ...certificate(cfg.certDir, pairing.lanIP) },
          (req, res) => ctx.http.onRequest(req, res, true)), true);
        lanServer.on('tlsClientError', () => { /* a phone that has not accepted the certificate yet */ });
      } catch (err) {
        log(`cannot make a certificate for ${pairing.lanIP}: ${err.message}; phones cannot join`);
        pairing.lanIP = null;
      }
    }
    for (const srv of [server, lanServer]) if (srv) cutSlowStarts(srv);
    const last = lastRun(runFile);
    pairing.code = last ? last.pairCode : newPairCode();
    guard = createPairingGuard(Date.now, { kept: last && last.guard, onExhausted: newCode, onChange: keepRun });
    port = await listenAll(last && last.port);
    for (const srv of [server, lanServer]) if (srv) srv.on('error', (err) => log(`server error: ${err.message}`));
    keepRun();
    return port;
  }

  function close() {
    if (server) server.close();
    if (lanServer) lanServer.close();
  }

  return { pairing, pairingRefusal, originAllowed, open, close };
}

module.exports = { createNetwork, createPairingGuard, lanAddress };
