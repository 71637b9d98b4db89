// Auto AI through the providers reached with a key, each against a scripted
// server on 127.0.0.1: the wire format, streamed answers, every way a request
// can fail, the queue of questions, and answers stopped on the spot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, fakeEngine, startHub, autoAiClients, utterance, answerEnds, sendPCM, until } from './helpers.mjs';
import { scriptedProvider, ANSWER } from './scripted-provider.mjs';

// A hub whose fake engine hears `questions` in turn, with the scripted
// server's address for the provider; the context files hold a style line and
// a meeting fact.
async function keyedHub(t, questions, env) {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'), { recursive: true });
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  fs.mkdirSync(path.join(root, 'data', 'context'), { recursive: true });
  fs.mkdirSync(path.join(root, 'data', 'vocabulary'), { recursive: true });
  fs.writeFileSync(path.join(root, 'data', 'vocabulary', 'answer-style.txt'), '# notes for the editor\n\nAnswer like a pirate.\n');
  fs.writeFileSync(path.join(root, 'data', 'context', 'meeting-context.txt'), 'The budget is 42 euros.\n');
  const hub = await startHub(root, {
    TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'),
    FAKE_ENGINE_TEXTS: JSON.stringify(questions),
    ...env,
  });
  t.after(() => hub.stop());
  const { v, rec, history } = await autoAiClients(t, hub);
  return { hub, v, rec, history };
}

// The end of answer `id`: its "ai-done" or "ai-error".
function outcome(v, id, since = 0) {
  return v.waitFor((m) => answerEnds(m, id), `the end of answer ${id}`, since);
}

const KEYS = {
  claude: { keyEnv: 'ANTHROPIC_API_KEY', urlEnv: 'ANTHROPIC_BASE_URL', suffix: '', name: 'Claude' },
  openai: { keyEnv: 'OPENAI_API_KEY', urlEnv: 'OPENAI_BASE_URL', suffix: '/v1', name: 'OpenAI' },
  gemini: { keyEnv: 'GEMINI_API_KEY', urlEnv: 'GEMINI_BASE_URL', suffix: '/v1beta/openai', name: 'Gemini' },
  groq: { keyEnv: 'GROQ_API_KEY', urlEnv: 'GROQ_BASE_URL', suffix: '/openai/v1', name: 'Groq' },
};

// Each case: what the server does, and how the answer must end.
const CASES = [
  { kind: 'ok', done: ANSWER.join('') },
  { kind: 'unauthorized', error: /^NAME: the API key was refused \(HTTP 401\)\. Check the NAME key/ },
  { kind: 'limited', error: /^NAME: too many requests, or the account has no credit left \(HTTP 429\)/ },
  { kind: 'html500', error: /^NAME: the service failed \(HTTP 500\)\. Try again in a moment\.$/ },
  { kind: 'refused', error: /^NAME: the request was refused \(HTTP 400: The model does not exist \(key …\)\)\.$/ },
  { kind: 'cut', error: /^NAME: the connection closed before the answer was complete\.$/ },
  { kind: 'stall', error: /^NAME: the answer stopped arriving \(nothing for 15 s\)\.$/ },
  { kind: 'silent', error: /^NAME: no answer within 15 s\.$/ },
];

