// Auto AI with the language model on this computer: the model the set-up
// installs in the app folder (TOLVAN_TEST_AI_MODELS, its models folder)
// answers questions heard, streamed, while the hub keeps serving; a missing or
// broken model says what to do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HUB_DIR, tempDir, fakeEngine, startHub, Viewer, autoAiClients, utterance, answerEnds, sendPCM } from './helpers.mjs';

// The installed model: the one roles.json names "ai", else the first *.gguf.
function installedModel() {
  const dir = process.env.TOLVAN_TEST_AI_MODELS;
  let name = null;
  try { name = JSON.parse(fs.readFileSync(path.join(dir, 'roles.json'), 'utf8')).ai; } catch { /* hand-placed */ }
  if (!name) name = fs.readdirSync(dir).sort().find((n) => n.endsWith('.gguf'));
  if (!name) throw new Error(`no language model in ${dir} (run scripts/fetch-models.sh)`);
  return path.join(dir, name);
}

// A hub in Auto AI whose fake engine hears `texts` in turn; `model` is linked
// into its models folder (or written, when given as a Buffer).
async function localHub(t, texts, model, files = {}) {
  const root = tempDir();
  const models = path.join(root, 'models');
  fs.mkdirSync(models, { recursive: true });
  fs.writeFileSync(path.join(models, 'ggml-fake.bin'), 'x');
  if (typeof model === 'string') fs.symlinkSync(model, path.join(models, path.basename(model)));
  else if (model) fs.writeFileSync(path.join(models, 'Broken.gguf'), model);
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, 'data', rel)), { recursive: true });
    fs.writeFileSync(path.join(root, 'data', rel), text);
  }
  let loadedAt = 0;
  const hub = await startHub(root, { TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'), FAKE_ENGINE_TEXTS: JSON.stringify(texts) });
  const readyAt = Date.now();
  hub.proc.stderr.on('data', () => { if (!loadedAt && /language model \S+ (loaded|could not)/.test(hub.stderr)) loadedAt = Date.now(); });
  t.after(() => hub.stop());
  const { v, rec, history } = await autoAiClients(t, hub);
  return { root, hub, v, rec, history, readyAt, loadedAt: () => loadedAt };
}

// Each question gets its own answer, with the earlier ones among the lines
// heard before it and the default answer style; on an opening it took for
// its own, the model once answered only "I'll answer the question just
// heard, briefly and to the point."
test('the installed model answers each question heard, streamed, greedy, with the meeting context', async (t) => {
  const model = installedModel();
  const name = path.basename(model, '.gguf');
  const { hub, v, rec, readyAt, loadedAt } = await localHub(t, [
    'What is the capital of Japan?',
    'Which planet is known as the red planet?',
    'What is the name of our project?',
  ], model, {
    'context/meeting-context.txt': 'Our project is called Bluefinch. It ships in May.\n',
    'vocabulary/answer-style.txt': fs.readFileSync(path.join(HUB_DIR, '..', 'vocabulary', 'answer-style.txt')),
  });
  // The ready line came first; the model loads behind it, then says it answers.
  const avail = await v.waitFor((m) => m.type === 'app-mode' && m.ai.available === true, 'the model loaded');
  assert.ok(loadedAt() >= readyAt, 'the ready line did not wait for the model');
  assert.deepEqual([avail.ai.provider, avail.ai.model], ['local', name]);
  assert.deepEqual(avail.ai.catalog[0], {
    id: 'local', name: 'On this computer', hasKey: false,
    keyHint: 'No key needed: a language model on this computer answers.', keyPrefix: '', models: [{ id: name, label: name }],
  });
  assert.ok(!v.messages.some((m) => m.type === 'notice'), 'no notice while the model can answer');

  const answers = [];
  for (const want of [/Tokyo/, /Mars/, /Bluefinch/]) {
    const mark = v.mark();
    await sendPCM(rec, utterance());
    const q = await v.waitFor((m) => m.type === 'ai-question', 'ai-question', mark);
    const done = await v.waitFor((m) => answerEnds(m, q.id), 'the answer', mark);
    assert.equal(done.type, 'ai-done', JSON.stringify(done));
    assert.match(done.text, want);
    const streamed = v.messages.slice(mark).filter((m) => m.type === 'ai-answer' && m.id === q.id);
    for (const s of streamed) assert.ok(done.text.startsWith(s.text.trim()), `"${s.text}" is the answer so far`);
    answers.push(done.text);
  }
  // Greedy: the same question gets the same answer.
  const v2 = new Viewer(hub.info.localPort);
  const h = await v2.type('history');
  assert.deepEqual(h.entries.filter((e) => e.kind === 'ai').map((e) => [e.state, e.text]), answers.map((a) => ['done', a]));
});

test('while the model writes, the hub serves; clearing the session stops the answer', async (t) => {
  const long = 'Can you describe the whole history of the Roman Empire in great detail?';
  const { v, rec } = await localHub(t, [long, 'Let us move on.', long, 'What is two plus two?'], installedModel());
  await v.waitFor((m) => m.type === 'app-mode' && m.ai.available === true, 'the model loaded');

  let mark = v.mark();
  await sendPCM(rec, utterance());
  const q = await v.waitFor((m) => m.type === 'ai-question', 'the long question', mark);
  await v.waitFor((m) => m.type === 'ai-answer' && m.id === q.id, 'the first words', mark);
  // A viewer command and recorder audio, answered and taken while it writes.
  v.send({ type: 'check-update' });
  await sendPCM(rec, utterance());
  await v.waitFor((m) => m.type === 'notice', 'the command\'s answer', mark);
  await v.waitFor((m) => m.type === 'final' && m.text === 'Let us move on.', 'the line heard meanwhile', mark);
  const order = v.messages.slice(mark).map((m) => m.type === 'ai-done' && m.id === q.id ? 'done' : m.type);
  const doneAt = order.indexOf('done');
  assert.ok(doneAt === -1 || (order.indexOf('notice') < doneAt && order.lastIndexOf('final') < doneAt),
    `command and line came while the answer was being written: ${order.join(' ')}`);
  await v.waitFor((m) => answerEnds(m, q.id), 'the long answer', mark);

  // The same long question again, cleared as soon as it starts.
  mark = v.mark();
  await sendPCM(rec, utterance());
  const q2 = await v.waitFor((m) => m.type === 'ai-question', 'the second long question', mark);
  await v.waitFor((m) => m.type === 'ai-answer' && m.id === q2.id, 'its first words', mark);
  v.send({ type: 'clear-session' });
  const cleared = v.mark();
  await v.type('cleared', mark);
  await sendPCM(rec, utterance());
  const q3 = await v.waitFor((m) => m.type === 'ai-question', 'the next question', cleared);
  const done = await v.waitFor((m) => answerEnds(m, q3.id), 'its answer', cleared);
  assert.equal(done.type, 'ai-done');
  assert.match(done.text, /4|four/i);
  assert.ok(!v.messages.slice(cleared).some((m) => m.id === q2.id && m.type.startsWith('ai-')), 'nothing more for the cleared answer');
});

test('no model, or one that cannot load: the notice says what to do, and each question gets an error', async (t) => {
  const loadFailed = (reason) => new RegExp('^the language model Broken\\.gguf could not be loaded \\(' + reason +
    '\\)\\. Run \\./scripts/fetch-models\\.sh to fetch it again, or put another GGUF model file into ');
  const start = Buffer.alloc(1 << 20);
  const fd = fs.openSync(installedModel(), 'r');
  fs.readSync(fd, start, 0, start.length, 0);
  fs.closeSync(fd);
  const cases = [
    { name: 'no model', model: null, why: /^no language model was found in .*models\. Run \.\/scripts\/fetch-models\.sh, or put a GGUF model file/ },
    { name: 'not a model', model: Buffer.from('GGUF but not really a model'), why: loadFailed('its GGUF version \\d+ is not one this hub reads') },
    { name: 'a cut download', model: start, why: loadFailed('.*(corrupted|incomplete|failed to read).*') },
  ];
  for (const c of cases) {
    const { hub, v, rec, history } = await localHub(t, ['What is the plan for today?'], c.model);
    assert.equal(history.ai.provider, 'local', c.name);
    assert.equal(history.ai.available, false, c.name);
    const notice = await v.waitFor((m) => m.type === 'notice', 'the notice');
    assert.ok(notice.text.startsWith("Auto AI can't answer on this computer: "), notice.text);
    assert.match(notice.text.slice("Auto AI can't answer on this computer: ".length), c.why, c.name);
    for (let i = 0; i < 2; i++) {
      const mark = v.mark();
      await sendPCM(rec, utterance());
      const q = await v.waitFor((m) => m.type === 'ai-question', 'ai-question', mark);
      const end = await v.waitFor((m) => answerEnds(m, q.id), 'the error', mark);
      assert.equal(end.type, 'ai-error', c.name);
      assert.match(end.message, new RegExp(`^${c.why.source.slice(1, 2).toUpperCase()}${c.why.source.slice(2)}`), c.name);
    }
    assert.equal(hub.proc.exitCode, null, `${c.name}: the hub runs on`);
    await hub.stop();
  }
});
