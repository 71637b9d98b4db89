// A stand-in speech engine for the hub tests. It speaks the engine protocol:
// a ready line, then a partial when speech starts and a final (and a revise)
// for each stretch of loud audio followed by 0.4 s of quiet.
// Environment: FAKE_ENGINE_LOG (JSON lines: start and end records, with the
// time in ms), FAKE_ENGINE_KIND, FAKE_ENGINE_TEXT, FAKE_ENGINE_FAIL,
// FAKE_ENGINE_IGNORE_TERM, FAKE_ENGINE_DIE_ON_AUDIO (exit 1 once audio comes),
// FAKE_ENGINE_GPU ("device": a GPU it runs on, "failed": a GPU that failed to
// start; unset: no GPU device), FAKE_ENGINE_SCRIPT (a file of lines written
// as they are on the first audio, FAKE_ENGINE_REPEAT times, "%n" replaced by
// the round, from 1).
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt; };
const kind = process.env.FAKE_ENGINE_KIND || 'whisper';
const logFile = process.env.FAKE_ENGINE_LOG;
const record = (obj) => { if (logFile) fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, kind, at: Date.now(), ...obj }) + '\n'); };
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const gpu = process.env.FAKE_ENGINE_GPU;

if (args.includes('--gpu-check')) {
  record({ event: 'probe' });
  process.stdout.write(gpu ? 'Fake GPU\n' : 'none\n');
  process.exit(gpu ? 0 : 3);
}

record({ event: 'start', args, secrets: Object.keys(process.env).filter((k) => /_API_KEY$|VAULT/.test(k)) });
if (process.env.FAKE_ENGINE_FAIL) {
  emit({ type: 'error', message: 'fake engine failure' });
  process.exit(1);
}
const mode = opt('--mode', 'fast');
const onGPU = gpu === 'device';
emit({ type: 'ready', engine: kind, model: path.basename(opt('--model', 'system')), gpu: onGPU,
  ...(onGPU ? { gpuName: 'Fake GPU' } : {}), sampleRate: 16000, mode });

function runScript() {
  const lines = fs.readFileSync(process.env.FAKE_ENGINE_SCRIPT, 'utf8').split('\n').filter(Boolean);
  const rounds = Number(process.env.FAKE_ENGINE_REPEAT || 1);
  for (let n = 1; n <= rounds; n++) {
    process.stdout.write(lines.map((l) => l.replaceAll('%n', String(n))).join('\n') + '\n');
  }
}

const BLOCK = 3200; // 100 ms
let pending = Buffer.alloc(0);
let bytes = 0;
let sample = 0;
let inSpeech = false, quiet = 0, startSample = 0, nextId = 1;
const texts = process.env.FAKE_ENGINE_TEXTS ? JSON.parse(process.env.FAKE_ENGINE_TEXTS) : null;
const text = () => (texts ? texts[(nextId - 1) % texts.length] : process.env.FAKE_ENGINE_TEXT) || `utterance ${nextId}`;

function close(endSample) {
  const id = nextId;
  const t = text();
  nextId++;
  emit({ type: 'final', id, text: t, start: startSample / 16000, end: endSample / 16000 });
  emit({ type: 'revise', id, text: `${t} (revised)` });
  inSpeech = false;
}

function block(buf) {
  let sum = 0;
  const n = buf.length / 2;
  for (let i = 0; i < n; i++) { const v = buf.readInt16LE(2 * i); sum += v * v; }
  const loud = Math.sqrt(sum / n) > 500;
  if (loud) {
    if (!inSpeech) { inSpeech = true; startSample = sample; emit({ type: 'partial', text: 'hearing' }); }
    quiet = 0;
  } else if (inSpeech && ++quiet >= 4) {
    close(sample);
  }
  sample += n;
}

let finished = false;
function finish(how) {
  if (finished) return;
  finished = true;
  if (inSpeech) close(sample);
  record({ event: 'end', how, bytes });
  if (process.env.FAKE_ENGINE_IGNORE_TERM) { setInterval(() => {}, 1000); return; }
  process.exit(0);
}

process.stdin.on('data', (chunk) => {
  if (process.env.FAKE_ENGINE_DIE_ON_AUDIO) {
    record({ event: 'end', how: 'died on audio' });
    process.exit(1);
  }
  if (process.env.FAKE_ENGINE_SCRIPT && bytes === 0) runScript();
  bytes += chunk.length;
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= BLOCK) { block(pending.subarray(0, BLOCK)); pending = pending.subarray(BLOCK); }
});
process.stdin.on('end', () => finish('stdin'));
// The hub closes standard input before it signals; let the piped audio drain.
process.on('SIGTERM', () => {
  if (process.env.FAKE_ENGINE_IGNORE_TERM) { record({ event: 'ignored-term' }); return; }
  setTimeout(() => finish('sigterm'), 2000).unref();
});
