// How the hub ends: its standard input closing, SIGTERM, and engines that
// will not stop; engine failures and a port already taken.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, fakeEngine, startHub, Viewer, recorder, readLog, alive, until } from './helpers.mjs';

function withModel(root) {
  fs.mkdirSync(path.join(root, 'models'), { recursive: true });
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  return { TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper') };
}

const cases = [
  { name: 'standard input closed', end: (hub) => hub.proc.stdin.end() },
  { name: 'SIGTERM', end: (hub) => hub.proc.kill('SIGTERM') },
  { name: 'SIGTERM with an engine that ignores SIGTERM', env: { FAKE_ENGINE_IGNORE_TERM: '1' }, end: (hub) => hub.proc.kill('SIGTERM') },
  { name: 'standard input closed with an engine that ignores SIGTERM', env: { FAKE_ENGINE_IGNORE_TERM: '1' }, end: (hub) => hub.proc.stdin.end() },
];

for (const c of cases) {
  test(`the hub ends with status 0 and no engine left: ${c.name}`, async () => {
    const root = tempDir();
    const hub = await startHub(root, { ...withModel(root), ...c.env });
    const start = await until(() => readLog(hub.env.FAKE_ENGINE_LOG).find((e) => e.event === 'start'), 'engine start');
    assert.ok(alive(start.pid));
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    c.end(hub);
    assert.deepEqual(await hub.exited, { code: 0, signal: null });
    await v.closed;
    await until(() => !alive(start.pid), 'engine gone', 10000);
  });
}

test('without the parent watch, closing standard input does not end the hub', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, { ...withModel(root), TOLVAN_PARENT_WATCH: undefined });
  t.after(() => hub.stop());
  hub.proc.stdin.end();
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  assert.equal(hub.proc.exitCode, null);
  assert.deepEqual(await hub.stop(), { code: 0, signal: null });
});

test('an engine that fails is reported and started again', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, { ...withModel(root), FAKE_ENGINE_FAIL: '1' });
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  const status = await v.waitFor((m) => m.type === 'status' && m.state === 'error', 'error status');
  assert.equal(status.reason, 'fake engine failure; starting it again in 1 s');
  await until(() => readLog(hub.env.FAKE_ENGINE_LOG).filter((e) => e.event === 'start').length >= 2, 'a second start');
});

// A hub whose engine dies once audio comes, a viewer of it, the error
// reasons that viewer got, and a recorder that sends 0.1 s of silence every
// 0.1 s from startSending() until stopSending().
async function dyingEngine(t) {
  const root = tempDir();
  const hub = await startHub(root, { ...withModel(root), FAKE_ENGINE_DIE_ON_AUDIO: '1' });
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  const rec = await recorder(hub.info.localPort);
  let timer = null;
  const stopSending = () => clearInterval(timer);
  const startSending = () => { timer = setInterval(() => rec.send(Buffer.alloc(3200), { binary: true }), 100); };
  t.after(stopSending);
  const reasons = () => v.messages.filter((m) => m.type === 'status' && m.state === 'error').map((m) => m.reason);
  return { hub, reasons, startSending, stopSending };
}

test('an engine that dies once audio comes is started again after longer and longer waits', async (t) => {
  const { hub, reasons, startSending, stopSending } = await dyingEngine(t);
  // a live recorder keeps sending
  startSending();
  const records = () => readLog(hub.env.FAKE_ENGINE_LOG).filter((e) => e.event === 'start' || e.event === 'end');
  await until(() => records().filter((e) => e.event === 'start').length >= 4, 'a fourth start', 120000);
  stopSending();
  // from each engine's end to the next start
  const waits = [];
  const r = records();
  for (let i = 1; i < r.length; i++) {
    if (r[i - 1].event === 'end' && r[i].event === 'start') waits.push(r[i].at - r[i - 1].at);
  }
  assert.ok(waits.length >= 3, JSON.stringify(r));
  [1000, 2000, 4000].forEach((least, i) => assert.ok(waits[i] >= least, `wait ${i + 1}: ${waits[i]} ms, at least ${least}`));
  // each failure shows on the status channel with the wait that follows
  assert.deepEqual(reasons().slice(0, 3).map((x) => /again in (\d+) s$/.exec(x)[1]), ['1', '2', '4']);
});

test('an engine that stays up a while starts the waits over from the first', async (t) => {
  const { hub, reasons, startSending, stopSending } = await dyingEngine(t);
  const starts = () => readLog(hub.env.FAKE_ENGINE_LOG).filter((e) => e.event === 'start');
  startSending();
  await until(() => reasons().length >= 2, 'two failures', 60000);
  stopSending();
  assert.deepEqual(reasons().map((x) => /again in (\d+) s$/.exec(x)[1]), ['1', '2']);
  // The third engine gets no audio and stays up beyond the 20 s that count
  // as working; the failure after that waits 1 s again, not 4 s.
  await until(() => starts().length >= 3, 'a third start', 60000);
  const up = starts()[2].at;
  await until(() => Date.now() > up + 22000, 'the third engine up 22 s', 60000);
  startSending();
  await until(() => reasons().length >= 3, 'a third failure', 60000);
  stopSending();
  assert.match(reasons()[2], /again in 1 s$/);
});

test('no engine at all: an error status, and the hub still serves', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  const h = await v.type('history');
  assert.deepEqual(h.engines, []);
  v.send({ type: 'set-mode', mode: 'accurate' });
  const status = await v.waitFor((m) => m.type === 'status' && m.state === 'error', 'error status');
  assert.equal(typeof status.reason, 'string');
  assert.equal((await v.type('mode')).mode, 'accurate');
});

test('a port already in use ends the hub with a failure status', async (t) => {
  const root = tempDir();
  const first = await startHub(root, {});
  t.after(() => first.stop());
  const root2 = tempDir();
  await assert.rejects(startHub(root2, { TOLVAN_HUB_PORT: String(first.info.localPort) }), /exited \(1\)/);
});

test('without a port setting, two hubs both serve: the second takes a free port', async (t) => {
  const a = await startHub(tempDir(), { TOLVAN_HUB_PORT: undefined });
  t.after(() => a.stop());
  const b = await startHub(tempDir(), { TOLVAN_HUB_PORT: undefined });
  t.after(() => b.stop());
  assert.notEqual(a.info.localPort, b.info.localPort);
  assert.ok([a.info.localPort, b.info.localPort].includes(8424) || /8424 is in use/.test(a.stderr));
  for (const hub of [a, b]) assert.equal((await new Viewer(hub.info.localPort).type('history')).type, 'history');
});
