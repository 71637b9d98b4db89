// A phone on the local network: a network namespace joined to the hub's by
// a veth pair. The hub serves it over HTTPS behind the pairing code; a real
// Chromium in the phone's namespace records through the QR link, and keeps
// recording across a restart of the hub.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { HUB_DIR, tempDir, fakeEngine, startHub, Viewer, until, WAIT, browserMicrophone } from './helpers.mjs';
import { phoneBrowser } from './phone-browser.mjs';

const CHROMIUM = process.env.TOLVAN_TEST_CHROMIUM;
const HOST_IP = '10.77.0.1';    // this side of the veth pair: the hub's LAN address
const PHONE_IP = '10.77.0.2';
const OTHER_IP = '10.77.0.3';   // a second device on the phone's side
// netns.sh runs this file in a namespace of its own: the links made here
// never touch this machine's own network.
const inOwnNamespace = process.env.HUB_TEST_NETNS === '1';

function ip(...args) { execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'inherit'] }); }

// The phone: a network namespace held by a sleeping process, with its end of
// the veth pair.
async function makePhone(t) {
  const holder = spawn('unshare', ['-n', 'sleep', '600'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  const own = fs.readlinkSync('/proc/self/ns/net');
  await until(() => { try { return fs.readlinkSync(`/proc/${holder.pid}/ns/net`) !== own; } catch { return false; } }, 'the phone namespace');
  const pid = String(holder.pid);
  ip('link', 'add', 'pc0', 'type', 'veth', 'peer', 'name', 'ph0', 'netns', pid);
  // Gone at once for the next test: a dead namespace takes its links with it
  // only later.
  t.after(() => spawnSync('ip', ['link', 'del', 'pc0']));
  ip('addr', 'add', `${HOST_IP}/24`, 'dev', 'pc0');
  ip('link', 'set', 'pc0', 'up');
  const inPhone = (...args) => execFileSync('nsenter', ['-t', pid, '-n', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  inPhone('ip', 'link', 'set', 'lo', 'up');
  inPhone('ip', 'addr', 'add', `${PHONE_IP}/24`, 'dev', 'ph0');
  inPhone('ip', 'addr', 'add', `${OTHER_IP}/24`, 'dev', 'ph0');
  inPhone('ip', 'link', 'set', 'ph0', 'up');
  return pid;
}

// Requests made from inside the phone's namespace, each from a given source
// address, trusting only the hub's certificate. Each step gives
// {status, body} or {open, first} (a socket) or {error}.
const PHONE_SCRIPT = `
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';
const WebSocket = createRequire(process.env.HUB_DIR + '/server.js')('ws');
let input = '';
for await (const c of process.stdin) input += c;
const { ca, steps } = JSON.parse(input);
const one = (s) => new Promise((resolve) => {
  const opts = { ca, localAddress: s.from, headers: s.headers || {} };
  if (s.socket) {
    const ws = new WebSocket(s.url, opts);
    ws.on('unexpected-response', (req, res) => { resolve({ status: res.statusCode }); req.destroy(); });
    ws.on('message', (d) => { if (s.send) return; resolve({ open: true, first: JSON.parse(d.toString()).type }); ws.close(); });
    ws.on('open', () => {
      if (s.send) {
        for (const m of s.send) ws.send(JSON.stringify(m));
        setTimeout(() => { resolve({ open: true }); ws.close(); }, 300);
      } else if (!s.waitMessage) { resolve({ open: true }); ws.close(); }
    });
    ws.on('error', (err) => resolve({ error: err.code || err.message }));
    return;
  }
  const lib = s.url.startsWith('https:') ? https : http;
  const req = lib.request(s.url, { ...opts, method: s.method || 'GET' }, (res) => {
    let body = '';
    res.setEncoding('utf8');
    res.on('data', (c) => { body += c; });
    res.on('end', () => resolve({ status: res.statusCode, body, retryAfter: res.headers['retry-after'] }));
  });
  req.setTimeout(10000, () => req.destroy(new Error('timeout')));
  req.on('error', (err) => resolve({ error: err.code || err.message }));
  // s.wav: a WAV file of that many bytes
  const wav = s.wav && Buffer.concat([Buffer.from('RIFF\0\0\0\0WAVE'), Buffer.alloc(s.wav - 12)]);
  req.end(wav || s.body);
});
const out = [];
for (const s of steps) out.push(await one(s));
process.stdout.write(JSON.stringify(out));
`;

function fromPhone(pid, root, ca, steps) {
  const script = path.join(root, 'phone.mjs');
  fs.writeFileSync(script, PHONE_SCRIPT);
  const r = spawnSync('nsenter', ['-t', pid, '-n', process.execPath, script], {
    input: JSON.stringify({ ca, steps }), env: { ...process.env, HUB_DIR }, encoding: 'utf8', timeout: WAIT,
  });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The address: a private IPv4 address of an interface that is up, the one
// of the default route first; the certificate follows it.
test('the LAN address and its certificate follow the interfaces; a certificate near its end is made anew',
  { skip: !inOwnNamespace && 'needs netns.sh' }, async (t) => {
    const root = tempDir();
    t.after(() => { for (const d of ['d0', 'd1']) spawnSync('ip', ['link', 'del', d]); });
    // Two links, each a veth pair whose far end stays without an address.
    for (const d of ['d1', 'd0']) {
      ip('link', 'add', d, 'type', 'veth', 'peer', 'name', `${d}p`);
      ip('link', 'set', `${d}p`, 'up');
    }
    ip('addr', 'add', '10.88.1.1/24', 'dev', 'd1');
    ip('link', 'set', 'd1', 'up');
    ip('addr', 'add', '10.88.0.1/24', 'dev', 'd0');
    ip('addr', 'add', '198.51.100.7/24', 'dev', 'd0');   // not a private address
    ip('link', 'set', 'd0', 'up');
    ip('route', 'add', 'default', 'dev', 'd0');
    const certFile = path.join(root, 'data', 'certs', 'hub-cert.pem');
    const keyFile = path.join(root, 'data', 'certs', 'hub-key.pem');
    const cert = () => new crypto.X509Certificate(fs.readFileSync(certFile));
    const run = async () => { const hub = await startHub(root); await hub.stop(); return hub.info; };

    assert.equal((await run()).lanIP, '10.88.0.1');
    const first = cert();
    assert.equal(first.checkIP('10.88.0.1'), '10.88.0.1');
    assert.equal((await run()).lanIP, '10.88.0.1');
    assert.equal(cert().fingerprint256, first.fingerprint256, 'kept across starts');

    ip('link', 'set', 'd0', 'down');   // its route goes with it
    const second = await run();
    assert.equal(second.lanIP, '10.88.1.1');
    assert.equal(second.recorderURL, `https://10.88.1.1:${second.localPort}/r?code=${second.pairCode}`);
    assert.equal(cert().checkIP('10.88.1.1'), '10.88.1.1');
    assert.equal(cert().checkIP('10.88.0.1'), undefined);

    // A certificate with a few days left, for the right address.
    execFileSync('openssl', ['req', '-x509', '-new', '-key', keyFile, '-out', certFile, '-days', '5',
      '-subj', '/CN=10.88.1.1', '-addext', 'subjectAltName=IP:10.88.1.1,DNS:localhost'], { stdio: 'ignore' });
    const shortLived = cert().fingerprint256;
    await run();
    assert.notEqual(cert().fingerprint256, shortLived);
    assert.ok(Date.parse(cert().validTo) - Date.now() > 300 * 86400e3, cert().validTo);
    assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);

    // A FIFO in place of the key: the hub does not wait on it, and makes a
    // new key and certificate.
    fs.rmSync(keyFile);
    execFileSync('mkfifo', [keyFile]);
    const late = await Promise.race([run(), new Promise((r) => setTimeout(r, 30000))]);
    assert.ok(late, 'the hub came up with a FIFO in place of its key');
    assert.ok(fs.lstatSync(keyFile).isFile());
    assert.equal(cert().checkIP('10.88.1.1'), '10.88.1.1');

    // No private address left: this computer only.
    ip('link', 'set', 'd1', 'down');
    const none = await run();
    assert.equal(none.lanIP, '127.0.0.1');
    assert.equal(none.recorderURL, `http://127.0.0.1:${none.localPort}/r?code=${none.pairCode}`);
    assert.equal(none.viewerURL, `ws://127.0.0.1:${none.localPort}/?role=viewer`);
  });

test('a phone on the local network pairs by the code; the account API, the app\'s sockets and other files stay out of reach',
  { skip: !inOwnNamespace && 'needs netns.sh' }, async (t) => {
    const root = tempDir();
    const pid = await makePhone(t);
    const hub = await startHub(root);
    t.after(() => hub.stop());
    const { info } = hub;
    const port = info.localPort;
    const code = info.pairCode;
    const base = `https://${HOST_IP}:${port}`;
    assert.equal(info.lanIP, HOST_IP);
    assert.equal(info.recorderURL, `${base}/r?code=${code}`);
    assert.equal(info.viewerURL, `wss://${HOST_IP}:${port}/?role=viewer&code=${code}`);

    // The certificate: self-signed, for the LAN address and localhost, key
    // and folder private.
    const certDir = path.join(hub.dataDir, 'certs');
    assert.equal(fs.statSync(certDir).mode & 0o777, 0o700);
    assert.equal(fs.statSync(path.join(certDir, 'hub-key.pem')).mode & 0o777, 0o600);
    const certPem = fs.readFileSync(path.join(certDir, 'hub-cert.pem'), 'utf8');
    const x = new crypto.X509Certificate(certPem);
    assert.ok(x.verify(x.publicKey), 'self-signed');
    assert.equal(x.checkIP(HOST_IP), HOST_IP);
    assert.equal(x.checkHost('localhost'), 'localhost');

    const token = new URL(info.accountURL).hash.replace('#t=', '');
    const ws = `wss://${HOST_IP}:${port}/?`;
    const cases = [
      // [what, step, expected]
      ['the recorder page with the code', { url: info.recorderURL }, { status: 200 }],
      ['the recorder page without a code', { url: `${base}/r` }, { status: 403 }],
      ['the calibration page with the code', { url: `${base}/c?code=${code}` }, { status: 200 }],
      ['the account API, even with code and token', { url: `${base}/api/account/logout?code=${code}`, method: 'POST', headers: { 'X-Parlora-Token': token } }, { status: 403 }],
      ['the account page', { url: `${base}/account?code=${code}` }, { status: 403 }],
      ['an account link', { url: `${base}/account/once/x?code=${code}` }, { status: 403 }],
      ['plain HTTP on the LAN address', { url: `http://${HOST_IP}:${port}/api/account/logout`, method: 'POST', headers: { 'X-Parlora-Token': token } }, { status: undefined }],
      ['a path out of the folder', { url: `${base}/r/../../server.js?code=${code}` }, { status: 404 }],
      ['an encoded path out of the folder', { url: `${base}/%2e%2e/%2e%2e/data/accounts.json?code=${code}` }, { status: 404 }],
      ['encoded slashes', { url: `${base}/..%2f..%2fhub%2fserver.js?code=${code}` }, { status: 404 }],
      ['an upload without the code', { url: `${base}/c/recordings`, method: 'POST', headers: { 'Content-Type': 'audio/wav' }, body: 'RIFF' }, { status: 403 }],
      ['a recorder socket with the code', { socket: true, url: `${ws}role=recorder&source=browser&code=${code}` }, { open: true }],
      ['a viewer socket with the code', { socket: true, waitMessage: true, url: `${ws}role=viewer&client=test&code=${code}` }, { open: true, first: 'history' }],
      ['a viewer socket without the code', { socket: true, url: `${ws}role=viewer&client=test` }, { status: 403 }],
      ['the app\'s viewer socket', { socket: true, url: `${ws}role=viewer&client=mac-app&code=${code}` }, { status: 403 }],
      ['the app\'s system-audio socket', { socket: true, url: `${ws}role=recorder&source=system&client=mac-system-audio&code=${code}` }, { status: 403 }],
      ['a socket from a page elsewhere', { socket: true, url: `${ws}role=viewer&code=${code}`, headers: { Origin: 'https://example.test' } }, { status: 403 }],
    ];
    const got = fromPhone(pid, root, certPem, cases.map(([, step]) => ({ from: PHONE_IP, ...step })));
    cases.forEach(([what, , want], i) => {
      const g = got[i];
      for (const [k, v] of Object.entries(want)) assert.equal(g[k], v, `${what}: ${JSON.stringify(g).slice(0, 300)}`);
      if (g.status === 403 || g.status === 404) assert.doesNotMatch(g.body || '', /require\(|"users"|<html/i, what);
    });
    assert.match(got[0].body, /role=recorder/);
    assert.equal(fs.existsSync(path.join(hub.dataDir, 'calibration')), false, 'nothing was saved');

    // Wrong codes: refused, and after five the address is refused for a
    // while, the right code too; another address is not.
    const wrong = [0, 1, 2, 3, 4, 5].map((n) => ({ from: PHONE_IP, url: `${base}/r?code=${(Number(code) + 1 + n) % 10000}` }));
    const misses = fromPhone(pid, root, certPem, [...wrong,
      { from: PHONE_IP, url: info.recorderURL },
      { from: PHONE_IP, socket: true, url: `${ws}role=recorder&source=browser&code=${code}` },
      { from: OTHER_IP, url: info.recorderURL }]);
    assert.deepEqual(misses.map((m) => m.status), [403, 403, 403, 403, 403, 429, 429, 429, 200]);
    await until(() => hub.stderr.includes(`refusing ${PHONE_IP} for 10 minutes after 5 wrong pairing codes`), 'the refusal in the log');
    assert.equal(misses[0].body, '{"message":"Forbidden."}');

    // A phone's viewer reads; what it sends changes nothing.
    const v = new Viewer(port);
    await v.type('history');
    const sent = fromPhone(pid, root, certPem, [{ from: OTHER_IP, socket: true, url: `${ws}role=viewer&client=test&code=${code}`,
      send: [{ type: 'clear-session' }, { type: 'set-mode', mode: 'accurate' }, { type: 'set-app-mode', appMode: 'autoai' },
        { type: 'set-engine', engine: 'apple' }, { type: 'check-update' }] }]);
    assert.deepEqual(sent, [{ open: true }]);
    v.send({ type: 'set-mode', mode: 'dictation' });
    await v.waitFor((m) => m.type === 'mode' && m.mode === 'dictation', 'the mode set on this computer');
    const answers = v.messages.filter((m) => ['cleared', 'mode', 'app-mode', 'engine', 'notice', 'update'].includes(m.type));
    assert.deepEqual(answers, [{ type: 'mode', mode: 'dictation' }]);
    v.close();

    // Uploads from the network: none past the recordings folder's total,
    // and a few per ten minutes; what was saved stays.
    const recordings = path.join(hub.dataDir, 'calibration', 'recordings');
    fs.mkdirSync(recordings, { recursive: true, mode: 0o700 });
    const older = path.join(recordings, 'calibration-older.wav');
    fs.writeFileSync(older, '');
    fs.truncateSync(older, 255 * 1024 * 1024);
    const upload = { from: OTHER_IP, url: `${base}/c/recordings?code=${code}`, method: 'POST', headers: { 'Content-Type': 'audio/wav' } };
    const [full, fullChunked] = fromPhone(pid, root, certPem, [{ ...upload, wav: 2 << 20 },
      { ...upload, headers: { ...upload.headers, 'Transfer-Encoding': 'chunked' }, wav: 2 << 20 }]);
    for (const r of [full, fullChunked]) {
      assert.equal(r.status, 507, JSON.stringify(r).slice(0, 300));
      assert.match(JSON.parse(r.body).message, /recordings folder is full/);
    }
    assert.equal(fs.statSync(older).size, 255 * 1024 * 1024, 'the earlier recording is kept');
    fs.rmSync(older);
    // six in ten minutes: the chunked upload above was taken up before it was refused
    const many = fromPhone(pid, root, certPem, Array.from({ length: 6 }, () => ({ ...upload, wav: 50000 })));
    assert.deepEqual(many.map((r) => r.status), [200, 200, 200, 200, 200, 429]);
    assert.match(JSON.parse(many[5].body).message, /Too many recordings were sent\. Try again in \d+ minutes\./);
    assert.ok(Number(many[5].retryAfter) > 500, many[5].retryAfter);
    assert.equal(fs.readdirSync(recordings).filter((f) => f.endsWith('.wav')).length, 5);
  });

// Wrong codes spread over many addresses of one device: one budget for the
// whole hub, a new code once it is used up, kept over a restart.
test('guesses from many addresses use up one budget; the hub makes a new code, announces it and keeps the refusal over a restart',
  { skip: !inOwnNamespace && 'needs netns.sh' }, async (t) => {
    const root = tempDir();
    const pid = await makePhone(t);
    const aliases = Array.from({ length: 25 }, (_, i) => `10.77.0.${100 + i}`);
    for (const a of aliases) execFileSync('nsenter', ['-t', pid, '-n', 'ip', 'addr', 'add', `${a}/24`, 'dev', 'ph0']);
    let hub = await startHub(root);
    t.after(() => hub.stop());
    const certPem = fs.readFileSync(path.join(hub.dataDir, 'certs', 'hub-cert.pem'), 'utf8');
    const { pairCode: code, localPort: port } = hub.info;
    assert.match(code, /^\d{10}$/);
    const base = `https://${HOST_IP}:${port}`;
    const wrong = `${code.slice(0, -1)}${(Number(code.at(-1)) + 1) % 10}`;

    const got = fromPhone(pid, root, certPem, [
      ...aliases.map((from) => ({ from, url: `${base}/r?code=${wrong}` })),
      { from: PHONE_IP, url: `${base}/r?code=${code}` },
    ]);
    assert.deepEqual(got.map((g) => g.status), [...Array(20).fill(403), ...Array(5).fill(429), 429]);
    await until(() => /the pairing code is no longer safe: 20 wrong codes within 10 minutes; making a new one/.test(hub.stderr), 'the reason in the log');

    // A new ready line with the new code for the app's Phone tab.
    const ready = () => hub.stdout.split('\n').filter((l) => l.startsWith('TOLVAN_READY ')).map((l) => JSON.parse(l.slice(13)));
    const again = (await until(() => ready().length === 2 && ready(), 'a second ready line'))[1];
    assert.match(again.pairCode, /^\d{10}$/);
    assert.notEqual(again.pairCode, code);
    assert.equal(again.recorderURL, `${base}/r?code=${again.pairCode}`);
    assert.equal(again.viewerURL, `wss://${HOST_IP}:${port}/?role=viewer&code=${again.pairCode}`);
    assert.equal(again.localPort, port);
    const fresh = fromPhone(pid, root, certPem, [{ from: OTHER_IP, url: again.recorderURL }]);
    assert.equal(fresh[0].status, 429, 'no code is taken until the window ends');

    // Restart Server keeps the new code and the refusal.
    await hub.stop();
    hub = await startHub(root);
    assert.equal(hub.info.pairCode, again.pairCode);
    assert.equal(fromPhone(pid, root, certPem, [{ from: OTHER_IP, url: again.recorderURL }])[0].status, 429);
  });

test('Chromium on the phone records through the QR link; after a restart of the hub the page reconnects and speech goes on',
  { skip: (!inOwnNamespace && 'needs netns.sh') || (!CHROMIUM && 'no chromium') }, async (t) => {
    const root = tempDir();
    const wav = browserMicrophone(root, 'Hello from the phone on the same network.');
    const pid = await makePhone(t);
    const env = { TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper') };
    let hub = await startHub(root, env);
    t.after(() => hub.stop());
    const certPem = fs.readFileSync(path.join(hub.dataDir, 'certs', 'hub-cert.pem'), 'utf8');
    const chrome = await phoneBrowser(CHROMIUM, pid, root, wav, certPem);
    t.after(() => chrome.close());

    let v = new Viewer(hub.info.localPort);
    await v.type('history');
    await chrome.open(hub.info.recorderURL);
    assert.equal(await chrome.evaluate('location.protocol + isSecureContext'), 'https:true');
    await chrome.evaluate('document.getElementById("go").click()');
    await v.waitFor((m) => m.type === 'status' && m.state === 'recorder-online', 'recorder-online');
    assert.equal((await v.type('final')).text, 'utterance 1');
    assert.match(await chrome.state(), /Recording/);

    // Restart Server: the same port and code, and the same certificate.
    const before = hub.info;
    v.close();
    await hub.stop();
    await until(async () => /Connection lost/.test(await chrome.state()), 'the page notices');
    hub = await startHub(root, env);
    assert.equal(hub.info.localPort, before.localPort);
    assert.equal(hub.info.pairCode, before.pairCode);
    assert.equal(hub.info.recorderURL, before.recorderURL);
    assert.equal(fs.readFileSync(path.join(hub.dataDir, 'certs', 'hub-cert.pem'), 'utf8'), certPem);
    v = new Viewer(hub.info.localPort);
    await v.type('history');
    await v.waitFor((m) => (m.type === 'history' && m.recorderOnline) || (m.type === 'status' && m.state === 'recorder-online'),
      'the page back online');
    assert.equal((await v.type('final')).text, 'utterance 1');
    assert.match(await chrome.state(), /Recording/);
    v.close();
  });
