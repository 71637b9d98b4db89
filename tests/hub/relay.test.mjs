// The hub's process surface, its pages, and the engine relay to viewers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import {
  tempDir, fakeEngine, startHub, Viewer, recorder, sendPCM, speech, silence, readLog, alive, until, WebSocket,
} from './helpers.mjs';

function setUp(root, models = { 'ggml-fake.bin': 2000, 'ggml-silero-vad.bin': 100 }) {
  fs.mkdirSync(path.join(root, 'models'), { recursive: true });
  for (const [name, size] of Object.entries(models)) fs.writeFileSync(path.join(root, 'models', name), Buffer.alloc(size, 7));
  return {
    TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'),
    TOLVAN_ASR_BIN: fakeEngine(root, 'apple'),
  };
}

function vocab(root) {
  const dir = path.join(root, 'data', 'vocabulary');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'default.txt'), 'Parlora\n');
  fs.writeFileSync(path.join(dir, 'prompt-terms.txt'), 'Amazon Connect\n');
  return dir;
}

function rejected(url, headers) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { headers });
    ws.on('open', () => { ws.close(); resolve(false); });
    ws.on('error', () => resolve(true));
  });
}

test('ready line, pages, and serving on 127.0.0.1 only', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, setUp(root));
  t.after(() => hub.stop());
  const { info } = hub;
  for (const key of ['pairCode', 'lanIP', 'recorderURL', 'viewerURL', 'mode', 'engine', 'appMode', 'accountURL']) {
    assert.equal(typeof info[key], 'string', key);
  }
  assert.ok(Number.isInteger(info.localPort) && info.localPort > 0);
  assert.equal(info.mode, 'fast');
  assert.equal(info.engine, 'whisper');
  assert.equal(info.appMode, 'transcribe');
  assert.match(info.accountURL, new RegExp(`^http://127\\.0\\.0\\.1:${info.localPort}/[^#]*#t=[0-9a-f]{64}$`));
  assert.ok(info.recorderURL.startsWith(`http://127.0.0.1:${info.localPort}/`));

  // The announced port is the real one: a viewer gets its history there.
  const v = new Viewer(info.localPort);
  assert.equal((await v.type('history')).type, 'history');
  v.close();

  for (const url of [info.recorderURL, `http://127.0.0.1:${info.localPort}/c`]) {
    const res = await fetch(url);
    assert.equal(res.status, 200, url);
    assert.match(res.headers.get('content-type'), /text\/html/);
    const page = await res.text();
    for (const needle of ['getUserMedia', 'audioWorklet', 'AudioWorkletProcessor', '16000', '3200']) assert.ok(page.includes(needle), needle);
  }
  assert.ok((await (await fetch(info.recorderURL)).text()).includes('role=recorder'));

  // Nothing answers on the machine's other addresses.
  const others = Object.values(os.networkInterfaces()).flat().filter((a) => a && a.family === 'IPv4' && !a.internal);
  for (const a of others) {
    await assert.rejects(fetch(`http://${a.address}:${info.localPort}/r`), a.address);
  }

  // Web pages of other origins cannot open sockets; our own pages and native clients can.
  const base = `ws://127.0.0.1:${info.localPort}/`;
  assert.equal(await rejected(`${base}?role=viewer`, { Origin: 'http://evil.example' }), true);
  assert.equal(await rejected(`${base}?role=recorder`, { Origin: 'null' }), true);
  assert.equal(await rejected(`${base}?role=other`), true);
  assert.equal(await rejected(`${base}elsewhere?role=viewer`), true);
  assert.equal(await rejected(`${base}?role=recorder`, { Origin: `http://127.0.0.1:${info.localPort}` }), false);
});

