// The hub with the real whisper engine and the test models: speech on the
// recorder socket comes back as final lines at a viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startHub, Viewer, recorder, sendPCM, speech, silence, alive, until } from './helpers.mjs';

const BIN = process.env.TOLVAN_TEST_WHISPER_BIN;
const MODEL = process.env.TOLVAN_TEST_MODEL;
const VAD = process.env.TOLVAN_TEST_VAD;
const LONG = 240000;

function enginePids(hubPid) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === hubPid && fs.readlinkSync(`/proc/${d}/exe`) === fs.realpathSync(BIN)) out.push(Number(d));
    } catch { /* gone */ }
  }
  return out;
}

test('real engine: speech yields a final line, a second viewer gets it in the history', { skip: !BIN && 'no engine built' }, async (t) => {
  for (const f of [MODEL, VAD]) assert.ok(fs.existsSync(f), `${f} is missing: build the test_models target`);
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  fs.symlinkSync(MODEL, path.join(root, 'models', path.basename(MODEL)));
  fs.symlinkSync(VAD, path.join(root, 'models', 'ggml-silero-vad.bin'));
  const hub = await startHub(root, { TOLVAN_WHISPER_BIN: BIN });
  t.after(() => hub.stop());
  assert.equal(hub.info.engine, 'whisper');

  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  const ready = await v.waitFor((m) => m.type === 'ready', 'engine ready', 0, LONG);
  assert.equal(ready.engine, 'whisper');
  assert.equal(ready.model, path.basename(MODEL));
  const engine = await v.waitFor((m) => m.type === 'engine' && m.engineInfo, 'engine info', 0, LONG);
  // On the CPU because the machine has no GPU device: nothing failed, so no
  // "gpu": false for the app to report.
  const device = spawnSync(BIN, ['--gpu-check']).status === 0;
  assert.equal(engine.engineInfo.gpu, device ? ready.gpu : undefined);
  const [pid] = enginePids(hub.proc.pid);
  assert.ok(pid, 'the engine runs as the hub\'s child');

  const rec = await recorder(hub.info.localPort);
  await sendPCM(rec, Buffer.concat([speech(root, 'Good morning. Let us look at the numbers for this quarter.'), silence(1.5)]));
  const final = await v.waitFor((m) => m.type === 'final', 'final', 0, LONG);
  assert.ok(Number.isInteger(final.id) && final.id >= 1);
  assert.equal(typeof final.text, 'string');
  assert.ok(final.text.trim().length > 0);
  assert.ok(final.start < final.end);

  const v2 = new Viewer(hub.info.localPort);
  const h = await v2.type('history');
  assert.equal(h.recorderOnline, true);
  const entry = h.entries.find((e) => e.id === final.id);
  assert.equal(entry.text, final.text);

  rec.close();
  hub.proc.kill('SIGTERM');
  assert.deepEqual(await hub.exited, { code: 0, signal: null });
  await until(() => !alive(pid), 'engine gone', 10000);
});

test('real engine with a second, smaller model: finals are revised under the same id', { skip: !(BIN && process.env.TOLVAN_TEST_LIVE_MODEL) && 'no live model' }, async (t) => {
  const live = process.env.TOLVAN_TEST_LIVE_MODEL;
  for (const f of [MODEL, live, VAD]) assert.ok(fs.existsSync(f), `${f} is missing: build the test_models target`);
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  for (const m of [MODEL, live, VAD]) fs.symlinkSync(m, path.join(root, 'models', path.basename(m)));
  const hub = await startHub(root, { TOLVAN_WHISPER_BIN: BIN });
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  const ready = await v.waitFor((m) => m.type === 'ready', 'engine ready', 0, LONG);
  assert.equal(ready.model, `${path.basename(live)} + ${path.basename(MODEL)}`);
  const rec = await recorder(hub.info.localPort);
  await sendPCM(rec, Buffer.concat([speech(root, 'Could you send the estimate before Friday?'), silence(1.5)]));
  const final = await v.waitFor((m) => m.type === 'final', 'final', 0, LONG);
  const revise = await v.waitFor((m) => m.type === 'revise' && m.id === final.id, 'revise', 0, LONG);
  const h = await new Viewer(hub.info.localPort).type('history');
  assert.equal(h.entries.find((e) => e.id === final.id).text, revise.text);
  rec.close();
  assert.deepEqual(await hub.stop(), { code: 0, signal: null });
});
