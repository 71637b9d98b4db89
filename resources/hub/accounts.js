'use strict';
// The local account store (accounts.json) and its lock, passwords, one-time
// codes (written to the outbox folder: there is no mail service) and their
// guards, and the account actions of the app's account API.

const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { log, str, digest, privateDir, dataFolder, readSupportFile } = require('./settings');
const { Refusal } = require('./http');

const CODE_TTL_MS = 10 * 60 * 1000;
const CODE_ATTEMPTS = 5;
const TRIAL_MS = 10 * 60 * 1000;
const SCRYPT = { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };
const MAX_ACCOUNTS_FILE = 16 << 20;
const STORE_LOCK_STALE_MS = 30000;
// Per address, across new codes: how many codes were sent in the window,
// and the wrong codes in a row. Every CODE_ATTEMPTS wrong ones lock the
// address for longer: 15 s, 30 s, 1 min, … up to a day.
const CODES_PER_WINDOW = 5;
const CODE_WINDOW_MS = 60 * 60 * 1000;
const LOCK_FIRST_MS = 15 * 1000;
const LOCK_MAX_MS = 24 * 60 * 60 * 1000;
const MAX_GUARDS = 10000;

function scryptAsync(password, salt, params) {
  return new Promise((resolve, reject) => {
    crypto.scrypt(password, salt, 32, params, (err, key) => (err ? reject(err) : resolve(key)));
  });
}

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scryptAsync(password, salt, SCRYPT);
  return `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${salt.toString('base64')}$${key.toString('base64')}`;
}

const DUMMY_HASH = `scrypt$${SCRYPT.N}$${SCRYPT.r}$${SCRYPT.p}$${Buffer.alloc(16).toString('base64')}$${Buffer.alloc(32).toString('base64')}`;

async function verifyPassword(password, stored) {
  const parts = typeof stored === 'string' ? stored.split('$') : [];
  if (parts.length !== 6 || parts[0] !== 'scrypt') return false;
  const [N, r, p] = parts.slice(1, 4).map(Number);
  const salt = Buffer.from(parts[4], 'base64');
  const want = Buffer.from(parts[5], 'base64');
  const got = await scryptAsync(password, salt, { N, r, p, maxmem: SCRYPT.maxmem });
  return got.length === want.length && crypto.timingSafeEqual(got, want);
}

// Something before the last "@", and after it a domain of labels without
// spaces: refuses only what can be no address at all.
function plausibleEmail(email) {
  const at = email.lastIndexOf('@');
  if (at < 1) return false;
  const domain = email.slice(at + 1);
  return domain.length > 0 && !/\s/.test(domain) && domain.split('.').every((label) => label.length > 0);
}

function emailOf(body) {
  const email = str(body.email).trim();
  if (email.length > 254) throw new Refusal(400, 'That email address is too long: use at most 254 characters.');
  // control characters would make header lines of their own in the mail file
  if (!plausibleEmail(email) || /[\p{Cc}\u2028\u2029]/u.test(email)) {
    throw new Refusal(400, 'Enter your email address.');
  }
  return { email, key: email.toLowerCase() };
}

function passwordOf(body, field, message) {
  const pw = str(body[field]);
  if (pw.length > 1024) throw new Refusal(400, 'That password is too long: use at most 1024 characters.');
  if ([...pw].length < 8) throw new Refusal(400, message);
  return pw;
}

function waitText(ms) {
  const plural = (n, unit) => `${n} ${unit}${n === 1 ? '' : 's'}`;
  const s = Math.max(1, Math.ceil(ms / 1000));
  if (s < 60) return plural(s, 'second');
  const m = Math.ceil(s / 60);
  return m <= 60 ? plural(m, 'minute') : plural(Math.ceil(m / 60), 'hour');
}

function lockedText(g, now) {
  return `Too many tries. Try again in ${waitText(g.lockedUntil - now)}.`;
}

