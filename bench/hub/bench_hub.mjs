// Peak memory of the hub (VmHWM) and elapsed time for three loads, each on a
// fresh hub with the tests' fake engine:
//   six 60 MB calibration uploads sent at once (retried while refused),
//   150,000 partials of 600 characters while one viewer has stopped reading,
//   3000 finals, each revised, saved to the transcript file.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  tempDir, fakeEngine, startHub, Viewer, recorder, readLog, until,
} from '../../tests/hub/helpers.mjs';

const peakMB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

async function scriptedHub(lines, rounds) {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  fs.writeFileSync(path.join(root, 'script.jsonl'), lines.join('\n') + '\n');
  return startHub(root, {
    TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'),
    FAKE_ENGINE_SCRIPT: path.join(root, 'script.jsonl'),
    FAKE_ENGINE_REPEAT: String(rounds),
  });
}

async function play(hub) {
  await until(() => readLog(hub.env.FAKE_ENGINE_LOG).some((e) => e.event === 'start'), 'engine start');
  const rec = await recorder(hub.info.localPort);
  rec.send(Buffer.alloc(3200), { binary: true });
  return rec;
}

function post(port, body) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/c/recordings',
      headers: { 'Content-Type': 'audio/wav', 'Content-Length': body.length } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.end(body);
  });
}

async function uploads() {
  const hub = await startHub(tempDir(), {});
  const body = Buffer.alloc(60 * 1024 * 1024, 3);
  body.write('RIFF', 0, 'latin1'); body.write('WAVE', 8, 'latin1');
  const t0 = Date.now();
  const one = async () => { while ((await post(hub.info.localPort, body)) !== 200) await new Promise((r) => setTimeout(r, 100)); };
  await Promise.all(Array.from({ length: 6 }, one));
  const ms = Date.now() - t0;
  const peak = peakMB(hub.proc.pid);
  await hub.stop();
  console.log(`6 x 60 MB uploads: all saved in ${(ms / 1000).toFixed(1)} s, hub peak ${peak.toFixed(0)} MB`);
}

async function stalledViewer() {
  const rounds = 150000;
  const hub = await scriptedHub([`{"type":"partial","text":"%n ${"words of a long partial line ".repeat(20)}"}`], rounds);
  const v = new Viewer(hub.info.localPort);
  const stalled = new Viewer(hub.info.localPort);
  await v.type('history');
  await stalled.type('history');
  stalled.ws.pause();
  const t0 = Date.now();
  await play(hub);
  await v.waitFor((m) => m.type === 'partial' && m.text.startsWith(`${rounds} `), 'last partial', 0, 600000);
  const ms = Date.now() - t0;
  const peak = peakMB(hub.proc.pid);
  await hub.stop();
  console.log(`150,000 partials of 600 characters, one viewer stalled: ${(ms / 1000).toFixed(1)} s, hub peak ${peak.toFixed(0)} MB`);
}

async function longSession() {
  const rounds = 3000;
  const hub = await scriptedHub(['{"type":"final","id":%n,"text":"line %n of a long meeting"}',
    '{"type":"revise","id":%n,"text":"line %n of a long meeting, revised"}'], rounds);
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  const t0 = Date.now();
  await play(hub);
  await v.waitFor((m) => m.type === 'revise' && m.id === rounds, 'last revise', 0, 600000);
  const ms = Date.now() - t0;
  await hub.stop();
  console.log(`3000 finals and revises saved: ${(ms / 1000).toFixed(1)} s`);
}

await uploads();
await stalledViewer();
await longSession();
