// The account API: token check, sign-up with a code, sign-in, reset, sign-out,
// meetings, the stored file, and the account reports to viewers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startHub, Viewer, WebSocket, api, outboxCodes, until } from './helpers.mjs';

const ALICE = { name: 'Alice Example', email: 'Alice@Example.com', phone: '+46 70 123 45 67', password: 'correct horse 1' };

test('requests without the right token are refused', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  const good = new URL(hub.info.accountURL).hash.slice(3);
  const cases = [
    { name: 'missing', token: null, status: 401 },
    { name: 'empty', token: '', status: 401 },
    { name: 'wrong, same length', token: good.replace(/./, (ch) => (ch === 'a' ? 'b' : 'a')), status: 401 },
    { name: 'prefix', token: good.slice(0, 10), status: 401 },
    { name: 'right token, unknown action', token: good, action: 'make-admin', status: 404 },
    { name: 'right token, inherited name', token: good, action: 'constructor', status: 404 },
  ];
  for (const c of cases) {
    const r = await api(hub.info, c.action || 'login', { email: ALICE.email, password: ALICE.password }, c.token);
    assert.equal(r.status, c.status, c.name);
    assert.equal(typeof r.json.message, 'string', c.name);
  }
  const u = new URL(hub.info.accountURL);
  const get = await fetch(`http://${u.host}/api/account/login`, { headers: { 'X-Parlora-Token': good } });
  assert.equal(get.status, 405);
  const bad = await fetch(`http://${u.host}/api/account/login`, { method: 'POST', headers: { 'X-Parlora-Token': good }, body: '[1,2' });
  assert.equal(bad.status, 400);
  assert.equal(fs.existsSync(path.join(hub.dataDir, 'accounts.json')), false, 'nothing was stored');

  // A new start makes a new token.
  const again = await startHub(tempDir(), {});
  t.after(() => again.stop());
  assert.notEqual(new URL(again.info.accountURL).hash, new URL(hub.info.accountURL).hash);
  assert.equal((await api(again.info, 'logout', {}, good)).status, 401);
});

