// A stand-in speech engine for the hub tests. It speaks the engine protocol:
// a ready line, then a partial when speech starts and a final (and a revise)
// for each stretch of loud audio followed by 0.4 s of quiet.
// Environment: FAKE_ENGINE_LOG (JSON lines: start and end records),
// FAKE_ENGINE_KIND, FAKE_ENGINE_TEXT, FAKE_ENGINE_FAIL, FAKE_ENGINE_IGNORE_TERM.
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt; };
const kind = process.env.FAKE_ENGINE_KIND || 'whisper';
const logFile = process.env.FAKE_ENGINE_LOG;
const record = (obj) => { if (logFile) fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, kind, ...obj }) + '\n'); };
const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

record({ event: 'start', args, secrets: Object.keys(process.env).filter((k) => /_API_KEY$|VAULT/.test(k)) });
if (process.env.FAKE_ENGINE_FAIL) {
  emit({ type: 'error', message: 'fake engine failure' });
  process.exit(1);
}
const mode = opt('--mode', 'fast');
emit({ type: 'ready', engine: kind, model: path.basename(opt('--model', 'system')), gpu: false, sampleRate: 16000, mode });

const BLOCK = 3200; // 100 ms
let pending = Buffer.alloc(0);
let bytes = 0;
let sample = 0;
let inSpeech = false, quiet = 0, startSample = 0, nextId = 1;
const text = () => process.env.FAKE_ENGINE_TEXT || `utterance ${nextId}`;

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
