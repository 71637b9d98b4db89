// Compares language models for the hub's local answers on the fixed question
// set (questions.json: general knowledge, the meeting context, the resume),
// with the prompt the hub builds: answer style, meeting context, resume, the
// last transcript lines, then the question. Greedy answers, at most 96 tokens.
//
// Each model and thread count runs in a child of its own, pinned to the cores
// this process has (run it under taskset). The child keeps tolvan-whisper
// transcribing speech written at real time (looped), on the same cores, the
// whole time: three rounds of 20 s with no answers, then 20 s of questions
// one after the other (the first pass over the set is scored). It reports, per model: load time; right answers; first words after
// the question and tokens per second while tolvan-whisper runs; the engine's
// final-line latency with and without answers running, as a ratio from the
// same run; the peak memory of the answering process; the file size.
//
//   node compare_models.mjs --modules NODE_MODULES --hub HUB_DIR --resources APP_RESOURCES \
//        --speech SPEECH.raw [--threads 1,2] [--questions N] [--json OUT.json] MODEL.gguf...
// --questions takes the first N questions only (for a quick look at thread counts).
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MAX_TOKENS = 96;
const WINDOW_SECONDS = 20;
const CYCLES = 3;

function options(argv) {
  const o = {threads: '1,2', models: []};
  for (let i = 0; i < argv.length; i++) {
    if (argv[i].startsWith('--')) o[argv[i].slice(2)] = argv[++i];
    else o.models.push(argv[i]);
  }
  return o;
}

function styleBody(text) {
  // The answer-style file's notes are its leading "#" lines; the hub uses the rest.
  return text.split('\n').filter((l) => !l.startsWith('#')).join('\n').trim();
}

export function benchInputs() {
  const read = (name) => fs.readFileSync(path.join(HERE, name), 'utf8').trim();
  return {
    style: styleBody(fs.readFileSync(path.join(HERE, '..', '..', 'resources', 'vocabulary', 'answer-style.txt'),
      'utf8')),
    context: read('meeting-context.txt'),
    resume: read('resume.txt'),
    // The lines heard before each question: the meeting's first four.
    transcript: read('meeting-speech.txt').split('\n').slice(0, 4),
    questions: JSON.parse(read('questions.json')),
  };
}

export function isRight(answer, expect) {
  const a = answer.toLowerCase();
  return expect.some((e) => a.includes(e.toLowerCase()));
}

const quantile = (xs, q) => {
  if (!xs.length) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
export const median = (xs) => quantile(xs, 0.5);
export const p90 = (xs) => quantile(xs, 0.9);

// tolvan-whisper on `pcm` (16 kHz s16le), looped and written at real time in
// 0.1 s pieces; `finals` collects {end, latency} with latency measured from
// the end of the final's audio on the clock the audio is written by.
export function pacedEngine(resources, pcm, threads = 2) {
  const m = (f) => path.join(resources, 'models', f);
  const child = spawn(path.join(resources, 'tolvan-whisper'),
    ['--model', m('ggml-base.en.bin'), '--live-model', m('ggml-tiny.en.bin'), '--vad-model', m('ggml-silero-vad.bin'),
      '--mode', 'fast', '--threads', String(threads)], {stdio: ['pipe', 'pipe', 'ignore']});
  const engine = {child, finals: [], t0: 0, ready: null, stopped: false};
  let buffered = '';
  engine.ready = new Promise((resolve, reject) => {
    child.on('exit', (code) => { if (!engine.stopped) reject(new Error(`tolvan-whisper exited ${code}`)); });
    child.stdout.on('data', (d) => {
      const now = performance.now();
      buffered += d.toString();
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = JSON.parse(buffered.slice(0, nl));
        buffered = buffered.slice(nl + 1);
        if (line.type === 'ready') resolve();
        if (line.type === 'final') engine.finals.push({end: line.end, latency: (now - engine.t0) / 1000 - line.end});
      }
    });
  });
  child.stdin.on('error', () => {});
  const piece = 3200;
  let written = 0;
  engine.start = () => {
    engine.t0 = performance.now();
    engine.timer = setInterval(() => {
      const due = Math.floor((performance.now() - engine.t0) / 100) * piece;
      while (written < due) {
        const at = written % pcm.length;
        child.stdin.write(pcm.subarray(at, Math.min(at + piece, pcm.length)));
        written += piece;
      }
    }, 20);
  };
  engine.audioSeconds = () => (performance.now() - engine.t0) / 1000;
  engine.stop = () => {
    engine.stopped = true;
    clearInterval(engine.timer);
    child.kill('SIGTERM');
  };
  return engine;
}