test('sign-up with a code, sign-out, sign-in, meeting; only salted hashes are stored', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  assert.equal((await v.type('history')).account.signedIn, false);
  const account = async (since) => (await v.waitFor((m) => m.type === 'account', 'account', since)).account;

  const invalid = [
    [{ ...ALICE, name: ' A ' }, 'Enter your name.'],
    [{ ...ALICE, email: 'alice.example.com' }, 'Enter your email address.'],
    [{ ...ALICE, phone: '123 45 67' }, 'Enter your mobile number.'],
    [{ ...ALICE, password: 'short' }, 'Use at least 8 characters for your password.'],
    [{ ...ALICE, password: 12345678 }, 'Use at least 8 characters for your password.'],
    // Too long is not too short.
    [{ ...ALICE, name: 'A'.repeat(201) }, 'That name is too long: use at most 200 characters.'],
    [{ ...ALICE, email: `${'a'.repeat(250)}@example.com` }, 'That email address is too long: use at most 254 characters.'],
    [{ ...ALICE, phone: '1'.repeat(41) }, 'That mobile number is too long: use at most 40 characters.'],
    [{ ...ALICE, password: 'p'.repeat(2000) }, 'That password is too long: use at most 1024 characters.'],
  ];
  for (const [body, message] of invalid) {
    const r = await api(hub.info, 'signup', body);
    assert.deepEqual([r.status, r.json.message], [400, message], JSON.stringify(body));
  }
  assert.deepEqual(outboxCodes(hub.dataDir), []);

  assert.equal((await api(hub.info, 'signup', ALICE)).status, 200);
  const [mail] = outboxCodes(hub.dataDir);
  assert.equal(mail.to, ALICE.email);
  // The hub's log tells a local user which file holds the code.
  const mailFile = path.join(hub.dataDir, 'outbox', mail.file);
  await until(() => hub.stderr.includes(mailFile), 'the log line naming the mail file');
  assert.equal(fs.statSync(mailFile).mode & 0o077, 0, 'private mail file');
  assert.equal((await api(hub.info, 'login', { email: ALICE.email, password: ALICE.password })).status, 401, 'not before the code');
  const wrong = String((Number(mail.code) + 1) % 1000000).padStart(6, '0');
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: wrong })).status, 400);

  let mark = v.mark();
  assert.equal((await api(hub.info, 'login-verify', { email: ' alice@example.com ', code: mail.code })).status, 200);
  let a = await account(mark);
  assert.equal(a.signedIn, true);
  assert.equal(a.valid, true);
  assert.equal(a.email, ALICE.email);
  assert.equal(a.name, ALICE.name);
  assert.equal(a.canStartMeeting, true);
  assert.equal(a.credits.trialAvailable, true);
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: mail.code })).status, 400, 'a code works once');
  assert.equal((await api(hub.info, 'signup', ALICE)).status, 409);

  const file = path.join(hub.dataDir, 'accounts.json');
  const stored = fs.readFileSync(file, 'utf8');
  assert.ok(!stored.includes(ALICE.password), 'no plain password');
  assert.match(stored, /scrypt\$/);
  assert.equal(fs.statSync(file).mode & 0o077, 0, 'private file');
  for (const f of fs.readdirSync(path.join(hub.dataDir, 'outbox'))) {
    assert.ok(!fs.readFileSync(path.join(hub.dataDir, 'outbox', f), 'utf8').includes(ALICE.password));
  }
  assert.ok(!(hub.stdout + hub.stderr).includes(ALICE.password) && !(hub.stdout + hub.stderr).includes(mail.code));

  mark = v.mark();
  assert.equal((await api(hub.info, 'logout', {})).status, 200);
  assert.equal((await account(mark)).signedIn, false);
  assert.equal((await api(hub.info, 'start-meeting', {})).status, 401);

  const r = await api(hub.info, 'login', { email: ALICE.email, password: 'correct horse 2' });
  assert.deepEqual([r.status, r.json.message], [401, 'Email or password is incorrect.']);
  assert.equal((await api(hub.info, 'login', { email: 'nobody@example.com', password: ALICE.password })).status, 401);
  mark = v.mark();
  assert.equal((await api(hub.info, 'login', { email: ALICE.email, password: ALICE.password })).status, 200);
  assert.equal((await account(mark)).signedIn, true);

  mark = v.mark();
  const before = Date.now();
  assert.equal((await api(hub.info, 'start-meeting', {})).status, 200);
  // No language model here: the meeting's start says so.
  const notice = await v.waitFor((m) => m.type === 'notice', 'notice', mark);
  assert.match(notice.text, /no language model was found/);
  a = await account(mark);
  assert.ok(a.meeting.endsAt > before);
  assert.equal(a.canStartMeeting, false);
  assert.equal((await api(hub.info, 'start-meeting', {})).status, 409);

  // The account survives a restart of the hub.
  await hub.stop();
  const hub2 = await startHub(root, {});
  t.after(() => hub2.stop());
  const h = await new Viewer(hub2.info.localPort).type('history');
  assert.equal(h.account.signedIn, true);
  assert.equal(h.account.email, ALICE.email);
  await hub2.stop();

  // After a reinstall the app leaves a marker: the next start signs out.
  fs.writeFileSync(path.join(hub.dataDir, 'sign-out-pending'), 'reinstalled');
  const hub3 = await startHub(root, {});
  t.after(() => hub3.stop());
  assert.equal((await new Viewer(hub3.info.localPort).type('history')).account.signedIn, false);
  assert.equal(fs.existsSync(path.join(hub.dataDir, 'sign-out-pending')), false);
  assert.equal((await api(hub3.info, 'login', { email: ALICE.email, password: ALICE.password })).status, 200);
});

test('password reset by code, and codes that are guessed', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  assert.equal((await api(hub.info, 'signup', ALICE)).status, 200);
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: outboxCodes(hub.dataDir)[0].code })).status, 200);

  // The same answer for an unknown address, and no mail.
  assert.equal((await api(hub.info, 'reset-start', { email: 'nobody@example.com' })).status, 200);
  assert.equal(outboxCodes(hub.dataDir).length, 1);

  assert.equal((await api(hub.info, 'reset-start', { email: ALICE.email })).status, 200);
  const code = outboxCodes(hub.dataDir)[1].code;
  const short = await api(hub.info, 'login-verify', { email: ALICE.email, code, password: 'seven77' });
  assert.deepEqual([short.status, short.json.message], [400, 'Use at least 8 characters for your new password.']);
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code, password: 'a new password' })).status, 200);
  assert.equal((await api(hub.info, 'login', { email: ALICE.email, password: ALICE.password })).status, 401);
  assert.equal((await api(hub.info, 'login', { email: ALICE.email, password: 'a new password' })).status, 200);

  // Five wrong guesses use up a code.
  assert.equal((await api(hub.info, 'reset-start', { email: ALICE.email })).status, 200);
  const next = outboxCodes(hub.dataDir)[2].code;
  const wrong = String((Number(next) + 1) % 1000000).padStart(6, '0');
  for (let i = 0; i < 5; i++) {
    assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: wrong, password: 'third password' })).status, 400);
  }
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: next, password: 'third password' })).status, 400);
  assert.equal((await api(hub.info, 'login', { email: ALICE.email, password: 'a new password' })).status, 200);
});

