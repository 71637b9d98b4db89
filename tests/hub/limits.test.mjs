// Bounds on what the hub takes in and holds: engine ids, viewers that stop
// reading, long sessions in the saved transcript, calibration uploads, and
// the modes of what it writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { tempDir, fakeEngine, startHub, Viewer, recorder, readLog, until } from './helpers.mjs';

const LONG = 120000;

// A hub whose fake engine writes the script's lines, `rounds` times, once
// the first audio arrives.
async function scripted(t, lines, rounds = 1) {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  const script = path.join(root, 'script.jsonl');
  fs.writeFileSync(script, lines.join('\n') + '\n');
  const hub = await startHub(root, {
    TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'), FAKE_ENGINE_SCRIPT: script, FAKE_ENGINE_REPEAT: String(rounds),
  });
  t.after(() => hub.stop());
  return { root, hub };
}

async function play(hub) {
  await until(() => readLog(hub.env.FAKE_ENGINE_LOG).some((e) => e.event === 'start'), 'engine start');
  const rec = await recorder(hub.info.localPort);
  rec.send(Buffer.alloc(3200), { binary: true });
  return rec;
}

const mode = (p) => fs.statSync(p).mode & 0o777;

test('engine ids outside the safe integer range are not taken as ids', async (t) => {
  const { hub } = await scripted(t, [
    '{"type":"final","id":1e300,"text":"huge"}',
    '{"type":"final","id":-3,"text":"negative"}',
    '{"type":"final","id":9007199254740993,"text":"beyond"}',
    '{"type":"final","id":4.5,"text":"fraction"}',
    '{"type":"revise","id":1e300,"text":"revised huge"}',
    '{"type":"final","id":7,"text":"seven"}',
    '{"type":"revise","id":7,"text":"seven again"}',
  ]);
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  await play(hub);
  await v.waitFor((m) => m.type === 'revise' && m.id === 7, 'last revise');
  const finals = v.messages.filter((m) => m.type === 'final');
  assert.deepEqual(finals.map((m) => [m.id, m.text]),
    [[1, 'huge'], [2, 'negative'], [3, 'beyond'], [4, 'fraction'], [7, 'seven']]);
  assert.deepEqual(v.messages.filter((m) => m.type === 'revise').map((m) => m.id), [7]);
  const h = await new Viewer(hub.info.localPort).type('history');
  assert.deepEqual(h.entries.map((e) => e.id), [1, 2, 3, 4, 7]);
});

test('a viewer that stops reading is disconnected; the hub goes on serving', async (t) => {
  const rounds = 20000;
  const { hub } = await scripted(t, [`{"type":"partial","text":"%n ${'x'.repeat(3000)}"}`], rounds);
  const stalled = new Viewer(hub.info.localPort);
  await stalled.type('history');
  stalled.ws.pause();
  await play(hub);
  await until(() => /a viewer stopped reading/.test(hub.stderr), 'the hub dropping the stalled viewer', LONG);
  stalled.ws.resume();
  await stalled.closed;
  assert.ok(!stalled.messages.some((m) => m.type === 'partial' && m.text.startsWith(`${rounds} `)),
    'the stalled viewer was cut off, not fed the whole backlog');
  // all of the engine's output went through: a new viewer's history ends with it
  await until(async () => {
    const v = new Viewer(hub.info.localPort);
    const h = await v.type('history');
    v.close();
    return h.partial.startsWith(`${rounds} `);
  }, 'the last partial in the history', LONG);
});

test('a long session is saved whole, with revised lines, in a private folder', async (t) => {
  const rounds = 1000;
  const { hub } = await scripted(t, [
    '{"type":"final","id":%n,"text":"line %n"}',
    '{"type":"revise","id":%n,"text":"line %n, revised"}',
  ], rounds);
  // a folder left open to others by an older run is made private
  const dir = path.join(hub.dataDir, 'transcripts');
  fs.mkdirSync(dir, { mode: 0o755 });
  fs.chmodSync(dir, 0o755);
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  await play(hub);
  await v.waitFor((m) => m.type === 'revise' && m.id === rounds, 'last revise', 0, LONG);
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1);
  const lines = fs.readFileSync(path.join(dir, files[0]), 'utf8').split('\n');
  assert.equal(lines.pop(), '', 'the file ends with a line break');
  assert.equal(lines.length, rounds, 'every line is saved');
  lines.forEach((l, i) => assert.equal(l, `line ${i + 1}, revised`));
  assert.equal(mode(dir), 0o700);
  assert.equal(mode(path.join(dir, files[0])), 0o600);
  // the history keeps the newest lines only; the file keeps them all
  const h = await new Viewer(hub.info.localPort).type('history');
  assert.equal(h.entries.length, 800);
});

