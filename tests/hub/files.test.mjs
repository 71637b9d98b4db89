// The files the hub reads and writes in the support folder: support files
// that are not plain files, the account store on a full disk, folder modes,
// and a saved transcript that follows every revise.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, fakeEngine, startHub, Viewer, recorder, readLog, api, outboxCodes, until } from './helpers.mjs';

const ALICE = { name: 'Alice Example', email: 'alice@example.com', phone: '+46 70 123 45 67', password: 'correct horse 1' };
const STORE_FAILED = 'The local account store failed. Try again.';
const mode = (p) => fs.statSync(p).mode & 0o777;

// Files that never end or are too large to read: a FIFO, a link to
// /dev/zero, and a regular file of `big` bytes.
const BAD_FILES = [
  { kind: 'a FIFO', make: (file) => execFileSync('mkfifo', [file]) },
  { kind: 'a link to /dev/zero', make: (file) => fs.symlinkSync('/dev/zero', file) },
  { kind: 'a large file', make: (file, big, head = '') => fs.writeFileSync(file, head + ' '.repeat(big - head.length)) },
];

// A hub whose fake engine writes the script's lines once audio arrives.
async function scripted(t, lines, prepare = () => {}) {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  fs.writeFileSync(path.join(root, 'models', 'ggml-fake.bin'), 'x');
  const script = path.join(root, 'script.jsonl');
  fs.writeFileSync(script, lines.join('\n') + '\n');
  fs.mkdirSync(path.join(root, 'data', 'vocabulary'), { recursive: true });
  prepare(path.join(root, 'data'));
  const hub = await startHub(root, { TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper'), FAKE_ENGINE_SCRIPT: script });
  t.after(() => stopOrKill(hub));
  return hub;
}

// A hub that hangs on a file cannot take SIGTERM; it is killed.
async function stopOrKill(hub) {
  const timer = setTimeout(() => hub.proc.kill('SIGKILL'), 8000);
  await hub.stop();
  clearTimeout(timer);
}

async function play(hub) {
  await until(() => readLog(hub.env.FAKE_ENGINE_LOG).some((e) => e.event === 'start'), 'engine start');
  const rec = await recorder(hub.info.localPort);
  rec.send(Buffer.alloc(3200), { binary: true });
  return rec;
}

test('corrections.txt that is not a plain file is logged and left out; the hub goes on', async (t) => {
  for (const bad of BAD_FILES) {
    const hub = await scripted(t, ['{"type":"final","id":1,"text":"utterance one"}'],
      (data) => bad.make(path.join(data, 'vocabulary', 'corrections.txt'), 2 << 20, 'utterance => nothing\n'));
    const v = new Viewer(hub.info.localPort);
    await v.type('history');
    await play(hub);
    assert.equal((await v.type('final')).text, 'utterance one', bad.kind);
    await until(() => /corrections\.txt is not used: (not a regular file|larger than)/.test(hub.stderr), `${bad.kind}: the log line`);
    assert.equal((await new Viewer(hub.info.localPort).type('history')).entries.length, 1, bad.kind);
    await stopOrKill(hub);
  }
});

test('context files that are not plain files do not hold up an Auto AI answer', async (t) => {
  const hub = await scripted(t, ['{"type":"final","id":1,"text":"Is the budget ready?"}'], (data) => {
    fs.mkdirSync(path.join(data, 'context'));
    BAD_FILES[0].make(path.join(data, 'context', 'meeting-context.txt'));
    BAD_FILES[1].make(path.join(data, 'context', 'resume.txt'));
    BAD_FILES[2].make(path.join(data, 'vocabulary', 'answer-style.txt'), 2 << 20);
  });
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  v.send({ type: 'set-app-mode', appMode: 'autoai' });
  await v.type('app-mode');
  await play(hub);
  const asked = await v.type('ai-question');
  assert.equal(asked.question, 'Is the budget ready?');
  const failed = await v.waitFor((m) => m.type === 'ai-error' && m.id === asked.id, 'the answer');
  assert.match(failed.message, /^No language model was found/);
  // The hub logs before it answers, but its log and its socket reach this
  // process by different ways.
  for (const name of ['meeting-context.txt', 'resume.txt', 'answer-style.txt']) {
    const logged = new RegExp(`${name.replace('.', '\\.')} is not used`);
    await until(() => logged.test(hub.stderr), `the log line about ${name}`);
  }
});

test('an account store that is not a plain file: the hub serves signed out and writes nothing over it', async (t) => {
  for (const bad of BAD_FILES) {
    const root = tempDir();
    const data = path.join(root, 'data');
    fs.mkdirSync(data);
    const file = path.join(data, 'accounts.json');
    bad.make(file, 17 << 20, '{"users":{},"session":null}');
    const before = fs.lstatSync(file);
    const hub = await startHub(root, {});
    t.after(() => stopOrKill(hub));
    assert.equal((await new Viewer(hub.info.localPort).type('history')).account.signedIn, false, bad.kind);
    await until(() => /account store .* cannot be used/.test(hub.stderr), `${bad.kind}: the log line`);
    for (const [action, body] of [['signup', ALICE], ['login', ALICE], ['logout', {}]]) {
      const r = await api(hub.info, action, body);
      assert.deepEqual([r.status, r.json.message], [500, STORE_FAILED], `${bad.kind}: ${action}`);
    }
    assert.deepEqual(outboxCodes(hub.dataDir), [], bad.kind);
    const after = fs.lstatSync(file);
    assert.deepEqual([after.ino, after.mode, after.size, after.mtimeMs], [before.ino, before.mode, before.size, before.mtimeMs], bad.kind);
    assert.deepEqual(fs.readdirSync(data).filter((f) => f.startsWith('accounts.json')), ['accounts.json'], bad.kind);
    await stopOrKill(hub);
  }
});

test('a store save that fails on a full disk leaves the store as it was and no temporary file', async (t) => {
  const hub = await startHub(tempDir(), {});
  t.after(() => hub.stop());
  assert.equal((await api(hub.info, 'signup', ALICE)).status, 200);
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: outboxCodes(hub.dataDir)[0].code })).status, 200);
  const file = path.join(hub.dataDir, 'accounts.json');
  const stored = fs.readFileSync(file, 'utf8');
  // the hub's temporary copy, made to end on a full device
  const tmp = `${file}.${hub.proc.pid}.tmp`;
  fs.symlinkSync('/dev/full', tmp);
  const r = await api(hub.info, 'logout', {});
  assert.deepEqual([r.status, r.json.message], [500, STORE_FAILED]);
  await until(() => /no space left on device/i.test(hub.stderr), 'the log line');
  assert.equal(fs.lstatSync(tmp, { throwIfNoEntry: false }), undefined, 'no temporary file left');
  assert.equal(fs.readFileSync(file, 'utf8'), stored);
  assert.equal(JSON.parse(stored).session, ALICE.email);
  // with room again the next save goes through
  assert.equal((await api(hub.info, 'logout', {})).status, 200);
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).session, null);
});

