// Single hub modules loaded without a hub: rules that hang on time or on
// files no hub start sets up.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { HUB_DIR, tempDir, outboxCodes } from './helpers.mjs';

const load = createRequire(path.join(HUB_DIR, 'server.js'));
const { createPairingGuard } = load('./network.js');
const { isQuestion, createEchoFilter } = load('./ai.js');
const { languageModelFile } = load('./models.js');
const { createStore, createAccounts } = load('./accounts.js');

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;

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

test('pairing guard: wrong codes from many addresses use up one budget; then a new code and no codes taken for the window', () => {
  let now = 1e12;
  const made = [];
  const refusal = createPairingGuard(() => now, { onExhausted: (why) => made.push(why) });
  const status = (addr, given, code = '1234') => refusal(addr, given, code)?.status ?? 200;

  // Twenty addresses, one wrong code each: no address is locked, the hub is.
  for (let i = 0; i < 19; i++) assert.equal(status(`10.0.1.${i}`, '0000'), 403, `miss ${i + 1}`);
  assert.equal(made.length, 0);
  assert.equal(status('10.0.1.19', '0000'), 403, 'the twentieth miss');
  assert.equal(made.length, 1, 'a new code is made once');
  assert.match(made[0], /20 wrong codes within 10 minutes/);
  const r = refusal('10.0.2.1', '5678', '5678');
  assert.equal(r.status, 429, 'even a new address with the new code waits');
  assert.equal(r.retryAfter, 600);
  for (let i = 0; i < 50; i++) status(`10.0.3.${i}`, '0000', '5678');
  assert.equal(made.length, 1, 'refused guesses neither count nor make more codes');
  now += 10 * MINUTE;
  assert.equal(status('10.0.2.1', '5678', '5678'), 200, 'the window over, the new code works');

  // A guard taken over by the next hub of the run keeps budget and locks.
  for (let i = 0; i < 5; i++) status('10.0.4.1', '0000', '5678');
  for (let i = 0; i < 14; i++) status(`10.0.5.${i}`, '0000', '5678');
  const next = createPairingGuard(() => now, { kept: JSON.parse(JSON.stringify(refusal.save())), onExhausted: (why) => made.push(why) });
  assert.equal(next('10.0.4.1', '5678', '5678').status, 429, 'the lock is kept');
  assert.equal(next('10.0.6.1', '0000', '5678').status, 403);
  assert.equal(made.length, 2, 'the budget is kept: one more miss used it up');
  assert.equal(next('10.0.6.2', '5678', '5678').status, 429);
});

test('pairing guard: a live lock is never dropped to make room; a full table uses up the budget', () => {
  let now = 1e12;
  const made = [];
  const refusal = createPairingGuard(() => now, { tableSize: 8, budget: 1000, onExhausted: (why) => made.push(why) });
  for (let i = 0; i < 5; i++) refusal('10.0.0.1', '0000', '1234');
  assert.equal(refusal('10.0.0.1', '1234', '1234').status, 429);
  for (let i = 2; i <= 8; i++) assert.equal(refusal(`10.0.0.${i}`, '0000', '1234').status, 403);
  assert.equal(made.length, 0);
  assert.equal(refusal('10.0.0.9', '0000', '1234').status, 429, 'no room: the budget is used up');
  assert.equal(made.length, 1);
  assert.match(made[0], /more than 8 addresses/);
  now += 10 * MINUTE - 1;
  assert.equal(refusal('10.0.0.1', '1234', '1234').status, 429, 'the locked address is still locked');
});

test('account lock-outs double with each lock, up to a day', async (t) => {
  const dir = tempDir();
  let now = 1e12;
  const accounts = createAccounts({ cfg: { dataDir: dir }, clients: { broadcast() {} }, ai: { tellIfNoAnswers() {} } }, () => now);
  t.after(() => accounts.stop());
  const email = 'alice@example.com';
  await accounts.addLocal(email, 'Alice', 'password one');
  const newCode = async () => {
    await accounts.perform('reset-start', { email });
    return outboxCodes(dir).at(-1).code;
  };
  const wrong = (code) => accounts.perform('login-verify', { email, code: String((Number(code) + 1) % 1e6).padStart(6, '0'), password: 'password two' })
    .then(() => ({ status: 200 }), (err) => ({ status: err.status, message: err.message }));
  const locks = [
    [15e3, '15 seconds'], [30e3, '30 seconds'], [MINUTE, '1 minute'], [2 * MINUTE, '2 minutes'], [4 * MINUTE, '4 minutes'],
    [8 * MINUTE, '8 minutes'], [16 * MINUTE, '16 minutes'], [32 * MINUTE, '32 minutes'], [64 * MINUTE, '2 hours'],
    [128 * MINUTE, '3 hours'], [256 * MINUTE, '5 hours'], [512 * MINUTE, '9 hours'], [1024 * MINUTE, '18 hours'],
    [24 * HOUR, '24 hours'], [24 * HOUR, '24 hours'],
  ];
  let until = now;
  for (const [ms, text] of locks) {
    now = until + HOUR;  // the lock before is over, and the codes of the last hour
    const code = await newCode();
    for (let i = 0; i < 4; i++) assert.match((await wrong(code)).message, /not right/, text);
    assert.match((await wrong(code)).message, /Ask for a new code/, text);
    const locked = await wrong(await newCode());
    assert.deepEqual(locked, { status: 429, message: `Too many tries. Try again in ${text}.` });
    until = now + ms;
    now = until - 1;
    assert.equal((await wrong(await newCode())).status, 429, `${text}: still locked 1 ms before its end`);
  }
});