test('a local account made on the command line is signed in at the next start', async (t) => {
  const root = tempDir();
  const dataDir = path.join(root, 'data');
  const { spawnSync } = await import('node:child_process');
  const add = (args, password) => spawnSync(process.execPath, [path.join(process.env.HUB_DIR, 'server.js'), '--add-local-account', ...args], {
    input: password + '\n', encoding: 'utf8', env: { ...process.env, TOLVAN_DATA_DIR: dataDir },
  });

  const cases = [
    { args: ['not-an-email'], password: 'long enough 1', status: 1, message: 'Enter your email address.' },
    { args: [ALICE.email], password: 'short', status: 1, message: 'Use at least 8 characters for your password.' },
  ];
  for (const c of cases) {
    const r = add(c.args, c.password);
    assert.equal(r.status, c.status, r.stderr);
    assert.match(r.stderr, new RegExp(c.message.replace('.', '\\.')));
  }
  assert.equal(fs.existsSync(path.join(dataDir, 'accounts.json')), false, 'refused input stores nothing');

  const made = add([ALICE.email, ALICE.name], ALICE.password);
  assert.equal(made.status, 0, made.stderr);
  const stored = fs.readFileSync(path.join(dataDir, 'accounts.json'), 'utf8');
  assert.equal(stored.includes(ALICE.password), false, 'no plain password on disk');
  assert.equal(fs.statSync(path.join(dataDir, 'accounts.json')).mode & 0o777, 0o600);

  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  const account = (await v.type('history')).account;
  assert.equal(account.signedIn, true);
  assert.equal(account.email, ALICE.email);
  assert.equal(account.name, ALICE.name);
  // The password set on the command line signs in through the API too.
  await api(hub.info, 'logout', {});
  const login = await api(hub.info, 'login', { email: ALICE.email, password: ALICE.password });
  assert.equal(login.status, 200, JSON.stringify(login.json));
});

test('an address with control characters is refused; outside text stays on its log line', async (t) => {
  const hub = await startHub(tempDir(), { TOLVAN_QUIET: undefined });
  t.after(() => hub.stop());
  const addresses = [
    'nl@x.y\nBcc: victim@z\nSubject: forged',
    'cr@x.y\rBcc: victim@z',
    'crlf@x.y\r\nBcc: victim@z',
    'tab@x.y\tBcc: victim@z',
    'nul@x.y\u0000',
    'del@x.y\u007f',
    'nel@x.y\u0085Bcc: victim@z',
    'ls@x.y\u2028Bcc: victim@z',
  ];
  for (const email of addresses) {
    for (const [action, body] of [['signup', { ...ALICE, email }], ['reset-start', { email }], ['login', { email, password: ALICE.password }]]) {
      const r = await api(hub.info, action, body);
      assert.deepEqual([r.status, r.json.message], [400, 'Enter your email address.'], `${action} ${JSON.stringify(email)}`);
    }
  }
  assert.deepEqual(outboxCodes(hub.dataDir), []);

  // A line break in a recorder's source name is written escaped.
  const source = 'phone\nforged: a line of its own';
  const ws = new WebSocket(`ws://127.0.0.1:${hub.info.localPort}/?role=recorder&source=${encodeURIComponent(source)}`);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  await until(() => hub.stderr.includes('recorder connected'), 'the recorder in the log');
  ws.close();
  assert.ok(hub.stderr.includes('recorder connected (phone\\nforged: a line of its own)'), hub.stderr);
  assert.ok(!hub.stderr.split('\n').some((l) => /^(forged|Bcc|Subject)/.test(l)), hub.stderr);
});

test('wrong codes count across new codes with a growing lockout; codes sent per address are limited', async (t) => {
  const hub = await startHub(tempDir(), {});
  t.after(() => hub.stop());
  const verify = (code) => api(hub.info, 'login-verify', { email: ALICE.email, code, password: 'a new password' });
  const newCode = async (email = ALICE.email) => {
    assert.equal((await api(hub.info, 'reset-start', { email })).status, 200);
    return outboxCodes(hub.dataDir).at(-1).code;
  };
  const wrongFor = (code) => String((Number(code) + 1) % 1000000).padStart(6, '0');
  const locked = (r, most) => {
    const m = /^Too many tries\. Try again in (\d+) seconds?\.$/.exec(r.json.message);
    assert.ok(r.status === 429 && m, JSON.stringify(r));
    assert.ok(Number(m[1]) <= most, r.json.message);
    return Number(m[1]);
  };

  assert.equal((await api(hub.info, 'signup', ALICE)).status, 200);                      // code 1 of the hour
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: outboxCodes(hub.dataDir)[0].code })).status, 200);

  // Three wrong on one code and two on the next lock the address.
  const a = await newCode();                                                             // 2
  for (let i = 0; i < 3; i++) assert.equal((await verify(wrongFor(a))).status, 400);
  const b = await newCode();                                                             // 3
  assert.equal((await verify(wrongFor(b))).status, 400);
  const first = locked(await verify(wrongFor(b)), 15);
  locked(await verify(b), 15);

  // Once it ends, the next five wrong lock it for longer.
  await new Promise((r) => setTimeout(r, first * 1000 + 500));
  for (let i = 0; i < 3; i++) assert.equal((await verify(wrongFor(b))).status, 400);     // b used up
  const c = await newCode();                                                             // 4
  assert.equal((await verify(wrongFor(c))).status, 400);
  assert.ok(locked(await verify(wrongFor(c)), 30) > 15);
  locked(await verify(c), 30);

  // Five codes an hour per address, whether or not it has an account.
  await newCode();                                                                       // 5
  for (let i = 0; i < 5; i++) assert.equal((await api(hub.info, 'reset-start', { email: 'nobody@example.com' })).status, 200);
  const mails = outboxCodes(hub.dataDir).length;
  for (const email of [ALICE.email, 'nobody@example.com', 'NOBODY@example.com']) {
    const r = await api(hub.info, 'reset-start', { email });
    assert.equal(r.status, 429, email);
    assert.match(r.json.message, /^Too many codes were sent to this address\. Try again in \d+ minutes?\.$/);
  }
  assert.equal(outboxCodes(hub.dataDir).length, mails, 'no mail beyond the limit');
});

