'use strict';
// The speech engine: which one runs with what, its supervision (restarts
// with growing waits, switches folded into one start), the PCM fed to it and
// its event lines turned into session lines.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFile } = require('node:child_process');
const { log, str, isExecutable, readSupportFile } = require('./settings');
const { whisperModels } = require('./models');

const MAX_ENGINE_BACKLOG = 320000;   // 10 s of PCM waiting for the engine
const KILL_AFTER_MS = 3000;
const RESTART_FIRST_MS = 1000;       // engine restarts wait 1 s, 2 s, 4 s … up to 30 s
const RESTART_MAX_MS = 30000;
const ENGINE_STABLE_MS = 20000;      // an engine up this long since ready counts as working

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try { child.stdin.end(); } catch { /* already closed */ }
  child.kill('SIGTERM');
  const timer = setTimeout(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }, KILL_AFTER_MS);
  timer.unref();
  child.once('exit', () => clearTimeout(timer));
}

function readLines(stream, onLine) {
  let buf = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buf += chunk;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i).replace(/\r$/, '');
      buf = buf.slice(i + 1);
      if (line.trim()) onLine(line);
    }
    if (buf.length > 1 << 20) buf = '';
  });
  stream.on('end', () => { if (buf.trim()) onLine(buf); buf = ''; });
}

// corrections.txt: "heard => meant" per line, matched without regard to case
// on word boundaries; read again whenever the file changes.
function createCorrections(vocabDir) {
  let corrections = { mtime: null, rules: [] };

  function correctionRules() {
    const file = path.join(vocabDir, 'corrections.txt');
    let st;
    try { st = fs.statSync(file); } catch { return []; }
    if (st.mtimeMs === corrections.mtime) return corrections.rules;
    const rules = [];
    let text = '';
    try { text = readSupportFile(file); } catch (err) { log(`corrections.txt is not used: ${err.message}`); }
    for (const raw of text.split(/\r?\n/)) {
      const line = raw.trim();
      const arrow = line.indexOf('=>');
      if (!line || line.startsWith('#') || arrow < 0) continue;
      const heard = line.slice(0, arrow).trim();
      const meant = line.slice(arrow + 2).trim();
      if (!heard) continue;
      const pattern = heard.split(/\s+/).map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\s+');
      rules.push({ re: new RegExp(`(?<![\\p{L}\\p{N}])${pattern}(?![\\p{L}\\p{N}])`, 'giu'), meant });
    }
    corrections = { mtime: st.mtimeMs, rules };
    return rules;
  }

  return (text) => {
    for (const rule of correctionRules()) text = text.replace(rule.re, () => rule.meant);
    return text;
  };
}