test('calibration recordings land in the data folder', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, setUp(root));
  t.after(() => hub.stop());
  const url = `http://127.0.0.1:${hub.info.localPort}/c/recordings`;
  const wav = Buffer.alloc(44 + 3200);
  wav.write('RIFF', 0, 'latin1'); wav.write('WAVE', 8, 'latin1');
  const cases = [
    { headers: { 'Content-Type': 'audio/wav' }, body: wav, status: 200 },
    { headers: { 'Content-Type': 'text/plain' }, body: wav, status: 415 },
    { headers: { 'Content-Type': 'audio/wav' }, body: Buffer.from('not a wav file at all, really not one'), status: 400 },
    { headers: { 'Content-Type': 'audio/wav', Origin: 'http://evil.example' }, body: wav, status: 403 },
  ];
  for (const c of cases) {
    const res = await fetch(url, { method: 'POST', headers: c.headers, body: c.body });
    assert.equal(res.status, c.status, JSON.stringify(c.headers));
  }
  const dir = path.join(hub.dataDir, 'calibration', 'recordings');
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1);
  assert.match(files[0], /\.wav$/);
  assert.deepEqual(fs.readFileSync(path.join(dir, files[0])), wav);
});

test('speech from a recorder reaches viewers as final lines; a new viewer gets the history', async (t) => {
  const root = tempDir();
  const vocabDir = vocab(root);
  const hub = await startHub(root, setUp(root));
  t.after(() => hub.stop());
  const port = hub.info.localPort;

  const v1 = new Viewer(port);
  const h1 = await v1.type('history');
  assert.deepEqual(h1.entries, []);
  assert.equal(h1.recorderOnline, false);
  assert.equal(h1.mode, 'fast');
  assert.equal(h1.engine, 'whisper');
  assert.deepEqual(h1.engines, ['whisper', 'apple']);
  assert.equal(h1.appMode, 'transcribe');
  assert.equal(h1.account.signedIn, false);
  assert.equal(typeof h1.ai.provider, 'string');

  const start = await until(() => readLog(hub.env.FAKE_ENGINE_LOG).find((e) => e.event === 'start'), 'engine start');
  assert.equal(start.kind, 'whisper');
  assert.deepEqual(start.args, [
    '--model', path.join(root, 'models', 'ggml-fake.bin'),
    '--vad-model', path.join(root, 'models', 'ggml-silero-vad.bin'),
    '--mode', 'fast',
    '--prompt-terms', path.join(vocabDir, 'prompt-terms.txt'),
    '--vocab', path.join(vocabDir, 'default.txt'),
  ]);

  const rec = await recorder(port);
  await v1.waitFor((m) => m.type === 'status' && m.state === 'recorder-online', 'recorder-online');
  const pcm = Buffer.concat([speech(root, 'Hello there, this is a short test of the meeting transcript.'), silence(0.3)]);
  // odd-sized pieces: the hub passes bytes through unchanged
  await sendPCM(rec, pcm.subarray(0, 3201));
  await sendPCM(rec, pcm.subarray(3201));

  const since = 0;
  const final = await v1.type('final', since);
  assert.equal(final.id, 1);
  assert.equal(final.text, 'utterance 1');
  assert.ok(typeof final.start === 'number' && typeof final.end === 'number' && final.start < final.end);
  const iPartial = v1.messages.findIndex((m) => m.type === 'partial' && m.text === 'hearing');
  assert.ok(iPartial >= 0 && iPartial < v1.messages.indexOf(final), 'partial before final');
  const revise = await v1.type('revise');
  assert.deepEqual([revise.id, revise.text], [1, 'utterance 1 (revised)']);

  const v2 = new Viewer(port);
  const h2 = await v2.type('history');
  assert.deepEqual(h2.entries, [{ id: 1, kind: 'final', text: 'utterance 1 (revised)' }]);
  assert.equal(h2.recorderOnline, true);
  assert.equal(h2.partial, '');
  assert.equal('gpu' in h2.engineInfo, false, 'no GPU device: no GPU failure to report');

  const mark = v2.mark();
  rec.close();
  await v2.waitFor((m) => m.type === 'status' && m.state === 'recorder-offline', 'recorder-offline', mark);

  const tdir = path.join(hub.dataDir, 'transcripts');
  const saved = fs.readdirSync(tdir).filter((f) => f.endsWith('.txt'));
  assert.equal(saved.length, 1);
  assert.equal(fs.readFileSync(path.join(tdir, saved[0]), 'utf8'), 'utterance 1 (revised)\n');

  assert.deepEqual(await hub.stop(), { code: 0, signal: null });
  const end = readLog(hub.env.FAKE_ENGINE_LOG).find((e) => e.event === 'end');
  assert.equal(end.bytes, pcm.length, 'every recorder byte reached the engine');
});