// The store file of a data folder. A store that cannot be read as a file (not
// a regular one, too large, no access) is left as it is: the hub runs signed
// out and refuses to save over it. One that reads but does not parse is kept
// aside and a new one started.
function createStore(dataDir) {
  const file = path.join(dataDir, 'accounts.json');
  const lockFile = `${file}.lock`;
  const store = { file, users: {}, session: null, refused: undefined, locked: false };

  function load() {
    let text;
    try {
      text = readSupportFile(file, MAX_ACCOUNTS_FILE);
    } catch (err) {
      if (err.code === 'ENOENT') return { users: {}, session: null };
      const refused = `the account store ${file} cannot be used: ${err.message}`;
      log(refused);
      return { users: {}, session: null, refused };
    }
    try {
      const j = JSON.parse(text);
      if (j && typeof j.users === 'object' && j.users && !Array.isArray(j.users)) {
        return { users: j.users, session: typeof j.session === 'string' ? j.session : null };
      }
    } catch { /* fall through */ }
    const aside = `${file}.unreadable-${Date.now()}`;
    try { fs.renameSync(file, aside); } catch { /* keep going */ }
    log(`account store was unreadable; kept it as ${path.basename(aside)} and started a new one`);
    return { users: {}, session: null };
  }

  // Takes the file's users and signed-in account. A file that cannot be
  // read now leaves the store as it was and throws: nothing is saved from a
  // store that was not read whole (the first refusal stays for the run).
  store.reload = () => {
    const fresh = load();
    if (fresh.refused) throw new Error(fresh.refused);
    store.users = fresh.users;
    store.session = fresh.session;
  };

  store.save = () => {
    if (store.refused) throw new Error(store.refused);
    privateDir(dataDir);
    const tmp = `${file}.${process.pid}.tmp`;
    try {
      fs.writeFileSync(tmp, JSON.stringify({ version: 1, users: store.users, session: store.session }, null, 1), { mode: 0o600 });
      fs.renameSync(tmp, file);
    } catch (err) {
      // a full disk: the store stays as it was, without a partial copy beside it
      try { fs.rmSync(tmp, { force: true }); } catch { /* nothing more to do */ }
      throw err;
    }
  };

  // Every writer of the store (this hub, `--add-local-account` in another
  // process) takes the lock, reads the file again, changes it and writes it:
  // no writer saves an old copy over another's change. The lock file holds
  // its writer's token. A lock older than STORE_LOCK_STALE_MS was left by a
  // writer that died: it is moved away under a name of its own, so that of
  // two writers that both find it stale only one takes it, and a fresh lock
  // moved away by mistake is put back.
  let token = null;
  const unique = (what) => `${lockFile}.${what}-${process.pid}-${crypto.randomBytes(6).toString('hex')}`;
  const readToken = (f) => { try { return readSupportFile(f, 256); } catch { return null; } };

  // Moves the lock away when `take(token, mtimeMs)` holds for what was moved;
  // otherwise puts it back (unless a new lock took its place meanwhile).
  function moveLockAway(what, take) {
    const aside = unique(what);
    try { fs.renameSync(lockFile, aside); } catch { return false; }
    let st = null;
    try { st = fs.lstatSync(aside); } catch { /* gone */ }
    if (st && take(readToken(aside), st.mtimeMs)) {
      fs.rmSync(aside, { force: true });
      return true;
    }
    try { fs.linkSync(aside, lockFile); } catch { /* a newer lock stands */ }
    fs.rmSync(aside, { force: true });
    return false;
  }

  store.lock = async () => {
    privateDir(dataDir);
    const mine = crypto.randomBytes(16).toString('hex');
    const deadline = Date.now() + 2 * STORE_LOCK_STALE_MS;
    for (;;) {
      // the token is in the file before the file has its name
      const made = unique('new');
      fs.writeFileSync(made, mine, { mode: 0o600, flag: 'wx' });
      try {
        fs.linkSync(made, lockFile);
        token = mine;
        store.locked = true;
        return;
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
      } finally {
        fs.rmSync(made, { force: true });
      }
      let st = null;
      try { st = fs.lstatSync(lockFile); } catch { /* gone meanwhile */ }
      if (st && Date.now() - st.mtimeMs > STORE_LOCK_STALE_MS) {
        moveLockAway('stale', (_, mtimeMs) => Date.now() - mtimeMs > STORE_LOCK_STALE_MS);
      }
      if (Date.now() > deadline) throw new Error('the account store stays locked');
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  };

  // Removes the lock only when it is this writer's.
  store.unlock = () => {
    store.locked = false;
    const mine = token;
    token = null;
    if (mine) moveLockAway('done', (held) => held === mine);
  };

  const first = load();
  store.users = first.users;
  store.session = first.session;
  store.refused = first.refused;
  return store;
}

// ctx: cfg, clients, ai. `now` gives the time in ms.
function createAccounts(ctx, now = Date.now) {
  const { cfg } = ctx;
  const token = crypto.randomBytes(32).toString('hex');
  const tokenDigest = digest(token);
  const store = createStore(cfg.dataDir);
  const pending = new Map();  // email -> one-time code waiting for login-verify
  const guards = new Map();
  let meetingTimer = null;

  function tokenMatches(given) {
    if (typeof given !== 'string') return false;
    return crypto.timingSafeEqual(digest(given), tokenDigest);
  }

  // Takes the file's content into the store; reports a change of the
  // signed-in account to the viewers.
  function refresh() {
    const before = JSON.stringify(accountJSON());
    store.reload();
    if (JSON.stringify(accountJSON()) !== before) accountChanged();
  }

  async function withStore(change) {
    await store.lock();
    try {
      refresh();
      return await change();
    } finally {
      store.unlock();
    }
  }

  function currentUser() {
    return store.session ? store.users[store.session] || null : null;
  }

  function accountJSON() {
    const u = currentUser();
    if (!u) return { signedIn: false, valid: false, offline: false };
    const running = typeof u.meetingEndsAt === 'number' && u.meetingEndsAt > now();
    const account = {
      signedIn: true,
      valid: true,
      offline: false,
      planName: 'Local',
      email: u.email,
      name: u.name,
      transcribe: { mode: 'unlimited' },
      credits: { meetingsLeft: 0, passes: 0, trialAvailable: u.trialAvailable === true },
      canStartMeeting: !running && u.trialAvailable === true,
    };
    if (running) account.meeting = { endsAt: u.meetingEndsAt };
    return account;
  }

  function accountChanged() {
    clearTimeout(meetingTimer);
    const u = currentUser();
    if (u && typeof u.meetingEndsAt === 'number' && u.meetingEndsAt > now()) {
      meetingTimer = setTimeout(accountChanged, Math.min(u.meetingEndsAt - now() + 50, 2 ** 31 - 1));
      meetingTimer.unref();
    }
    ctx.clients.broadcast({ type: 'account', account: accountJSON() });
  }

  function guardOf(key) {
    const t = now();
    let g = guards.get(key);
    if (!g) {
      if (guards.size >= MAX_GUARDS) {
        for (const [k, old] of guards) {
          if (old.lockedUntil < t && t - old.seen > LOCK_MAX_MS) guards.delete(k);
        }
      }
      g = { sent: [], wrong: 0, locks: 0, lockedUntil: 0, seen: t };
      guards.set(key, g);
    }
    g.seen = t;
    return g;
  }

  // Counts a code asked for; refuses once the address has had its share.
  function allowCode(key) {
    const g = guardOf(key);
    const t = now();
    g.sent = g.sent.filter((at) => t - at < CODE_WINDOW_MS);
    if (g.sent.length >= CODES_PER_WINDOW) {
      throw new Refusal(429, `Too many codes were sent to this address. Try again in ${waitText(g.sent[0] + CODE_WINDOW_MS - t)}.`);
    }
    g.sent.push(t);
  }

  // No mail service here: codes are delivered to the local outbox folder.
  function sendCode(email, purpose) {
    const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
    const dir = dataFolder(cfg.dataDir, 'outbox');
    const file = path.join(dir, `${Date.now()}-${purpose}-${crypto.randomBytes(4).toString('hex')}.txt`);
    fs.writeFileSync(file, `To: ${email}\nSubject: Your Parlora code\n\n` +
      `Your Parlora code is ${code}. It works for 10 minutes.\n`, { mode: 0o600 });
    log(`a ${purpose} code for ${email} was written to ${file}`);
    return digest(code);
  }

  const ACTIONS = {
    async login(body) {
      const { key } = emailOf(body);
      const password = str(body.password);
      if (!password) throw new Refusal(400, 'Enter your password.');
      const user = store.users[key];
      const ok = await verifyPassword(password.slice(0, 1024), user ? user.password : DUMMY_HASH);
      if (!user || !ok) throw new Refusal(401, 'Email or password is incorrect.');
      store.session = key;
      store.save();
      accountChanged();
    },

    async signup(body) {
      const name = str(body.name).trim();
      if (name.length > 200) throw new Refusal(400, 'That name is too long: use at most 200 characters.');
      if ([...name].length < 2) throw new Refusal(400, 'Enter your name.');
      const { email, key } = emailOf(body);
      const phone = str(body.phone).trim();
      if (phone.length > 40) throw new Refusal(400, 'That mobile number is too long: use at most 40 characters.');
      if ((phone.match(/\p{Nd}/gu) || []).length < 8) throw new Refusal(400, 'Enter your mobile number.');
      const password = passwordOf(body, 'password', 'Use at least 8 characters for your password.');
      if (store.users[key]) throw new Refusal(409, 'An account with this email already exists. Sign in instead.');
      allowCode(key);
      const hash = await hashPassword(password);
      pending.set(key, { purpose: 'signup', code: sendCode(email, 'signup'), expires: now() + CODE_TTL_MS, attempts: 0,
        user: { email, name, phone, password: hash } });
    },

    async 'reset-start'(body) {
      const { email, key } = emailOf(body);
      // The answer is the same whether or not the account exists.
      allowCode(key);
      if (store.users[key]) {
        pending.set(key, { purpose: 'reset', code: sendCode(email, 'reset'), expires: now() + CODE_TTL_MS, attempts: 0 });
      }
    },

    async 'login-verify'(body) {
      const { key } = emailOf(body);
      const code = str(body.code);
      const p = pending.get(key);
      if (!p || p.expires < now()) {
        pending.delete(key);
        throw new Refusal(400, 'This code has expired. Ask for a new one.');
      }
      const g = guardOf(key);
      if (g.lockedUntil > now()) throw new Refusal(429, lockedText(g, now()));
      if (!/^\d{6}$/.test(code) || !crypto.timingSafeEqual(digest(code), p.code)) {
        p.attempts++;
        g.wrong++;
        if (g.wrong % CODE_ATTEMPTS === 0) {
          g.lockedUntil = now() + Math.min(LOCK_FIRST_MS * 2 ** g.locks, LOCK_MAX_MS);
          g.locks++;
        }
        if (p.attempts >= CODE_ATTEMPTS) {
          pending.delete(key);
          throw new Refusal(400, 'Too many tries. Ask for a new code.');
        }
        if (g.lockedUntil > now()) throw new Refusal(429, lockedText(g, now()));
        throw new Refusal(400, 'That code is not right. Check the email and try again.');
      }
      g.wrong = 0;
      g.locks = 0;
      g.lockedUntil = 0;
      if (p.purpose === 'reset') {
        const password = passwordOf(body, 'password', 'Use at least 8 characters for your new password.');
        if (!store.users[key]) throw new Refusal(400, 'This code has expired. Ask for a new one.');
        store.users[key].password = await hashPassword(password);
      } else {
        if (store.users[key]) throw new Refusal(409, 'An account with this email already exists. Sign in instead.');
        store.users[key] = { ...p.user, created: now(), trialAvailable: true };
      }
      pending.delete(key);
      store.session = key;
      store.save();
      accountChanged();
    },

    async logout() {
      store.session = null;
      store.save();
      accountChanged();
    },

    async 'start-meeting'() {
      const user = currentUser();
      if (!user) throw new Refusal(401, 'Sign in first.');
      if (typeof user.meetingEndsAt === 'number' && user.meetingEndsAt > now()) {
        throw new Refusal(409, 'An AI meeting is already running.');
      }
      if (user.trialAvailable !== true) throw new Refusal(403, 'No AI meetings left. Buy an AI Meeting Pass for your next one.');
      user.trialAvailable = false;
      user.meetingEndsAt = now() + TRIAL_MS;
      store.save();
      accountChanged();
      ctx.ai.tellIfNoAnswers();
    },
  };

  function hasAction(name) { return Object.prototype.hasOwnProperty.call(ACTIONS, name); }

  // Runs an account action under the store's lock; throws a Refusal with
  // what to answer, or another error when the store failed.
  function perform(name, body) {
    return withStore(() => ACTIONS[name](body));
  }

  // A marker left by the app after a reinstall asks for a sign-out.
  async function applySignOutMarker() {
    const marker = path.join(cfg.dataDir, 'sign-out-pending');
    if (!fs.existsSync(marker)) return;
    try {
      await withStore(() => {
        if (!store.session) return;
        store.session = null;
        store.save();
      });
    } catch (err) {
      log(`could not save the account store: ${err.message}`);
      return;
    }
    try { fs.unlinkSync(marker); } catch { /* leave it */ }
    log('signed out after a reinstall');
  }

  // An account added from the command line while the hub runs shows at once.
  function watchStore() {
    fs.watchFile(store.file, { interval: 500 }, () => {
      if (store.locked) return;
      try { refresh(); } catch (err) { log(`could not read the account store: ${err.message}`); }
    }).unref();
  }

  // Creates the account (or sets a new password) and signs it in; gives its
  // address and whether it was there before.
  async function addLocal(emailText, nameText, password) {
    const { email, key } = emailOf({ email: emailText });
    const name = str(nameText).trim() || email.split('@')[0];
    const hash = await hashPassword(passwordOf({ password }, 'password', 'Use at least 8 characters for your password.'));
    return withStore(() => {
      const old = store.users[key];
      if (old) old.password = hash;
      else store.users[key] = { email, name, phone: '', password: hash, created: Date.now(), trialAvailable: true };
      store.session = key;
      store.save();
      return { email, existed: Boolean(old) };
    });
  }

  return {
    token, tokenMatches, accountJSON, hasAction, perform, applySignOutMarker, watchStore, addLocal,
    refused: () => store.refused,
    stop: () => clearTimeout(meetingTimer),
  };
}

module.exports = { createAccounts, createStore };