test('an account added on the command line while the hub runs is kept and shown', async (t) => {
  const root = tempDir();
  const hub = await startHub(root, {});
  t.after(() => hub.stop());
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  // The hub has the store in memory: a sign-up and its code.
  assert.equal((await api(hub.info, 'signup', ALICE)).status, 200);
  const [mail] = outboxCodes(hub.dataDir);

  const { spawn } = await import('node:child_process');
  const BOB = { email: 'bob@example.com', name: 'Bob', password: 'bobs password 1' };
  const add = spawn(process.execPath, [path.join(process.env.HUB_DIR, 'server.js'), '--add-local-account', BOB.email, BOB.name], {
    env: { ...process.env, TOLVAN_DATA_DIR: hub.dataDir }, stdio: ['pipe', 'ignore', 'pipe'],
  });
  add.stdin.end(BOB.password + '\n');
  assert.equal(await new Promise((resolve) => add.on('exit', resolve)), 0);

  // The running hub reports the new sign-in, and its own next write keeps Bob.
  await v.waitFor((m) => m.type === 'account' && m.account.email === BOB.email, 'Bob signed in');
  assert.equal((await api(hub.info, 'login-verify', { email: ALICE.email, code: mail.code })).status, 200);
  const stored = JSON.parse(fs.readFileSync(path.join(hub.dataDir, 'accounts.json'), 'utf8'));
  assert.deepEqual(Object.keys(stored.users).sort(), [ALICE.email.toLowerCase(), BOB.email]);
  assert.equal(stored.session, ALICE.email.toLowerCase());
  assert.equal(fs.existsSync(path.join(hub.dataDir, 'accounts.json.lock')), false, 'no lock left behind');
  await api(hub.info, 'logout', {});
  assert.equal((await api(hub.info, 'login', { email: BOB.email, password: BOB.password })).status, 200);
});

// "Account…": the app asks for a single-use address of the account page,
// which the browser opens without the token.
test('the account page opens through a single-use address that carries no token', async (t) => {
  const hub = await startHub(tempDir(), {});
  t.after(() => hub.stop());
  const u = new URL(hub.info.accountURL);
  const token = u.hash.slice(3);
  const ask = (headers) => fetch(`http://${u.host}/api/account-link`, { method: 'POST', headers });
  assert.equal((await ask({})).status, 401);
  assert.equal((await ask({ 'X-Parlora-Token': 'x' })).status, 401);
  assert.equal((await fetch(`http://${u.host}/api/account-link`, { headers: { 'X-Parlora-Token': token } })).status, 405);
  const links = [];
  for (let i = 0; i < 2; i++) {
    const r = await ask({ 'X-Parlora-Token': token });
    assert.equal(r.status, 200);
    links.push((await r.json()).url);
  }
  for (const link of links) {
    assert.match(link, new RegExp(`^http://127\\.0\\.0\\.1:${hub.info.localPort}/account/once/[A-Za-z0-9_-]{32}$`));
    assert.ok(!link.includes(token));
  }
  assert.notEqual(links[0], links[1]);
  const first = await fetch(links[0], { redirect: 'manual' });
  assert.equal(first.status, 303);
  assert.equal(first.headers.get('location'), '/account');
  const page = await fetch(links[1]);
  assert.equal(page.status, 200);
  assert.match(await page.text(), /Parlora account/);
  for (const spent of [...links, `http://${u.host}/account/once/made-up`]) {
    const again = await fetch(spent, { redirect: 'manual' });
    assert.equal(again.status, 410, spent);
    assert.match(await again.text(), /used or is too old/);
  }
});
