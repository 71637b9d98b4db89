// The whole chain without a display: the built app folder's hub with the
// engine it chooses, fed speech made with espeak-ng over the recorder socket
// (3200-byte binary PCM frames at the pace of real time), printing the
// transcript lines as a viewer receives them; then the whisper engine's own
// event lines on the same speech.
// Usage: node scripts/headless-demo.mjs [BUILD_DIR]
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const build = path.resolve(process.argv[2] || 'build');
const res = path.join(build, 'Parlora.app', 'Contents', 'Resources');
const hubScript = path.join(res, 'hub', 'server.js');
if (!fs.existsSync(hubScript)) {
  console.error(`No built app folder at ${path.join(build, 'Parlora.app')}: build first (./scripts/build.sh).`);
  process.exit(1);
}
const WebSocket = createRequire(hubScript)('ws');
const SENTENCES = [
  'Good morning everyone.',
  'Let us look at the quarterly numbers before the break.',
];
const GUARD_MS = 180000;   // the longest the demo waits for anything

const T = fs.mkdtempSync(path.join(os.tmpdir(), 'parlora-demo-'));
let hub = null;
function cleanUp() {
  if (hub && hub.exitCode === null && hub.signalCode === null) hub.kill('SIGTERM');
  fs.rmSync(T, { recursive: true, force: true });
}
process.on('exit', cleanUp);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(130));

function fail(text, logFile) {
  console.error(`headless demo: ${text}`);
  if (logFile && fs.existsSync(logFile)) {
    console.error(`--- last lines of ${path.basename(logFile)}:`);
    console.error(fs.readFileSync(logFile, 'utf8').split('\n').slice(-20).join('\n'));
  }
  process.exit(1);
}

// The sentences as 16 kHz mono s16le, a second of quiet between and after.
function speech() {
  const parts = SENTENCES.map((text, i) => {
    const wav = path.join(T, `s${i}.wav`);
    const raw = path.join(T, `s${i}.raw`);
    execFileSync('espeak-ng', ['-v', 'en-us', '-s', '150', '-w', wav, text]);
    execFileSync('sox', ['-q', wav, '-r', '16000', '-c', '1', '-b', '16', '-e', 'signed-integer', '-L', '-t', 'raw', raw,
      'pad', '0.5', '1.0']);
    return fs.readFileSync(raw);
  });
  return Buffer.concat([...parts, Buffer.alloc(32000)]);
}

function startHub() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(PARLORA_|TOLVAN_|NODE_|DYLD_|ELECTRON_)/.test(k) && !/_API_KEY$/.test(k)) env[k] = v;
  }
  const data = path.join(T, 'data');
  fs.mkdirSync(data, { mode: 0o700 });
  Object.assign(env, {
    TOLVAN_WEB_DIR: path.join(res, 'web'),
    TOLVAN_CERT_DIR: path.join(data, 'certs'),
    TOLVAN_VOCAB_DIR: path.join(res, 'vocabulary'),
    TOLVAN_DATA_DIR: data,
    TOLVAN_ASR_BIN: path.join(res, 'tolvan-asr'),
    TOLVAN_WHISPER_BIN: path.join(res, 'tolvan-whisper'),
    TOLVAN_MODELS_DIR: path.join(res, 'models'),
    TOLVAN_MODE: 'fast',
    TOLVAN_LOCALE: 'en_US',
    TOLVAN_QUIET: '1',
    TOLVAN_PARENT_WATCH: '1',
    TOLVAN_HUB_PORT: '0',   // a free port: an app that runs already keeps 8424
  });
  const logFile = path.join(T, 'hub.log');
  const logFd = fs.openSync(logFile, 'w');
  hub = spawn(process.execPath, [hubScript], { cwd: path.dirname(hubScript), env, stdio: ['pipe', 'pipe', logFd] });
  return new Promise((resolve) => {
    let out = '';
    hub.stdout.setEncoding('utf8');
    hub.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n').find((l) => l.startsWith('TOLVAN_READY '));
      if (line && out.includes('\n', out.indexOf(line))) resolve({ info: JSON.parse(line.slice(13)), logFile });
    });
    hub.on('exit', (code) => fail(`the hub ended (status ${code}) before it served`, logFile));
  });
}