// The providers side by side: two of the cases wait out a 15 s bound.
describe('each provider', { concurrency: true }, () => {
  for (const [id, p] of Object.entries(KEYS)) {
    test(`${p.name}: streamed answers, and each failure ends in an error that says why`, async (t) => {
      const server = await scriptedProvider();
      t.after(() => server.close());
      const key = `${id}-secret-key-0123456789`;
      const { hub, v, rec, history } = await keyedHub(t, CASES.map((c) => `What happens in case ${c.kind}?`), {
        [p.keyEnv]: key, [p.urlEnv]: server.url + p.suffix,
      });
      assert.equal(history.ai.provider, id);
      assert.equal(history.ai.available, true);
      assert.deepEqual(history.ai.catalog.map((c) => c.id), ['local', 'claude', 'openai', 'gemini', 'groq', 'daziv']);
      assert.equal(history.ai.catalog[0].name, 'On this computer');
      assert.equal(history.ai.catalog.find((c) => c.id === id).hasKey, true);
      assert.ok(!v.messages.some((m) => m.type === 'notice'), 'a keyed provider that can answer gets no notice');

      for (const c of CASES) {
        const mark = v.mark();
        await sendPCM(rec, utterance());
        const q = await v.waitFor((m) => m.type === 'ai-question', `question for ${c.kind}`, mark);
        assert.equal(q.question, `What happens in case ${c.kind}?`);
        const end = await outcome(v, q.id, mark);
        const streamed = v.messages.slice(mark).filter((m) => m.type === 'ai-answer' && m.id === q.id).map((m) => m.text);
        if (c.done) {
          assert.deepEqual([end.type, end.text], ['ai-done', c.done], c.kind);
          assert.ok(streamed.length >= 2, `${c.kind}: the answer streams (${streamed.length} updates)`);
          for (const s of streamed) assert.ok(c.done.startsWith(s), `${c.kind}: "${s}" is the answer so far`);
        } else {
          assert.equal(end.type, 'ai-error', `${c.kind}: ${JSON.stringify(end)}`);
          assert.match(end.message, new RegExp(c.error.source.replaceAll('NAME', p.name)), c.kind);
        }
      }

      // The wire format: the key in its header, the prompt's parts, a stream.
      const wireKind = id === 'claude' ? 'anthropic' : 'chat';
      assert.equal(server.requests.length, CASES.length);
      for (const r of server.requests) {
        assert.equal(r.method, 'POST');
        assert.equal(r.url, wireKind === 'anthropic' ? '/v1/messages' : `${p.suffix}/chat/completions`);
        assert.equal(r.body.stream, true);
        assert.equal(typeof r.body.model, 'string');
        assert.ok(Number.isInteger(r.body.max_tokens) && r.body.max_tokens > 0);
        let system;
        if (wireKind === 'anthropic') {
          assert.equal(r.headers['x-api-key'], key);
          assert.equal(r.headers['anthropic-version'], '2023-06-01');
          assert.equal(r.headers.authorization, undefined);
          system = r.body.system;
          assert.deepEqual(r.body.messages.map((m) => m.role), ['user']);
        } else {
          assert.equal(r.headers.authorization, `Bearer ${key}`);
          assert.equal(r.headers['x-api-key'], undefined);
          assert.deepEqual(r.body.messages.map((m) => m.role), ['system', 'user']);
          system = r.body.messages[0].content;
        }
        assert.match(system, /Answer like a pirate\./);
        assert.ok(!system.includes('notes for the editor'), 'the style file\'s notes stay out');
        assert.match(system, /The budget is 42 euros\./);
        assert.match(r.body.messages.at(-1).content, /^What happens in case \w+\?$/);
        assert.ok(!JSON.stringify(r.body).includes(key), 'the key is in no body');
      }
      // An earlier question goes with the next one as a line heard before it.
      const system1 = id === 'claude' ? server.requests[1].body.system : server.requests[1].body.messages[0].content;
    assert.match(system1, /Heard just before the question:\nWhat happens in case ok\?/);

      await hub.stop();
      const seen = hub.stdout + hub.stderr + JSON.stringify(v.messages);
      assert.ok(!seen.includes(key), 'the key is in no log line or message');
    });
  }
});