test('folders that exist open to others are made private when the hub writes into them', async (t) => {
  const hub = await scripted(t, ['{"type":"final","id":1,"text":"saved line"}']);
  const open = (...dirs) => {
    for (const d of dirs) {
      fs.mkdirSync(d, { recursive: true });
      fs.chmodSync(d, 0o777);
    }
  };
  const cases = [
    { name: 'a code in the outbox', folder: 'outbox', write: async () => assert.equal((await api(hub.info, 'signup', ALICE)).status, 200) },
    {
      name: 'a saved transcript',
      folder: 'transcripts',
      write: async () => {
        const v = new Viewer(hub.info.localPort);
        await v.type('history');
        await play(hub);
        await v.type('final');
      },
    },
  ];
  for (const c of cases) {
    const folder = path.join(hub.dataDir, c.folder);
    open(hub.dataDir, folder);
    await c.write();
    assert.ok(fs.readdirSync(folder).length > 0, c.name);
    assert.deepEqual([mode(hub.dataDir), mode(folder)], [0o700, 0o700], c.name);
  }
});

test('the saved transcript follows revises of any line, also past the newest 32, and survives a kill', async (t) => {
  const final = (id) => `{"type":"final","id":${id},"text":"line ${id}"}`;
  const revise = (id, text) => JSON.stringify({ type: 'revise', id, text });
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => a + i);
  const lines = [
    ...range(1, 40).map(final),
    revise(1, 'line 1, now a good deal longer than it was'), revise(3, 'l3'), revise(5, ''),
    final(41), revise(40, 'line 40, in the newest lines'),
    ...range(42, 80).map(final),
    revise(2, 'line 2, revised last'), revise(38, 'line 38 again'), revise(41, ''), revise(79, 'line 79, new'),
    revise(5, 'line 5 is back'), revise(1, 'one'),
  ];
  const hub = await scripted(t, lines);
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  await play(hub);
  await v.waitFor((m) => m.type === 'revise' && m.text === 'one', 'the last revise');

  // What the viewer was told, applied line by line.
  const told = [];
  for (const m of v.messages) {
    if (m.type === 'final') told.push({ id: m.id, text: m.text });
    if (m.type === 'revise') told.findLast((l) => l.id === m.id).text = m.text;
  }
  hub.proc.kill('SIGKILL');
  await hub.exited;
  const dir = path.join(hub.dataDir, 'transcripts');
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1, files.join());
  const want = told.filter((l) => l.text).map((l) => `${l.text}\n`).join('');
  assert.equal(fs.readFileSync(path.join(dir, files[0]), 'utf8'), want);
  assert.equal(mode(path.join(dir, files[0])), 0o600);
});