function wavHeader(dataBytes) {
  const b = Buffer.alloc(44);
  b.write('RIFF', 0, 'latin1'); b.writeUInt32LE(36 + dataBytes, 4); b.write('WAVE', 8, 'latin1');
  b.write('fmt ', 12, 'latin1'); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24); b.writeUInt32LE(32000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36, 'latin1'); b.writeUInt32LE(dataBytes, 40);
  return b;
}

// A POST to the upload address whose body the caller writes.
function upload(port, length) {
  const headers = { 'Content-Type': 'audio/wav' };
  if (length !== undefined) headers['Content-Length'] = String(length);
  const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/c/recordings', headers });
  const done = new Promise((resolve) => {
    req.on('response', (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
      res.on('error', (err) => resolve({ error: err.code }));
    });
    req.on('error', (err) => resolve({ error: err.code }));
  });
  return { req, done };
}

// A hub of its own for upload tests: its port, the recordings folder and a
// sorted listing of it.
async function uploadHub(t) {
  const hub = await startHub(tempDir(), {});
  t.after(() => hub.stop());
  const dir = path.join(hub.dataDir, 'calibration', 'recordings');
  const listing = () => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);
  return { port: hub.info.localPort, dir, listing };
}

test('calibration uploads: streamed to disk, capped in size and in number at once', async (t) => {
  const { port, dir, listing } = await uploadHub(t);
  const parts = () => listing().filter((f) => f.startsWith('.'));
  const saved = () => listing().filter((f) => /^calibration-.*\.wav$/.test(f));

  // Too large by its declared length: refused before any of it is read.
  const big = upload(port, 65 * 1024 * 1024);
  big.req.write(wavHeader(1000));
  assert.equal((await big.done).status, 413);

  // Too large without a declared length: refused once the cap is passed.
  const chunked = upload(port);
  const chunk = Buffer.alloc(1 << 20);
  wavHeader(0).copy(chunk);
  let sent = 0;
  let answer = null;
  chunked.done.then((a) => { answer = a; });
  while (!answer && sent < 256) {
    if (!chunked.req.write(chunk)) await new Promise((r) => { chunked.req.once('drain', r); chunked.done.then(r); });
    else await new Promise((r) => setImmediate(r));
    sent++;
  }
  const a = await chunked.done;
  assert.ok(a.status === 413 || a.error, JSON.stringify(a));
  assert.ok(sent < 256, 'the hub stopped taking the upload');
  await until(() => parts().length === 0, 'the partial file removed');

  // Two uploads at once are taken; a third waits for them.
  const body = Buffer.concat([wavHeader(32000), Buffer.alloc(32000, 1)]);
  const held = [upload(port, body.length), upload(port, body.length)];
  for (const u of held) u.req.write(body.subarray(0, 1000));
  await until(() => parts().length === 2, 'two uploads in progress');
  const third = upload(port, body.length);
  third.req.end(body);
  const busy = await third.done;
  assert.equal(busy.status, 503);
  assert.match(JSON.parse(busy.body).message, /Try again/);

  // A sender that goes away frees its place and leaves no file behind.
  held[1].req.destroy();
  await until(() => parts().length === 1, 'the abandoned upload removed');
  const next = upload(port, body.length);
  next.req.end(body);
  held[0].req.end(body.subarray(1000));
  for (const u of [held[0], next]) assert.equal((await u.done).status, 200);

  assert.equal(saved().length, 2);
  assert.deepEqual(parts(), []);
  for (const f of saved()) {
    assert.deepEqual(fs.readFileSync(path.join(dir, f)), body);
    assert.equal(mode(path.join(dir, f)), 0o600);
  }
  assert.equal(mode(dir), 0o700);
  assert.equal(mode(path.dirname(dir)), 0o700);
});

