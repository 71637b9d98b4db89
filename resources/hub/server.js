'use strict';
// Local hub: runs the speech engine, relays its events to viewers, takes PCM
// from recorders, and keeps a local account store. Serves the app on
// 127.0.0.1 and phones on the local network over HTTPS, behind the pairing code.
//
// This file wires the hub's parts; each takes the shared context `ctx` and
// reaches the others through it:
//   settings.js  settings, log, file rules     models.js   the models folder
//   engines.js   the speech engine             session.js  lines, transcript, session.json
//   clients.js   viewers and recorders         ai.js       Auto AI
//   accounts.js  the local account store       http.js     routes, uploads
//   network.js   both sides, pairing           updates.js  the update feed
//   life.js      signals, the end

const { HOST, loadSettings, log } = require('./settings');
const { whisperModels } = require('./models');
const { createEngines } = require('./engines');
const { createSession } = require('./session');
const { createClients } = require('./clients');
const { createAI } = require('./ai');
const { createAccounts } = require('./accounts');
const { createHttp, Refusal } = require('./http');
const { createNetwork } = require('./network');
const { createUpdates } = require('./updates');
const { createLife } = require('./life');

function hubContext() {
  let cfg;
  try {
    cfg = loadSettings(process.env, __dirname);
  } catch (err) {
    console.error(err.message);
    process.exit(1);
  }
  const ctx = {
    cfg,
    env: process.env,
    state: { mode: cfg.mode, appMode: 'transcribe', engine: 'whisper' },
    children: new Set(),  // processes to wait for at the end
    shuttingDown: false,
  };
  ctx.session = createSession(ctx);
  ctx.clients = createClients(ctx);
  ctx.ai = createAI(ctx);
  ctx.engines = createEngines(ctx);
  ctx.accounts = createAccounts(ctx);
  ctx.updates = createUpdates(ctx);
  ctx.http = createHttp(ctx);
  ctx.network = createNetwork(ctx);
  ctx.life = createLife(ctx);
  return ctx;
}

// `server.js --add-local-account EMAIL [NAME]`, password on stdin: creates
// the account in the local store (or sets a new password) and signs it in,
// so a later start of the hub reports it signed in.
async function addLocalAccount(ctx, args) {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const password = Buffer.concat(chunks).toString('utf8').replace(/\r?\n$/, '');
  try {
    const { email, existed } = await ctx.accounts.addLocal(args[0], args[1], password);
    log(`${existed ? 'updated' : 'created'} the local account ${email} and signed it in`);
    process.exit(0);
  } catch (err) {
    log(err instanceof Refusal ? err.message : `could not save the account store: ${err.message}`);
    process.exit(1);
  }
}

// The ready line: what the app shows and connects to. Written again with
// the new code when the pairing code changes.
function announce(ctx, port) {
  const { state } = ctx;
  const { lanIP: lan, code } = ctx.network.pairing;
  const info = {
    pairCode: code,
    lanIP: lan || HOST,
    recorderURL: lan ? `https://${lan}:${port}/r?code=${code}` : `http://${HOST}:${port}/r?code=${code}`,
    viewerURL: lan ? `wss://${lan}:${port}/?role=viewer&code=${code}` : `ws://${HOST}:${port}/?role=viewer`,
    localPort: port,
    mode: state.mode,
    engine: state.engine,
    appMode: state.appMode,
    accountURL: `http://${HOST}:${port}/account#t=${ctx.accounts.token}`,
  };
  process.stdout.write(`TOLVAN_READY ${JSON.stringify(info)}\n`);
}

async function main() {
  const ctx = hubContext();
  const { cfg, state } = ctx;
  const cli = process.argv.indexOf('--add-local-account');
  if (cli !== -1) return void addLocalAccount(ctx, process.argv.slice(cli + 1));
  await ctx.accounts.applySignOutMarker();
  ctx.session.takeUp();
  ctx.accounts.watchStore();
  const available = ctx.engines.available();
  state.engine = available.includes('whisper') ? 'whisper'
    : available.includes('apple') ? 'apple'
      : whisperModels(cfg.modelsDir).main ? 'whisper' : 'apple';
  ctx.life.watch();

  let port = null;
  ctx.announce = () => { if (port !== null) announce(ctx, port); };
  ctx.network.open().then((bound) => {
    port = bound;
    const lan = ctx.network.pairing.lanIP;
    log(`serving on ${HOST}:${port}${lan ? ` and https://${lan}:${port}` : ' (no local network found)'}, ` +
      `${state.engine} engine, mode ${state.mode}`);
    announce(ctx, port);
    ctx.engines.start();
    ctx.ai.start();
  }, (err) => {
    log(`cannot serve on ${err.address || HOST}:${err.port ?? cfg.port}: ${err.message}`);
    process.exit(1);
  });
}

main();
