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
const { HOST, log, digest, privateDir } = require('./settings');

const DEFAULT_PORT = 8424;
const PAIR_MISSES = 5;                    // wrong pairing codes before an address is refused
const PAIR_BLOCK_MS = 10 * 60 * 1000;     // how long it is refused
const MAX_PAIR_CLIENTS = 4096;            // addresses whose misses are remembered
const CERT_DAYS = 397;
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
// PAIR_BLOCK_MS the address is refused for PAIR_BLOCK_MS. `now` gives the
// time in ms.
function createPairingGuard(now = Date.now) {
  const misses = new Map();  // address -> { count, since, until }

  function forgetOldMisses(t) {
    for (const [addr, m] of misses) {
      if (m.until <= t && t - m.since > PAIR_BLOCK_MS) misses.delete(addr);
    }
    while (misses.size >= MAX_PAIR_CLIENTS) misses.delete(misses.keys().next().value);
  }

  // Null when `given` (the code a request carries, or null) is `code`;
  // otherwise what to answer. Only a code that is given and wrong counts
  // as a miss.
  return function refusal(addr, given, code) {
    const t = now();
    let m = misses.get(addr);
    if (m && m.until > t) {
      return { status: 429, message: 'Too many wrong codes. Try again later.', retryAfter: Math.ceil((m.until - t) / 1000) };
    }
    if (m && t - m.since > PAIR_BLOCK_MS) { misses.delete(addr); m = null; }
    if (given !== null && crypto.timingSafeEqual(digest(given), digest(code))) {
      misses.delete(addr);
      return null;
    }
    if (given !== null) {
      if (!m) {
        forgetOldMisses(t);
        m = { count: 0, since: t, until: 0 };
        misses.set(addr, m);
      }
      if (++m.count >= PAIR_MISSES) {
        m.until = t + PAIR_BLOCK_MS;
        log(`refusing ${addr} for ${PAIR_BLOCK_MS / 60000} minutes after ${m.count} wrong pairing codes`);
      }
    }
    return { status: 403, message: 'Forbidden.' };
  };
}

// The port and pairing code of this app run, so that Restart Server keeps
// both: the app is the parent, known by its pid and start time.
function parentKey() {
  let start = '';
  try {
    const stat = fs.readFileSync(`/proc/${process.ppid}/stat`, 'utf8');
    start = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19] || '';
  } catch { /* no /proc: the pid alone */ }
  return `${process.ppid}:${start}`;
}

function lastRun(runFile) {
  try {
    const j = JSON.parse(fs.readFileSync(runFile, 'utf8'));
    if (j && j.parent === parentKey() && /^\d{4}$/.test(j.pairCode) &&
        Number.isInteger(j.port) && j.port > 0 && j.port < 65536) return j;
  } catch { /* none, or not ours */ }
  return null;
}

function saveRun(runFile, port, pairCode) {
  try {
    privateDir(path.dirname(runFile));
    const tmp = `${runFile}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify({ parent: parentKey(), port, pairCode }), { mode: 0o600 });
    fs.renameSync(tmp, runFile);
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

// ctx: cfg, http, clients.
function createNetwork(ctx) {
  const { cfg } = ctx;
  const runFile = path.join(cfg.dataDir, 'hub-run.json');
  const guard = createPairingGuard();
  const pairing = {
    lanIP: null,    // this computer's address on its local network; null: none found
    code: '',       // the pairing code of this app run
  };
  let server = null;     // 127.0.0.1
  let lanServer = null;  // the local network address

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
    server = side(http.createServer((req, res) => ctx.http.onRequest(req, res, false)), false);
    pairing.lanIP = lanAddress();
    if (pairing.lanIP) {
      try {
        lanServer = side(https.createServer(certificate(cfg.certDir, pairing.lanIP),
          (req, res) => ctx.http.onRequest(req, res, true)), true);
        lanServer.on('tlsClientError', () => { /* a phone that has not accepted the certificate yet */ });
      } catch (err) {
        log(`cannot make a certificate for ${pairing.lanIP}: ${err.message}; phones cannot join`);
        pairing.lanIP = null;
      }
    }
    const last = lastRun(runFile);
    pairing.code = last ? last.pairCode : String(crypto.randomInt(0, 10000)).padStart(4, '0');
    const port = await listenAll(last && last.port);
    for (const srv of [server, lanServer]) if (srv) srv.on('error', (err) => log(`server error: ${err.message}`));
    saveRun(runFile, port, pairing.code);
    return port;
  }

  function close() {
    if (server) server.close();
    if (lanServer) lanServer.close();
  }

  return { pairing, pairingRefusal, originAllowed, open, close };
}

module.exports = { createNetwork, createPairingGuard, lanAddress };