// Final-line latencies of finals that had an answer running at some moment
// between the start of their audio (when given, else its end) and their line,
// and of those that had none (after `from`, in audio seconds).
export function splitFinals(finals, running, from) {
  const idle = [];
  const busy = [];
  for (const f of finals) {
    if (f.end < from) continue;
    const overlaps = running.some(([a, b]) => a < f.end + f.latency && b > (f.start ?? f.end));
    (overlaps ? busy : idle).push(f.latency);
  }
  return {idle, busy};
}

// The prompt exactly as the hub's AI module builds it for the local model.
function hubPrompt(hubDir) {
  const {buildPrompt, LOCAL_PROMPT} = createRequire(import.meta.url)(path.resolve(hubDir, 'ai.js'));
  return (inp, question) => buildPrompt({style: inp.style, meeting: inp.context, resume: inp.resume},
    inp.transcript.map((text) => ({text, asked: false})), question, LOCAL_PROMPT);
}

async function child(o) {
  const {getLlama, LlamaChatSession} = await import(
    pathToFileURL(path.join(o.modules, 'node-llama-cpp', 'dist', 'index.js')));
  const inp = benchInputs();
  if (o.questions) inp.questions = inp.questions.slice(0, Number(o.questions));
  const threads = Number(o.threads);
  const pcm = fs.readFileSync(o.speech);
  const engine = pacedEngine(o.resources, pcm);
  await engine.ready;
  engine.start();

  const llama = await getLlama({gpu: false, build: 'never', logLevel: 'error'});
  const t0 = performance.now();
  const model = await llama.loadModel({modelPath: o.model});
  const context = await model.createContext({contextSize: 2048, threads});
  const loadSeconds = (performance.now() - t0) / 1000;
  const session = new LlamaChatSession({contextSequence: context.getSequence()});
  const prompt = hubPrompt(o.hub);

  async function answer(q) {
    const {system, user} = prompt(inp, q);
    session.setChatHistory([{type: 'system', text: system}]);
    const start = performance.now();
    let first = null;
    let tokens = 0;
    const text = await session.prompt(user, {
      maxTokens: MAX_TOKENS, temperature: 0,
      onTextChunk: (chunk) => { if (first === null && chunk.trim()) first = performance.now(); },
      onToken: (t) => { tokens += t.length; },
    });
    const end = performance.now();
    return {text: text.trim(), first: (first - start) / 1000, total: (end - start) / 1000, tokens,
      tokensPerSecond: (tokens - 1) / ((end - first) / 1000)};
  }

  // The system prompt evaluated once, as the hub does at its first question.
  const cold = await answer(inp.questions[0].q);
  const idleFrom = engine.audioSeconds();
  if (o.verbose) console.error(`loaded in ${loadSeconds.toFixed(2)} s; cold ${cold.first.toFixed(2)} ${cold.total.toFixed(2)} ${JSON.stringify(cold.text)}`);
  // Windows of WINDOW_SECONDS without and with answers running, in turn; the
  // questions go round in the busy windows, the first pass over the set
  // giving the answers that are scored.
  const answers = [];
  const timings = [];
  const running = [];  // [from, to] in audio seconds
  let next = 0;
  for (let cycle = 0; cycle < CYCLES; cycle++) {
    const idleTo = engine.audioSeconds() + WINDOW_SECONDS;
    while (engine.audioSeconds() < idleTo) await new Promise((r) => setTimeout(r, 100));
    const busyTo = engine.audioSeconds() + WINDOW_SECONDS;
    while (engine.audioSeconds() < busyTo || (cycle === CYCLES - 1 && next < inp.questions.length)) {
      const item = inp.questions[next % inp.questions.length];
      const from = engine.audioSeconds();
      const a = await answer(item.q);
      running.push([from, engine.audioSeconds()]);
      timings.push(a);
      if (next < inp.questions.length) answers.push({...item, ...a, right: isRight(a.text, item.expect)});
      next++;
      if (o.verbose) console.error(`${a.first.toFixed(2)} ${a.total.toFixed(2)} ${a.tokens} ${JSON.stringify(a.text.slice(0, 100))}`);
    }
  }
  await new Promise((r) => setTimeout(r, 3000));
  engine.stop();
  const {idle, busy} = splitFinals(engine.finals, running, idleFrom);
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  console.log(JSON.stringify({
    model: path.basename(o.model), threads, loadSeconds, fileMB: fs.statSync(o.model).size / 1e6,
    peakMB: Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024, coldFirst: cold.first, answers, timings,
    whisper: {idle: median(idle), busy: median(busy), idleCount: idle.length, busyCount: busy.length,
      idleP90: p90(idle), busyP90: p90(busy)},
  }));
  await llama.dispose();
  process.exit(0);
}

