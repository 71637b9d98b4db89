// Single hub modules loaded without a hub: rules that hang on time or on
// files no hub start sets up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { HUB_DIR, tempDir } from './helpers.mjs';

const load = createRequire(path.join(HUB_DIR, 'server.js'));
const { createPairingGuard } = load('./network.js');
const { isQuestion, createEchoFilter } = load('./ai.js');
const { languageModelFile } = load('./models.js');
const { createStore } = load('./accounts.js');

const MINUTE = 60 * 1000;

test('pairing guard: five wrong codes refuse an address for ten minutes; old misses are forgotten', () => {
  let now = 1e12;
  const refusal = createPairingGuard(() => now);
  const status = (addr, given) => refusal(addr, given, '1234')?.status ?? 200;

  assert.equal(status('10.0.0.2', null), 403, 'no code');
  assert.equal(status('10.0.0.2', '1234'), 200);
  for (let i = 0; i < 4; i++) assert.equal(status('10.0.0.2', '0000'), 403);
  assert.equal(status('10.0.0.3', '1234'), 200, 'another address is not held up');
  assert.equal(status('10.0.0.2', '0000'), 403, 'the fifth miss');
  const r = refusal('10.0.0.2', '1234', '1234');
  assert.equal(r.status, 429, 'refused even with the right code');
  assert.equal(r.retryAfter, 600);
  now += 10 * MINUTE - 1000;
  assert.equal(refusal('10.0.0.2', '1234', '1234').retryAfter, 1);
  now += 1000;
  assert.equal(status('10.0.0.2', '1234'), 200, 'the refusal ends');

  // Misses further apart than the window do not add up; a right code clears them.
  for (let i = 0; i < 4; i++) assert.equal(status('10.0.0.4', '9'), 403);
  now += 10 * MINUTE + 1;
  for (let i = 0; i < 4; i++) assert.equal(status('10.0.0.4', '9'), 403);
  assert.equal(status('10.0.0.4', '1234'), 200);
  for (let i = 0; i < 4; i++) assert.equal(status('10.0.0.4', '9'), 403);
  assert.equal(status('10.0.0.4', '1234'), 200);
});

test('question detection: a question mark or a question word of a line of three words or more', () => {
  const cases = [
    ['What is the plan', true],
    ['is it', false],
    ['ok?', true],
    ['How, exactly, does this work', true],
    ['WHY would we do that', true],
    ['The plan is fine', false],
    ['whatever you say then', false],
    ['', false],
  ];
  for (const [text, want] of cases) assert.equal(isQuestion(text), want, text);
});

test('read-aloud echo: a line within what is being said, for 30 seconds', () => {
  let now = 0;
  const echo = createEchoFilter(() => now);
  assert.equal(echo.isEcho('what is the plan'), false, 'nothing said yet');
  echo.remember('Well: what is the plan, then?');
  assert.equal(echo.isEcho('What is the plan'), true);
  assert.equal(echo.isEcho('what is the budget'), false);
  assert.equal(echo.isEcho('...'), false, 'no words');
  now = 29999;
  assert.equal(echo.isEcho('the plan then'), true);
  now = 30000;
  assert.equal(echo.isEcho('the plan then'), false);
});

test('the language model file: the "ai" role, else the first .gguf by name', () => {
  const dir = path.join(tempDir(), 'models');
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, '..', 'outside.gguf'), 'x');
  const put = (name) => fs.writeFileSync(path.join(dir, name), 'x');
  const roles = (r) => fs.writeFileSync(path.join(dir, 'roles.json'), JSON.stringify(r));
  assert.equal(languageModelFile(dir), null);
  assert.equal(languageModelFile(path.join(dir, 'missing')), null);
  fs.mkdirSync(path.join(dir, 'a.gguf'));
  put('b.gguf');
  put('c.gguf');
  put('ggml-base.en.bin');
  assert.equal(languageModelFile(dir), path.join(dir, 'b.gguf'), 'a folder is no model');
  roles({ main: 'ggml-base.en.bin', ai: 'c.gguf' });
  assert.equal(languageModelFile(dir), path.join(dir, 'c.gguf'));
  for (const ai of ['gone.gguf', 'a.gguf', '../outside.gguf', '', 7]) {
    roles({ ai });
    assert.equal(languageModelFile(dir), path.join(dir, 'b.gguf'), String(ai));
  }
});

test('account store: an unreadable store is kept aside; a lock left by a dead writer is taken over', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'accounts.json');
  fs.writeFileSync(file, '{"users": ');
  const store = createStore(dir);
  assert.deepEqual(store.users, {});
  assert.equal(store.refused, undefined);
  const aside = fs.readdirSync(dir).filter((n) => n.startsWith('accounts.json.unreadable-'));
  assert.equal(aside.length, 1);
  assert.equal(fs.readFileSync(path.join(dir, aside[0]), 'utf8'), '{"users": ');

  store.users.a = { email: 'a@example.com' };
  store.session = 'a';
  store.save();
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(createStore(dir).users, store.users);

  const lock = `${file}.lock`;
  fs.writeFileSync(lock, '');
  const old = new Date(Date.now() - 31000);
  fs.utimesSync(lock, old, old);
  await store.lock();
  assert.ok(store.locked);
  store.unlock();
  assert.equal(fs.existsSync(lock), false);

  // A live writer's lock is waited for.
  fs.writeFileSync(lock, '');
  let got = false;
  const taking = store.lock().then(() => { got = true; });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(got, false, 'taken while held');
  fs.unlinkSync(lock);
  await taking;
  store.unlock();
});