function open(url) {
  const ws = new WebSocket(url);
  return new Promise((resolve, reject) => { ws.on('open', () => resolve(ws)); ws.on('error', reject); });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function transcribe(pcm) {
  const { info, logFile } = await startHub();
  const engineName = info.engine === 'whisper'
    ? `the whisper engine (tolvan-whisper, models in ${path.join(res, 'models')})`
    : 'the system speech engine (tolvan-asr, PocketSphinx, US English)';
  console.log(`The local hub runs headless on 127.0.0.1:${info.localPort} with ${engineName}.`);
  console.log(`A recorder streams ${(pcm.length / 32000).toFixed(1)} s of speech made with espeak-ng:`);
  for (const s of SENTENCES) console.log(`  "${s}"`);
  console.log('Transcript lines, as a viewer receives them:');

  const viewer = await open(`ws://127.0.0.1:${info.localPort}/?role=viewer&client=headless-demo`);
  let lines = 0;
  let lastLineAt = 0;
  let ready = false;
  let engineError = '';
  viewer.on('message', (data, isBinary) => {
    if (isBinary) return;
    let m;
    try { m = JSON.parse(data.toString('utf8')); } catch { return; }
    if (m.type === 'ready') ready = true;
    if (m.type === 'status' && m.state === 'error') engineError = m.reason || 'engine error';
    if (m.type === 'final' && typeof m.text === 'string' && m.text.trim()) {
      lines++;
      lastLineAt = Date.now();
      console.log(`  [${m.id}] ${m.text.trim()}`);
    }
    if (m.type === 'revise' && typeof m.text === 'string') console.log(`  [${m.id}] revised: ${m.text.trim()}`);
  });

  // The engine's ready line may have gone out before this viewer came; the
  // hub holds up to 10 s of audio for an engine that is still starting.
  const started = Date.now();
  while (!ready && Date.now() - started < 5000) {
    if (engineError) fail(`the engine failed: ${engineError}`, logFile);
    await sleep(50);
  }
  const rec = await open(`ws://127.0.0.1:${info.localPort}/?role=recorder&source=system&client=headless-demo`);
  const t0 = Date.now();
  for (let i = 0, n = 0; i < pcm.length; i += 3200, n++) {
    const wait = t0 + n * 100 - Date.now();
    if (wait > 0) await sleep(wait);
    rec.send(pcm.subarray(i, i + 3200), { binary: true });
  }
  // Lines may still come from the last audio: wait until they stop.
  const sentAt = Date.now();
  while (Date.now() - Math.max(sentAt, lastLineAt) < 4000 || (lines === 0 && Date.now() - sentAt < GUARD_MS)) {
    if (engineError && lines === 0) fail(`the engine failed: ${engineError}`, logFile);
    await sleep(100);
  }
  rec.close();
  viewer.close();
  hub.removeAllListeners('exit');
  hub.kill('SIGTERM');
  await new Promise((r) => (hub.exitCode === null ? hub.once('exit', r) : r()));
  if (!lines) fail('no transcript line came back', logFile);
  return info.engine;
}

function whisperEvents(pcm) {
  const bin = path.join(res, 'tolvan-whisper');
  const model = path.join(build, 'models', 'ggml-test-small.bin');
  const vad = path.join(build, 'models', 'ggml-silero-vad.bin');
  if (!fs.existsSync(bin) || !fs.existsSync(model)) return;
  console.log('');
  console.log('The whisper engine on the same speech, its event lines as the hub reads them.');
  console.log('Its model here is the build\'s test model with random weights, so its words are random;');
  console.log(`put a real ggml whisper model (for example ggml-base.en.bin) into ${path.join(res, 'models')}`);
  console.log('and the hub uses it for real transcripts.');
  const args = ['--model', model];
  if (fs.existsSync(vad)) args.push('--vad-model', vad);
  const errFile = path.join(T, 'whisper.log');
  try {
    const out = execFileSync(bin, args, { input: pcm, stdio: ['pipe', 'pipe', fs.openSync(errFile, 'w')], timeout: GUARD_MS });
    process.stdout.write(out.toString('utf8').split('\n').filter(Boolean).map((l) => `  ${l}\n`).join(''));
  } catch (err) {
    fail(`the whisper engine failed: ${err.message}`, errFile);
  }
}

const pcm = speech();
const engine = await transcribe(pcm);
if (engine !== 'whisper') whisperEvents(pcm);