test('account store: a store that cannot be read again aborts the change and is not written over', async (t) => {
  const bad = [
    ['a FIFO', (f) => execFileSync('mkfifo', [f])],
    ['a file over 16 MB', (f) => { fs.writeFileSync(f, ''); fs.truncateSync(f, 17 << 20); }],
    ['a folder', (f) => fs.mkdirSync(f)],
  ];
  for (const [what, make] of bad) {
    const dir = tempDir();
    const accounts = createAccounts({ cfg: { dataDir: dir }, clients: { broadcast() {} }, ai: { tellIfNoAnswers() {} } });
    t.after(() => accounts.stop());
    await accounts.addLocal('alice@example.com', 'Alice', 'password one');
    await accounts.addLocal('bob@example.com', 'Bob', 'password two');
    const file = path.join(dir, 'accounts.json');
    const good = fs.readFileSync(file);
    fs.renameSync(file, `${file}.good`);
    make(file);
    await assert.rejects(accounts.perform('logout', {}), /cannot be used/, what);
    assert.equal(fs.lstatSync(file).isFile() && fs.lstatSync(file).size < (1 << 20), false, `${what}: left as it was`);
    fs.rmSync(file, { recursive: true });
    fs.renameSync(`${file}.good`, file);
    await accounts.perform('logout', {});
    const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
    assert.deepEqual(Object.keys(stored.users).sort(), ['alice@example.com', 'bob@example.com'], what);
    assert.equal(stored.session, null);
    assert.notDeepEqual(fs.readFileSync(file), good);
  }
});

test('account store lock: only its holder removes it; a stale lock that was taken meanwhile is not broken', async () => {
  const dir = tempDir();
  const lock = path.join(dir, 'accounts.json.lock');
  const a = createStore(dir);
  const b = createStore(dir);
  const old = new Date(Date.now() - 60000);

  // a holds the lock too long: b takes it over; a's late unlock leaves b's.
  await a.lock();
  fs.utimesSync(lock, old, old);
  await b.lock();
  const held = fs.readFileSync(lock, 'utf8');
  a.unlock();
  assert.equal(fs.existsSync(lock), true, 'a removed the lock b holds');
  assert.equal(fs.readFileSync(lock, 'utf8'), held);
  b.unlock();
  assert.equal(fs.existsSync(lock), false);

  // Between a's look at a stale lock and its removal, another writer takes
  // the lock afresh: a must not remove that one.
  fs.writeFileSync(lock, 'dead writer');
  fs.utimesSync(lock, old, old);
  const { renameSync, unlinkSync } = fs;
  let swapped = false;
  const swapIn = (from) => {
    if (swapped || from !== lock) return;
    swapped = true;
    unlinkSync(lock);
    fs.writeFileSync(lock, 'live writer');
  };
  fs.renameSync = (from, to) => { swapIn(from); return renameSync(from, to); };
  fs.unlinkSync = (f) => { swapIn(f); return unlinkSync(f); };
  try {
    let got = false;
    const taking = a.lock().then(() => { got = true; });
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(swapped);
    assert.equal(got, false, 'a took the lock of the live writer');
    assert.equal(fs.readFileSync(lock, 'utf8'), 'live writer');
    unlinkSync(lock);
    await taking;
    a.unlock();
  } finally {
    fs.renameSync = renameSync;
    fs.unlinkSync = unlinkSync;
  }
});

test('the sign-out marker of a reinstall waits for the store lock', async (t) => {
  const dir = tempDir();
  const accounts = createAccounts({ cfg: { dataDir: dir }, clients: { broadcast() {} }, ai: { tellIfNoAnswers() {} } });
  t.after(() => accounts.stop());
  await accounts.addLocal('alice@example.com', 'Alice', 'password one');
  fs.writeFileSync(path.join(dir, 'sign-out-pending'), '');
  const other = createStore(dir);
  await other.lock();
  let done = false;
  const applying = accounts.applySignOutMarker().then(() => { done = true; });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(done, false, 'saved while another writer held the lock');
  other.unlock();
  await applying;
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'accounts.json'), 'utf8')).session, null);
  assert.equal(fs.existsSync(path.join(dir, 'sign-out-pending')), false);
});

test('email addresses that can be none are refused at sign-up', async (t) => {
  const accounts = createAccounts({ cfg: { dataDir: tempDir() }, clients: { broadcast() {} }, ai: { tellIfNoAnswers() {} } });
  t.after(() => accounts.stop());
  const cases = [
    ['@', false], ['a@', false], ['@example.com', false], [' @ ', false], ['a@example.', false], ['a@.example', false],
    ['a@exa mple.com', false], ['a@@', false], ['plain', false],
    ['a@b', true], ['first.last@example.com', true], ['"a@b"@example.com', true], ['Ünïcode@exämple.org', true],
  ];
  for (const [email, ok] of cases) {
    const body = { name: 'Someone', email, phone: '+1 555 0100 200', password: 'password one' };
    const r = await accounts.perform('signup', body).then(() => 200, (err) => (err.message === 'Enter your email address.' ? 400 : err.message));
    assert.equal(r, ok ? 200 : 400, email);
  }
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