test('one answer at a time: a short queue drops its oldest question, and answers stop at once', async (t) => {
  const server = await scriptedProvider();
  t.after(() => server.close());
  const questions = [
    'Who goes first in case hold?', 'What about case ok two?', 'What about case ok three?',
    'What about case ok four?', 'What about case ok five?',
    'What about case hold six?', 'What about case hold seven?', 'What about case ok eight?',
  ];
  const { v, rec } = await keyedHub(t, questions, { OPENAI_API_KEY: 'sk-test-queue', OPENAI_BASE_URL: `${server.url}/v1` });
  const question = (n, since) => v.waitFor((m) => m.type === 'ai-question' && m.question === questions[n], `question ${n + 1}`, since);

  // Five questions while the first is held: three wait, the fifth pushes out the second.
  let mark = v.mark();
  for (let i = 0; i < 5; i++) await sendPCM(rec, utterance());
  const ids = [];
  for (let i = 0; i < 5; i++) ids.push((await question(i, mark)).id);
  const skipped = await outcome(v, ids[1], mark);
  assert.equal(skipped.type, 'ai-error');
  assert.match(skipped.message, /^Skipped: more questions came than can be answered at once/);
  await until(() => server.requests.length === 1, 'the first request');
  server.release();
  for (const i of [0, 2, 3, 4]) assert.equal((await outcome(v, ids[i], mark)).type, 'ai-done', `question ${i + 1}`);
  // In the order asked, each after the one before.
  const ends = v.messages.filter((m) => m.type === 'ai-done').map((m) => m.id);
  assert.deepEqual(ends, [ids[0], ids[2], ids[3], ids[4]]);
  assert.deepEqual(server.requests.map((r) => /case (\w+ ?\w*)/.exec(r.body.messages.at(-1).content)[1]),
    ['hold', 'ok three', 'ok four', 'ok five']);

  // Leaving Auto AI stops the answer being written; the request is dropped.
  mark = v.mark();
  await sendPCM(rec, utterance());
  const six = await question(5, mark);
  await until(() => server.requests.length === 5, 'the sixth request');
  v.send({ type: 'set-app-mode', appMode: 'transcribe' });
  const stopped = await outcome(v, six.id, mark);
  assert.deepEqual([stopped.type, stopped.message], ['ai-error', 'Stopped: Auto AI was turned off.']);
  await until(() => server.requests[4].closedEarly, 'the sixth request dropped');

  // Clearing the session stops it too, and nothing more comes for it.
  v.send({ type: 'set-app-mode', appMode: 'autoai' });
  await v.waitFor((m) => m.type === 'app-mode' && m.appMode === 'autoai', 'Auto AI again', mark);
  mark = v.mark();
  await sendPCM(rec, utterance());
  const seven = await question(6, mark);
  await until(() => server.requests.length === 6, 'the seventh request');
  v.send({ type: 'clear-session' });
  const cleared = v.mark();
  await v.type('cleared', mark);
  await until(() => server.requests[5].closedEarly, 'the seventh request dropped');
  server.release();

  // The hub answers the next question as usual.
  await sendPCM(rec, utterance());
  const eight = await question(7, cleared);
  assert.equal((await outcome(v, eight.id, cleared)).type, 'ai-done');
  assert.ok(!v.messages.slice(cleared).some((m) => m.id === seven.id), 'no message for the cleared answer');
});

test('a provider that cannot answer says why, at once and for each question', async (t) => {
  const cases = [
    { name: 'Daziv', env: { DAZIV_API_KEY: 'dz-secret-1' }, provider: 'daziv', why: /^Daziv is not supported here: .*Remove its key/ },
    { name: 'a plain address elsewhere', env: { GROQ_API_KEY: 'gsk_secret', GROQ_BASE_URL: 'http://192.0.2.1/openai/v1' }, provider: 'groq',
      why: /^Groq: its address \(GROQ_BASE_URL\) must start with https:\/\// },
    { name: 'no address', env: { OPENAI_API_KEY: 'sk-secret', OPENAI_BASE_URL: 'not an address' }, provider: 'openai',
      why: /^OpenAI: its address \(OPENAI_BASE_URL\) is not a web address\.$/ },
  ];
  for (const c of cases) {
    const { hub, v, rec, history } = await keyedHub(t, ['What is the plan for today?'], c.env);
    assert.equal(history.ai.provider, c.provider, c.name);
    assert.equal(history.ai.available, false, c.name);
    const notice = await v.type('notice');
    assert.match(notice.text.replace("Auto AI can't answer on this computer: ", ''), c.why, c.name);
    for (let i = 0; i < 2; i++) {
      const mark = v.mark();
      await sendPCM(rec, utterance());
      const q = await v.waitFor((m) => m.type === 'ai-question', 'question', mark);
      const end = await outcome(v, q.id, mark);
      assert.equal(end.type, 'ai-error', c.name);
      assert.match(end.message, c.why, c.name);
    }
    await hub.stop();
    assert.ok(!(hub.stdout + hub.stderr + JSON.stringify(v.messages)).includes(Object.values(c.env)[0]), c.name);
  }
});