test('engineInfo.gpu: left out without a GPU device, false only for a GPU that failed to start', async () => {
  const cases = [
    { name: 'no GPU device', gpu: undefined, want: undefined },
    { name: 'on a GPU', gpu: 'device', want: true },
    { name: 'a GPU that failed', gpu: 'failed', want: false },
  ];
  for (const c of cases) {
    const root = tempDir();
    const hub = await startHub(root, { ...setUp(root), FAKE_ENGINE_GPU: c.gpu });
    try {
      const port = hub.info.localPort;
      const log = () => readLog(hub.env.FAKE_ENGINE_LOG);
      await until(() => log().some((e) => e.event === 'start'), 'engine start');
      const v = new Viewer(port);
      await v.type('history');
      const rec = await recorder(port);
      v.send({ type: 'set-mode', mode: 'accurate' });
      // the restarted engine's report, not one of the first engine still on its way
      const ready = await v.waitFor((m) => m.type === 'ready' && m.mode === 'accurate', 'second engine ready');
      const engineMsg = await v.waitFor((m) => m.type === 'engine' && m.engineInfo, 'engine info', v.messages.indexOf(ready));
      assert.equal(engineMsg.engineInfo.gpu, c.want, c.name);
      assert.equal('gpu' in engineMsg.engineInfo, c.want !== undefined, c.name);
      const h = await new Viewer(port).type('history');
      assert.equal(h.engineInfo.gpu, c.want, c.name);
      assert.equal(log().filter((e) => e.event === 'probe').length, 1, 'the device is probed once');
      assert.equal(log().filter((e) => e.event === 'start').length, 2);

      // The system speech engine reports no GPU flag at all.
      const mark = v.mark();
      v.send({ type: 'set-engine', engine: 'apple' });
      await v.waitFor((m) => m.type === 'ready' && m.engine === 'apple', 'apple ready', mark);
      const h2 = await new Viewer(port).type('history');
      assert.equal(h2.engine, 'apple');
      assert.equal(h2.engineInfo?.gpu, undefined, c.name);
      rec.close();
    } finally {
      await hub.stop();
    }
  }
});