test('a calibration upload that stops sending is dropped and frees its place', async (t) => {
  const { port, listing } = await uploadHub(t);

  const body = Buffer.concat([wavHeader(32000), Buffer.alloc(32000, 1)]);
  const stalled = [upload(port, body.length), upload(port, body.length)];
  for (const u of stalled) u.req.write(body.subarray(0, 1000));
  await until(() => listing().length === 2, 'two uploads in progress');
  const started = Date.now();
  for (const u of stalled) {
    const a = await u.done;
    assert.equal(a.status, 408, JSON.stringify(a));
    assert.match(JSON.parse(a.body).message, /stalled/);
  }
  // Dropped for sending nothing, not at once.
  assert.ok(Date.now() - started > 20000, `dropped after ${Date.now() - started} ms`);
  await until(() => listing().length === 0, 'the partial files removed');

  const next = upload(port, body.length);
  next.req.end(body);
  assert.equal((await next.done).status, 200);
});

// Slow clients on 127.0.0.1: a connection that trickles its headers or
// sends nothing is cut, and no more than a bounded number are held at once,
// so the hub keeps its descriptors and answers again.
test('connections that trickle their headers or send nothing are cut; at most a few hundred are held', async (t) => {
  const net = await import('node:net');
  const hub = await startHub(tempDir());
  t.after(() => hub.stop());
  const port = hub.info.localPort;
  const fds = () => fs.readdirSync(`/proc/${hub.proc.pid}/fd`).length;
  const before = fds();
  const sockets = [];
  let closed = 0;
  const trickle = setInterval(() => { for (const s of sockets) if (!s.destroyed && s.trickles) s.write('X-Slow: 1\r\n'); }, 1000);
  t.after(() => { clearInterval(trickle); for (const s of sockets) s.destroy(); });
  for (let i = 0; i < 400; i++) {
    const s = net.connect(port, '127.0.0.1');
    s.trickles = i % 2 === 0;   // the others send nothing at all
    s.on('connect', () => { if (s.trickles) s.write('GET /r HTTP/1.1\r\nHost: 127.0.0.1\r\n'); });
    s.on('error', () => {});
    s.on('close', () => { closed++; });
    sockets.push(s);
  }
  const started = Date.now();
  // Those past the cap go at once, long before the others are cut.
  await until(() => closed >= sockets.length - 256 && fds() - before <= 300,
    `no more than 256 held (${closed} closed, ${fds() - before} more descriptors)`, 8000);
  await until(() => closed === sockets.length, 'every slow connection cut', 45000);
  const took = Date.now() - started;
  assert.ok(took < 45000, `cut after ${took} ms`);
  const res = await fetch(`http://127.0.0.1:${port}/r`);
  assert.equal(res.status, 200);
});

// A sender that reads the answer only once it has sent its whole body, as
// simple HTTP clients do: the hub's refusal must still reach it.
test('a refused upload sent whole before its answer is read still gets the answer', async (t) => {
  const { port, listing } = await uploadHub(t);
  const body = Buffer.concat([wavHeader(8 << 20), Buffer.alloc(8 << 20, 1)]);
  const socket = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  socket.pause();
  let failed = null;
  socket.on('error', (err) => { failed = err.code || err.message; });
  const deadline = setTimeout(() => socket.destroy(new Error('no answer within 20 s')), 20000);
  t.after(() => clearTimeout(deadline));
  const closed = new Promise((resolve) => socket.once('close', resolve));
  const write = (data) => Promise.race([closed, new Promise((resolve) => socket.write(data, (err) => {
    if (err) failed = err.code || err.message;
    resolve();
  }))]);
  await write(`POST /c/recordings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n`);
  for (let at = 0; at < body.length && !failed; at += 1 << 20) await write(body.subarray(at, at + (1 << 20)));
  await new Promise((r) => setTimeout(r, 200));
  let answer = '';
  socket.on('data', (c) => { answer += c.toString('latin1'); });
  socket.resume();
  await Promise.race([closed, new Promise((resolve) => socket.once('end', resolve))]);
  clearTimeout(deadline);
  assert.match(answer, /^HTTP\/1\.1 415 /, `no answer (${failed || 'closed'})`);
  assert.deepEqual(listing(), []);
});