// ctx: cfg, env, state, session, children, clients, ai; ctx.shuttingDown.
function createEngines(ctx) {
  const { cfg, state, session, children } = ctx;
  const corrected = createCorrections(cfg.vocabDir);
  const engine = {
    child: null,
    gen: 0,
    ready: false,
    gpu: undefined,
    gpuDevice: null,    // promise of the GPU probe's answer (whisper only)
    hasGPU: undefined,
    model: undefined,
    idBase: 0,
    lastError: '',
    backoff: RESTART_FIRST_MS,
    restartTimer: null,
    stableTimer: null,
    overloaded: false,
    ending: null,       // a stopped engine that has not exited yet
    startWaiting: false,
  };
  const broadcast = (msg) => ctx.clients.broadcast(msg);
  const broadcastStatus = (name, reason) => ctx.clients.broadcastStatus(name, reason);
  const recorderOnline = () => ctx.clients.recorderOnline();

  function available() {
    const list = [];
    if (whisperModels(cfg.modelsDir).main && isExecutable(cfg.whisperBin)) list.push('whisper');
    if (isExecutable(cfg.asrBin)) list.push('apple');
    return list;
  }

  function vocabFile(name) {
    const p = path.join(cfg.vocabDir, name);
    try { return fs.statSync(p).isFile() ? p : null; } catch { return null; }
  }

  function engineCommand(id) {
    if (id === 'whisper') {
      const { main, live, vad } = whisperModels(cfg.modelsDir);
      if (!main) return null;
      // The main model decodes finals; a live one, when present, runs ahead of it.
      const args = ['--model', main];
      if (live) args.push('--live-model', live);
      if (vad) args.push('--vad-model', vad);
      args.push('--mode', state.mode);
      const terms = vocabFile('prompt-terms.txt');
      if (terms) args.push('--prompt-terms', terms);
      const vocab = vocabFile('default.txt');
      if (vocab) args.push('--vocab', vocab);
      return { bin: cfg.whisperBin, args };
    }
    const args = ['--locale', cfg.locale, '--mode', state.mode];
    const vocab = vocabFile('default.txt');
    if (vocab) args.push('--vocab', vocab);
    return { bin: cfg.asrBin, args };
  }

  // Engines get the hub's environment without its secrets.
  function engineEnv() {
    const out = { ...ctx.env };
    for (const name of ctx.ai.secretEnvNames()) delete out[name];
    delete out.PARLORA_VAULT_KEY;
    return out;
  }

  // The whisper engine's ready line says "gpu": false both when the machine has
  // no GPU device and when one was there and failed to start; its --gpu-check
  // probe (status 0: a device, 3: none) tells the two apart. Asked once per
  // program, beside the engine's start; resolves to true, false, or null when
  // the probe gave no answer.
  const gpuProbes = new Map();

  function gpuDevice(bin) {
    if (!gpuProbes.has(bin)) {
      gpuProbes.set(bin, new Promise((resolve) => {
        const child = execFile(bin, ['--gpu-check'], { timeout: 15000, env: engineEnv() }, (err) => {
          children.delete(child);
          const device = !err ? true : err.code === 3 ? false : null;
          log(`GPU device: ${device === null ? 'unknown' : device ? 'yes' : 'none'}`);
          resolve(device);
        });
        children.add(child);
      }));
    }
    return gpuProbes.get(bin);
  }

  function message() {
    const msg = { type: 'engine', engine: state.engine, engines: available() };
    const engineInfo = {};
    // Decoding on the CPU of a machine without a GPU device is no failure:
    // "gpu" is false only when the probe found a device (or could not tell).
    if (engine.gpu === true || (engine.gpu === false && (engine.hasGPU === true || engine.hasGPU === null))) {
      engineInfo.gpu = engine.gpu;
    }
    if (engine.model) engineInfo.model = engine.model;
    if (Object.keys(engineInfo).length) msg.engineInfo = engineInfo;
    return msg;
  }

  // The next engine starts only once the stopped one has exited (stopChild
  // kills it after its grace time): switches quicker than that fold into one
  // start, with the settings of the last one, and engines never pile up.
  function retireEngine() {
    engine.gen++;
    clearTimeout(engine.restartTimer);
    engine.restartTimer = null;
    clearTimeout(engine.stableTimer);
    engine.stableTimer = null;
    const child = engine.child;
    if (child && child.exitCode === null && child.signalCode === null) {
      engine.ending = child;
      const ended = () => {
        if (engine.ending !== child) return;
        engine.ending = null;
        if (engine.startWaiting) {
          engine.startWaiting = false;
          start();
        }
      };
      child.once('exit', ended);
      child.once('error', ended);
      stopChild(child);
    }
    engine.child = null;
    engine.ready = false;
    engine.gpu = undefined;
    engine.hasGPU = undefined;
    engine.model = undefined;
    engine.overloaded = false;
  }

  function start() {
    retireEngine();
    if (ctx.shuttingDown) return;
    if (engine.ending) {
      engine.startWaiting = true;
      return;
    }
    const gen = engine.gen;
    const cmd = engineCommand(state.engine);
    if (!cmd || !isExecutable(cmd.bin)) {
      const reason = cmd ? `engine program not found: ${cmd.bin || '(not set)'}`
        : `no whisper model in ${cfg.modelsDir}`;
      log(`cannot start the ${state.engine} engine: ${reason}`);
      broadcastStatus('error', reason);
      return;
    }
    engine.gpuDevice = state.engine === 'whisper' ? gpuDevice(cmd.bin) : null;
    // Ids of a new engine run continue after every id already handed out.
    engine.idBase = session.maxId;
    engine.lastError = '';
    log(`starting ${state.engine} engine: ${path.basename(cmd.bin)} ${cmd.args.join(' ')}`);
    let child;
    try {
      child = spawn(cmd.bin, cmd.args, { stdio: ['pipe', 'pipe', 'pipe'], env: engineEnv() });
    } catch (err) {
      log(`could not start the engine: ${err.message}`);
      broadcastStatus('error', err.message);
      scheduleRestart(gen);
      return;
    }
    engine.child = child;
    children.add(child);
    child.stdin.on('error', () => { /* the engine went away; its exit is handled below */ });
    child.stdin.on('drain', () => {
      if (gen === engine.gen && engine.overloaded) {
        engine.overloaded = false;
        if (recorderOnline()) broadcastStatus('listening');
      }
    });
    readLines(child.stdout, (line) => { if (gen === engine.gen) onEngineLine(line); });
    readLines(child.stderr, (line) => { if (!cfg.quiet) log(line); });
    let ended = false;
    const onEnd = (what) => {
      if (ended) return;
      ended = true;
      children.delete(child);
      if (ctx.shuttingDown || gen !== engine.gen) return;
      engine.child = null;
      engine.ready = false;
      clearTimeout(engine.stableTimer);
      engine.stableTimer = null;
      const delay = scheduleRestart(gen);
      const retry = `starting it again in ${Math.round(delay / 1000)} s`;
      log(`${state.engine} engine ${what}${engine.lastError ? `: ${engine.lastError}` : ''}; ${retry}`);
      broadcastStatus('error', `${engine.lastError || `engine ${what}`}; ${retry}`);
    };
    child.on('error', (err) => onEnd(`failed: ${err.message}`));
    child.on('exit', (code, signal) => onEnd(signal ? `ended by ${signal}` : `exited with status ${code}`));
  }

  // Each failure in a row doubles the wait before the next start; the wait
  // goes back to the first step only once an engine has stayed up for a while.
  function scheduleRestart(gen) {
    if (ctx.shuttingDown || gen !== engine.gen) return 0;
    const delay = engine.backoff;
    engine.backoff = Math.min(engine.backoff * 2, RESTART_MAX_MS);
    engine.restartTimer = setTimeout(() => { if (gen === engine.gen) start(); }, delay);
    return delay;
  }

  function restart() {
    broadcastStatus('switching');
    if (session.partial) {
      session.partial = '';
      broadcast({ type: 'partial', text: '' });
    }
    engine.backoff = RESTART_FIRST_MS;
    start();
  }

  function feed(buf) {
    const child = engine.child;
    if (!child || !child.stdin.writable) return;
    if (child.stdin.writableLength > MAX_ENGINE_BACKLOG) {
      if (!engine.overloaded) {
        engine.overloaded = true;
        broadcastStatus('overloaded');
      }
      return;
    }
    child.stdin.write(buf);
  }

  // No restart after this: the hub is ending.
  function halt() { clearTimeout(engine.restartTimer); }

  // An engine's utterance id as a session id; null unless it is a positive
  // integer that stays exact after the run's offset is added.
  function sessionId(v) {
    if (!Number.isSafeInteger(v) || v < 1) return null;
    const id = engine.idBase + v;
    return Number.isSafeInteger(id) ? id : null;
  }

  function onEngineLine(line) {
    let ev;
    try { ev = JSON.parse(line); } catch { return; }
    if (!ev || typeof ev !== 'object' || Array.isArray(ev) || typeof ev.type !== 'string') return;
    switch (ev.type) {
      case 'ready': {
        engine.ready = true;
        const gen = engine.gen;
        clearTimeout(engine.stableTimer);
        engine.stableTimer = setTimeout(() => { if (gen === engine.gen) engine.backoff = RESTART_FIRST_MS; }, ENGINE_STABLE_MS);
        engine.stableTimer.unref();
        if (typeof ev.gpu === 'boolean' && state.engine === 'whisper') engine.gpu = ev.gpu;
        if (typeof ev.model === 'string') engine.model = ev.model;
        broadcast(ev);
        Promise.resolve(engine.gpuDevice).then((device) => {
          if (gen !== engine.gen) return;
          engine.hasGPU = device;
          broadcast(message());
          if (recorderOnline()) broadcastStatus('listening');
        });
        break;
      }
      case 'installing':
        broadcastStatus('installing');
        break;
      case 'partial':
        session.partial = str(ev.text);
        broadcast({ ...ev, text: session.partial });
        break;
      case 'final': {
        const id = sessionId(ev.id) ?? session.maxId + 1;
        session.maxId = Math.max(session.maxId, id);
        const entry = { id, kind: 'final', text: corrected(str(ev.text)) };
        if (typeof ev.start === 'number') entry.start = ev.start;
        if (typeof ev.end === 'number') entry.end = ev.end;
        session.add(entry);
        session.partial = '';
        session.saveFinal(id, entry.text);
        broadcast({ ...ev, id, text: entry.text });
        ctx.ai.onFinal(entry.text);
        break;
      }
      case 'revise': {
        const id = sessionId(ev.id);
        if (id === null) return;
        const text = corrected(str(ev.text));
        const entry = session.entries.findLast((e) => e.kind === 'final' && e.id === id);
        if (entry) entry.text = text;
        session.saveRevise(id, text);
        broadcast({ ...ev, id, text });
        break;
      }
      case 'error':
        engine.lastError = str(ev.message);
        broadcast({ type: 'error', message: engine.lastError });
        break;
      default:
        break;
    }
  }

  return { available, message, start, restart, feed, halt };
}

module.exports = { createEngines, stopChild, KILL_AFTER_MS };