test('commands get their broadcasts; mode and engine changes restart the engine', async (t) => {
  const root = tempDir();
  const vocabDir = vocab(root);
  const corrections = path.join(vocabDir, 'corrections.txt');
  fs.writeFileSync(corrections, '# heard => meant\nUTTERANCE  => spoken (line)\nno arrow here\n => nothing\nutter => never\n');
  const hub = await startHub(root, { ...setUp(root), TOLVAN_LOCALE: 'sv_SE' });
  t.after(() => hub.stop());
  const port = hub.info.localPort;
  const log = () => readLog(hub.env.FAKE_ENGINE_LOG).filter((e) => e.event === 'start');
  const v1 = new Viewer(port);
  const v2 = new Viewer(port);
  await v1.type('history');
  await v2.type('history');
  const rec = await recorder(port);
  const pcm = speech(root, 'Good morning everyone.');
  await until(() => log().length === 1, 'first engine');

  await sendPCM(rec, pcm);
  const first1 = await v1.type('final');
  assert.deepEqual([first1.id, first1.text], [1, 'spoken (line) 1']);
  assert.equal((await v1.type('revise')).text, 'spoken (line) 1 (revised)');
  fs.writeFileSync(corrections, 'utterance 1 (revised) => better\n');

  // Garbage is ignored; the socket keeps working.
  v1.ws.send('not json');
  v1.ws.send('{"no":"type"}');
  v1.ws.send(Buffer.from('{"type":"set-mode","mode":"dictation"}'), { binary: true });

  let m1 = v1.mark(), m2 = v2.mark();
  v1.send({ type: 'set-mode', mode: 'accurate' });
  for (const [v, m] of [[v1, m1], [v2, m2]]) {
    assert.equal((await v.waitFor((x) => x.type === 'mode', 'mode', m)).mode, 'accurate');
    await v.waitFor((x) => x.type === 'status' && x.state === 'switching', 'switching', m);
  }
  const first = log()[0];
  await until(() => log().length === 2, 'restarted engine');
  assert.ok(log()[1].args.includes('accurate'));
  await until(() => !alive(first.pid), 'old engine gone');

  // Ids continue across the restart: a new engine's first line is not id 1 again.
  m1 = v1.mark();
  await sendPCM(rec, pcm);
  const second = await v1.waitFor((x) => x.type === 'final', 'final', m1);
  assert.deepEqual([second.id, second.text], [2, 'utterance 1']);
  assert.equal((await v1.waitFor((x) => x.type === 'revise', 'revise', m1)).text, 'better', 'corrections are read again');

  const cases = [
    { send: { type: 'set-mode', mode: 'loud' }, want: { type: 'mode', mode: 'accurate' } },
    { send: { type: 'set-engine', engine: 'apple' }, want: { type: 'engine', engine: 'apple', engines: ['whisper', 'apple'] } },
    { send: { type: 'set-engine', engine: 'other' }, want: { type: 'engine', engine: 'apple' } },
    { send: { type: 'set-app-mode', appMode: 'autoai' }, want: { type: 'app-mode', appMode: 'autoai' } },
    { send: { type: 'set-app-mode', appMode: 'sideways' }, want: { type: 'app-mode', appMode: 'autoai' } },
    { send: { type: 'clear-session' }, want: { type: 'cleared' } },
  ];
  for (const c of cases) {
    m1 = v1.mark(); m2 = v2.mark();
    v1.send(c.send);
    for (const [v, m] of [[v1, m1], [v2, m2]]) {
      const got = await v.waitFor((x) => x.type === c.want.type, c.want.type, m);
      for (const [k, val] of Object.entries(c.want)) assert.deepEqual(got[k], val, `${JSON.stringify(c.send)} -> ${k}`);
    }
  }
  const appMode = v2.messages.find((x) => x.type === 'app-mode');
  assert.deepEqual(appMode.ai.catalog.map((p) => p.id), ['local', 'claude', 'openai', 'gemini', 'groq', 'daziv']);

  await until(() => log().length === 3, 'apple engine');
  assert.equal(log()[2].kind, 'apple');
  assert.deepEqual(log()[2].args, ['--locale', 'sv_SE', '--mode', 'accurate', '--vocab', path.join(vocabDir, 'default.txt')]);
  assert.equal(log().length, 3, 'an unknown engine restarts nothing');

  m1 = v1.mark(); m2 = v2.mark();
  v1.send({ type: 'check-update' });
  assert.equal(typeof (await v1.waitFor((x) => x.type === 'notice', 'notice', m1)).text, 'string');

  const v3 = new Viewer(port);
  const h3 = await v3.type('history');
  assert.deepEqual(h3.entries, []);
  assert.equal(h3.mode, 'accurate');
  assert.equal(h3.engine, 'apple');
  assert.equal(h3.appMode, 'autoai');
  assert.ok(!v2.messages.slice(m2).some((x) => x.type === 'notice'), 'a notice goes to the asker only');
});