function runChild(o, model, threads) {
  return new Promise((resolve, reject) => {
    const args = [fileURLToPath(import.meta.url), '--child', '1', '--modules', o.modules, '--hub', o.hub,
      '--resources', o.resources,
      '--speech', o.speech, '--model', model, '--threads', String(threads), ...(o.verbose ? ['--verbose', '1'] : []),
      ...(o.questions ? ['--questions', o.questions] : [])];
    const c = spawn(process.execPath, args, {stdio: ['ignore', 'pipe', 'inherit']});
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('exit', (code) => (code === 0 ? resolve(JSON.parse(out.trim().split('\n').pop()))
      : reject(new Error(`${model} with ${threads} threads: exit ${code}`))));
  });
}

async function main(o) {
  const results = [];
  for (const model of o.models) {
    for (const threads of o.threads.split(',').map(Number)) {
      const r = await runChild(o, model, threads);
      results.push(r);
      const a = r.answers;
      const t = r.timings;
      const right = (kind) => `${a.filter((x) => x.kind === kind && x.right).length}/${a.filter((x) => x.kind === kind).length}`;
      console.log(`${r.model}  threads ${threads}: ${a.filter((x) => x.right).length}/${a.length} right ` +
        `(general ${right('general')}, context ${right('context')}, resume ${right('resume')}); ` +
        `load ${r.loadSeconds.toFixed(2)} s; first answer ${r.coldFirst.toFixed(2)} s to first words; ` +
        `first words median ${median(t.map((x) => x.first)).toFixed(2)} s, p90 ${p90(t.map((x) => x.first)).toFixed(2)} s; ` +
        `answer median ${median(t.map((x) => x.total)).toFixed(2)} s, p90 ${p90(t.map((x) => x.total)).toFixed(2)} s ` +
        `(${t.length}); ${median(t.map((x) => x.tokensPerSecond)).toFixed(1)} tokens/s; ` +
        `whisper final latency median ${r.whisper.idle.toFixed(2)} s idle (${r.whisper.idleCount}), ` +
        `${r.whisper.busy.toFixed(2)} s answering (${r.whisper.busyCount}), ratio ${(r.whisper.busy / r.whisper.idle).toFixed(2)}; ` +
        `peak ${r.peakMB.toFixed(0)} MB; file ${r.fileMB.toFixed(0)} MB`);
      for (const x of a) if (!x.right) console.log(`    wrong: ${x.q} -> ${JSON.stringify(x.text.slice(0, 160))}`);
    }
  }
  if (o.json) fs.writeFileSync(o.json, JSON.stringify(results, null, 1));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const o = options(process.argv.slice(2));
  await (o.child ? child(o) : main(o));
}