test('the engine follows the models folder', async (t) => {
  const cases = [
    { name: 'whisper model and VAD', models: { 'ggml-a.bin': 100, 'ggml-silero-v5.bin': 10 },
      engine: 'whisper', args: (m) => ['--model', m('ggml-a.bin'), '--vad-model', m('ggml-silero-v5.bin'), '--mode', 'fast'] },
    { name: 'two models: the smaller one runs live', models: { 'ggml-small.bin': 100, 'ggml-big.bin': 1000, 'other.bin': 5000 },
      engine: 'whisper', args: (m) => ['--model', m('ggml-big.bin'), '--live-model', m('ggml-small.bin'), '--mode', 'fast'] },
    { name: 'roles.json names a live model larger than the main one', models: { 'ggml-base.en.bin': 100, 'ggml-tiny.en.bin': 1000 },
      roles: { main: 'ggml-base.en.bin', live: 'ggml-tiny.en.bin', ai: 'lm.gguf' },
      engine: 'whisper', args: (m) => ['--model', m('ggml-base.en.bin'), '--live-model', m('ggml-tiny.en.bin'), '--mode', 'fast'] },
    { name: 'roles.json without a live model', models: { 'ggml-base.en.bin': 100, 'ggml-mine.bin': 1000 },
      roles: { main: 'ggml-base.en.bin' }, engine: 'whisper', args: (m) => ['--model', m('ggml-base.en.bin'), '--mode', 'fast'] },
    { name: 'roles.json naming a model that is gone: by size', models: { 'ggml-small.bin': 100, 'ggml-big.bin': 1000 },
      roles: { main: 'ggml-small.bin', live: 'ggml-gone.bin' },
      engine: 'whisper', args: (m) => ['--model', m('ggml-big.bin'), '--live-model', m('ggml-small.bin'), '--mode', 'fast'] },
    { name: 'roles.json that is not JSON: by size', models: { 'ggml-small.bin': 100, 'ggml-big.bin': 1000 }, roles: '{"main": ',
      engine: 'whisper', args: (m) => ['--model', m('ggml-big.bin'), '--live-model', m('ggml-small.bin'), '--mode', 'fast'] },
    { name: 'only a VAD model', models: { 'ggml-silero-vad.bin': 10 }, engine: 'apple', engines: ['apple'],
      args: () => ['--locale', 'en_US', '--mode', 'fast'] },
    { name: 'a model but no whisper program', models: { 'ggml-a.bin': 100 }, noWhisper: true, engine: 'apple', engines: ['apple'],
      args: () => ['--locale', 'en_US', '--mode', 'fast'] },
  ];
  for (const c of cases) {
    const root = tempDir();
    const env = setUp(root, c.models);
    if (c.noWhisper) env.TOLVAN_WHISPER_BIN = path.join(root, 'missing-engine');
    if (c.roles) {
      fs.writeFileSync(path.join(root, 'models', 'roles.json'), typeof c.roles === 'string' ? c.roles : JSON.stringify(c.roles));
    }
    const hub = await startHub(root, env);
    try {
      assert.equal(hub.info.engine, c.engine, c.name);
      const v = new Viewer(hub.info.localPort);
      const h = await v.type('history');
      assert.equal(h.engine, c.engine, c.name);
      if (c.engines) assert.deepEqual(h.engines, c.engines, c.name);
      const start = await until(() => readLog(hub.env.FAKE_ENGINE_LOG).find((e) => e.event === 'start'), 'engine start');
      assert.equal(start.kind, c.engine, c.name);
      assert.deepEqual(start.args, c.args((n) => path.join(root, 'models', n)), c.name);
      v.close();
    } finally {
      await hub.stop();
    }
  }
});

test('Auto AI questions get an answer or a clear error; keys stay out of sight', async (t) => {
  const cases = [
    { name: 'no key', env: {}, message: /^No language model was found/, hasKey: false, available: false },
    // Nothing listens at the provider's address.
    { name: 'a key', env: { ANTHROPIC_API_KEY: 'sk-ant-test-secret-4711', ANTHROPIC_BASE_URL: 'http://127.0.0.1:9' },
      message: /^Claude: could not reach 127\.0\.0\.1:9 \(ECONNREFUSED\)\.$/, hasKey: true, available: true },
  ];
  for (const c of cases) {
    const root = tempDir();
    const hub = await startHub(root, {
      ...setUp(root), FAKE_ENGINE_TEXT: 'What is the budget for next year?', PARLORA_VAULT_KEY: 'ab'.repeat(32), ...c.env,
    });
    try {
      const v = new Viewer(hub.info.localPort);
      const h = await v.type('history');
      assert.equal(h.ai.catalog.find((p) => p.id === 'claude').hasKey, c.hasKey, c.name);
      assert.equal(h.ai.available, c.available, c.name);
      const rec = await recorder(hub.info.localPort);
      const pcm = speech(root, 'What is the budget for next year?');

      // In transcription mode a question is only a line.
      await sendPCM(rec, pcm);
      await v.type('final');
      assert.ok(!v.messages.some((m) => m.type.startsWith('ai-')), c.name);

      // What read-aloud is speaking is not asked again.
      v.send({ type: 'set-app-mode', appMode: 'autoai' });
      await v.type('app-mode');
      v.send({ type: 'speaking', text: 'what is the budget for next year' });
      let mark = v.mark();
      await sendPCM(rec, pcm);
      await v.waitFor((m) => m.type === 'final', 'second final', mark);

      mark = v.mark();
      v.send({ type: 'speaking', text: 'something else entirely' });
      await sendPCM(rec, pcm);
      const q = await v.waitFor((m) => m.type === 'ai-question', 'ai-question', mark);
      assert.equal(q.question, 'What is the budget for next year?');
      assert.equal(v.messages.filter((m) => m.type === 'ai-question').length, 1, 'spoken text was not asked');
      const err = await v.waitFor((m) => m.type === 'ai-error', 'ai-error', mark);
      assert.equal(err.id, q.id);
      assert.match(err.message, c.message, c.name);

      const v2 = new Viewer(hub.info.localPort);
      const h2 = await v2.type('history');
      const ai = h2.entries.find((e) => e.kind === 'ai');
      assert.deepEqual([ai.id, ai.question, ai.state], [q.id, q.question, 'error']);
      rec.close();
      await hub.stop();
      const start = readLog(hub.env.FAKE_ENGINE_LOG).find((e) => e.event === 'start');
      assert.deepEqual(start.secrets, [], 'engines get no keys');
      if (c.env.ANTHROPIC_API_KEY) {
        const all = hub.stdout + hub.stderr + JSON.stringify(v.messages) + JSON.stringify(h2);
        assert.ok(!all.includes(c.env.ANTHROPIC_API_KEY), 'the key never leaves the hub');
      }
    } finally {
      await hub.stop();
    }
  }
});

// The hub's child processes that are still running.
function childrenOf(pid) {
  const tasks = fs.readdirSync(`/proc/${pid}/task`);
  return tasks.flatMap((t) => fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').split(' ').filter(Boolean).map(Number))
    .filter(alive);
}

test('a storm of mode switches runs one engine at a time and ends on the last mode', async (t) => {
  const cases = [
    // a viewer's flood, folded into few starts, and a user clicking while
    // engines take their grace time to end
    { name: 'engines that end when told', toggles: 1000, batch: 10, every: 10, maxStarts: 250 },
    { name: 'engines that must be killed', env: { FAKE_ENGINE_IGNORE_TERM: '1' }, toggles: 30, batch: 1, every: 150 },
  ];
  for (const c of cases) {
    const root = tempDir();
    const hub = await startHub(root, { ...setUp(root), ...c.env });
    t.after(() => hub.stop());
    const starts = () => hub.stderr.split('\n').filter((l) => l.startsWith('starting whisper engine'));
    await until(() => starts().length === 1 && childrenOf(hub.proc.pid).length === 1, 'the first engine alone');
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    let most = 0;
    const running = () => {
      const live = childrenOf(hub.proc.pid);
      most = Math.max(most, live.length);
      return live;
    };
    for (let i = 0; i < c.toggles && most <= 2; i++) {
      v.send({ type: 'set-mode', mode: i % 2 ? 'fast' : 'accurate' });
      if ((i + 1) % c.batch === 0) {
        running();
        await new Promise((r) => setTimeout(r, c.every));
      }
    }
    const mark = v.mark();
    v.send({ type: 'set-mode', mode: 'dictation' });
    await v.waitFor((m) => m.type === 'mode' && m.mode === 'dictation', 'the last mode', mark);
    const last = await until(() => {
      const started = readLog(hub.env.FAKE_ENGINE_LOG).filter((e) => e.event === 'start').at(-1);
      return running().length === 1 && started.args.includes('dictation') && started;
    }, 'one engine in the last mode');
    assert.ok(most <= 2, `${c.name}: ${most} engines at once`);
    if (c.maxStarts) assert.ok(starts().length <= c.maxStarts, `${c.name}: ${starts().length} engines started for ${c.toggles} switches`);
    assert.deepEqual(running(), [last.pid], c.name);
    await hub.stop();
  }
});

test('without a language model Auto AI says so when it is turned on; a question needs no "?"', async () => {
  const root = tempDir();
  // The system engine writes no punctuation.
  const hub = await startHub(root, { ...setUp(root), FAKE_ENGINE_TEXT: 'what is the budget for next year' });
  try {
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    let mark = v.mark();
    v.send({ type: 'set-app-mode', appMode: 'autoai' });
    const notice = await v.waitFor((m) => m.type === 'notice', 'notice', mark);
    assert.match(notice.text, /^Auto AI can't answer on this computer: no language model was found in /);
    // Said once, not again while Auto AI stays on.
    mark = v.mark();
    v.send({ type: 'set-app-mode', appMode: 'autoai' });
    await v.waitFor((m) => m.type === 'app-mode', 'app-mode', mark);

    const rec = await recorder(hub.info.localPort);
    await sendPCM(rec, speech(root, 'what is the budget for next year'));
    const q = await v.waitFor((m) => m.type === 'ai-question', 'ai-question', mark);
    assert.equal(q.question, 'what is the budget for next year');
    assert.equal(v.messages.slice(mark).filter((m) => m.type === 'notice').length, 0);
    rec.close();
  } finally {
    await hub.stop();
  }
});

test('a restarted hub takes up the session the stopped one left; a cleared one is gone', async () => {
  const root = tempDir();
  const env = { ...setUp(root), FAKE_ENGINE_TEXT: 'Kept over a restart.' };
  let hub = await startHub(root, env);
  try {
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    const rec = await recorder(hub.info.localPort);
    await sendPCM(rec, speech(root, 'Kept over a restart.'));
    const final = await v.type('final');
    rec.close();
    await hub.stop();

    hub = await startHub(root, env);
    const h = await new Viewer(hub.info.localPort).type('history');
    // The line as the first hub last had it (the fake engine revises it).
    assert.deepEqual(h.entries.map((e) => e.id), [final.id]);
    assert.match(h.entries[0].text, /^Kept over a restart\./);
    const v2 = new Viewer(hub.info.localPort);
    await v2.type('history');
    v2.send({ type: 'clear-session' });
    await v2.type('cleared');
    await hub.stop();

    hub = await startHub(root, env);
    assert.deepEqual((await new Viewer(hub.info.localPort).type('history')).entries, []);
  } finally {
    await hub.stop();
  }
});

// session.json is taken up only by a hub of the same app run, within ten
// minutes, as a regular file, and its "file" only from the transcripts folder.
test('session.json: taken up only from this app run, when recent, as a plain file; its transcript only from the transcripts folder', async () => {
  const root = tempDir();
  const env = { ...setUp(root), FAKE_ENGINE_TEXT: 'The first meeting.' };
  const sessionFile = path.join(root, 'data', 'session.json');
  const within = (p, what) => Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: timed out`)), 30000))]);
  let hub = await startHub(root, env);
  try {
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    const rec = await recorder(hub.info.localPort);
    await sendPCM(rec, speech(root, 'The first meeting.'));
    await v.type('final');
    rec.close();
  } finally {
    await hub.stop();
  }
  const kept = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));
  assert.ok(kept.file.startsWith(path.join(root, 'data', 'transcripts') + path.sep), kept.file);
  const elsewhere = path.join(root, 'data', 'elsewhere.txt');
  fs.copyFileSync(kept.file, elsewhere);
  const fifo = path.join(root, 'data', 'transcripts', 'transcript-fifo.txt');
  execFileSync('mkfifo', [fifo]);

  const cases = [
    // [what, how session.json is left, taken up]
    ['as the last hub of this run left it', (f) => fs.writeFileSync(f, JSON.stringify(kept)), true],
    ['older than ten minutes', (f) => fs.writeFileSync(f, JSON.stringify({ ...kept, savedAt: Date.now() - 10 * 60e3 - 1000 })), false],
    ['left by another app run', (f) => fs.writeFileSync(f, JSON.stringify({ ...kept, parent: '1:1' })), false],
    ['a FIFO', (f) => execFileSync('mkfifo', [f]), false],
    ['naming a transcript outside the transcripts folder', (f) => fs.writeFileSync(f, JSON.stringify({ ...kept, file: elsewhere })), true],
    ['naming a FIFO', (f) => fs.writeFileSync(f, JSON.stringify({ ...kept, file: fifo })), true],
  ];
  for (const [what, leave, takenUp] of cases) {
    fs.rmSync(sessionFile, { force: true });
    leave(sessionFile);
    hub = await within(startHub(root, env), `${what}: the ready line`);
    try {
      const v = new Viewer(hub.info.localPort);
      const h = await v.type('history');
      assert.deepEqual(h.entries.map((e) => e.text.replace(/ \(revised\)$/, '')), takenUp ? ['The first meeting.'] : [], what);
      // The next line is saved, and not into a file outside the folder.
      const rec = await recorder(hub.info.localPort);
      await sendPCM(rec, speech(root, 'Another line.'));
      await within(v.type('final'), `${what}: a final`);
      rec.close();
    } finally {
      await hub.stop();
    }
  }
  assert.equal(fs.readFileSync(elsewhere, 'utf8'), 'The first meeting. (revised)\n', 'the file outside was not written to');
  assert.ok(fs.lstatSync(fifo).isFIFO());
});

// The only recorder goes away mid-utterance: the engine ends the utterance
// with a final, or the partial is cleared for the viewers.
test('a recorder that leaves mid-utterance leaves no partial behind', async () => {
  const loud = Buffer.alloc(16000 * 2);
  for (let i = 0; i < loud.length / 2; i++) loud.writeInt16LE(i % 2 ? 8000 : -8000, 2 * i);
  const cases = [
    // [what, engine script, audio, what the viewers get]
    ['the engine ends it', null, loud, (m) => m.type === 'final'],
    ['the engine keeps its partial', ['{"type":"partial","text":"half a sen"}'], silence(0.3), (m) => m.type === 'partial' && m.text === ''],
  ];
  for (const [what, script, audio, ends] of cases) {
    const root = tempDir();
    const env = setUp(root);
    if (script) {
      env.FAKE_ENGINE_SCRIPT = path.join(root, 'script.jsonl');
      fs.writeFileSync(env.FAKE_ENGINE_SCRIPT, script.join('\n') + '\n');
    }
    const hub = await startHub(root, env);
    try {
      const v = new Viewer(hub.info.localPort);
      await v.type('history');
      const rec = await recorder(hub.info.localPort);
      await sendPCM(rec, audio);
      const at = v.messages.length;
      await v.waitFor((m) => m.type === 'partial' && m.text, `${what}: a partial`);
      rec.close();
      await v.waitFor(ends, `${what}: the end of the partial`, at);
      assert.equal((await new Viewer(hub.info.localPort).type('history')).partial, '', what);
    } finally {
      await hub.stop();
    }
  }
});
