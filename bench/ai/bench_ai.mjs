// bench_ai: Auto AI answers from the language model on this computer, through
// the hub, with the real tolvan-whisper hearing espeak-ng speech on the
// recorder socket, written at real time in 0.1 s pieces. One run, pinned by
// the caller (taskset) to the cores that stand for the computer.
//
//  1. alone: questions with silence after them, so nothing else runs while
//     they are answered;
//  2. while transcribing: meeting speech without a break, in turns of
//     stretches without and with questions among the sentences.
//
// Reports: the model's load time (hub ready line to "ai" available, and the
// hub's own figure); first words after the question's final line (final line
// to the first "ai-answer" with text), the whole answer (final line to
// "ai-done") and tokens per second, alone and while transcribing; the
// final-line latency of tolvan-whisper (from the end of a final's audio, on
// the clock the audio is written by, to its line at the viewer) for finals
// with and without an answer running while their utterance was heard or
// decoded, and their ratio; the peak
// memory of the hub and of the engine.
//
// Needs HUB_DIR (the app folder's hub) and APP_RESOURCES (its resource root,
// with tolvan-whisper and the fetched models).
import fs from 'node:fs';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {HUB_DIR, tempDir, startHub, Viewer, recorder, speech, silence, until} from '../../tests/hub/helpers.mjs';
import {benchInputs, median, p90, splitFinals} from './compare_models.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const RES = process.env.APP_RESOURCES;
const ENGINE_THREADS = Number(process.env.BENCH_AI_ENGINE_THREADS || 2);
const LONG = 300000;
const PIECE = 3200;  // 0.1 s of 16 kHz s16le

const peakMB = (pid) => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;

function childPid(parent, exe) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === parent &&
          fs.readlinkSync(`/proc/${d}/exe`) === fs.realpathSync(exe)) return Number(d);
    } catch { /* gone */ }
  }
  return null;
}

// The language model's file as the hub picks it: roles.json's "ai", else the first *.gguf.
function languageModel(models) {
  let name = null;
  try { name = JSON.parse(fs.readFileSync(path.join(models, 'roles.json'), 'utf8')).ai; } catch { /* hand-placed */ }
  return path.join(models, name || fs.readdirSync(models).sort().find((n) => n.endsWith('.gguf')));
}

// Writes PCM to the recorder at real time from `t0` on (ms, performance clock),
// one piece per 0.1 s of audio; resolves when all of it is written.
function paced(rec, pcm, clock) {
  return new Promise((resolve) => {
    let at = 0;
    const tick = () => {
      const due = Math.floor((performance.now() - clock.t0) / 100) * PIECE - clock.written;
      for (let n = 0; n < due && at < pcm.length; n += PIECE, at += PIECE, clock.written += PIECE) {
        rec.send(pcm.subarray(at, Math.min(at + PIECE, pcm.length)), {binary: true});
      }
      if (at >= pcm.length) resolve();
      else setTimeout(tick, 20);
    };
    tick();
  });
}

async function main() {
  const models = path.join(RES, 'models');
  const modelFile = languageModel(models);
  const root = tempDir();
  // The engine as on a computer with as many cores as this run is pinned to.
  const engineBin = path.join(root, 'tolvan-whisper');
  fs.writeFileSync(engineBin, `#!/bin/sh\nexec "${path.join(RES, 'tolvan-whisper')}" "$@" --threads ${ENGINE_THREADS}\n`,
    {mode: 0o755});
  const inp = benchInputs();
  fs.mkdirSync(path.join(root, 'data', 'context'), {recursive: true});
  fs.mkdirSync(path.join(root, 'data', 'vocabulary'), {recursive: true});
  fs.writeFileSync(path.join(root, 'data', 'context', 'meeting-context.txt'), `${inp.context}\n`);
  fs.writeFileSync(path.join(root, 'data', 'context', 'resume.txt'), `${inp.resume}\n`);
  fs.copyFileSync(path.join(HERE, '..', '..', 'resources', 'vocabulary', 'answer-style.txt'),
    path.join(root, 'data', 'vocabulary', 'answer-style.txt'));

  // Speech first, so that making it does not run beside the measurement.
  const say = (text) => speech(root, text);
  const sentences = fs.readFileSync(path.join(HERE, 'meeting-speech.txt'), 'utf8').trim().split('\n').map(say);
  const general = inp.questions.filter((q) => q.kind !== 'resume').map((q) => q.q);
  const asked = general.map(say);

  const {getLlama} = await import(pathToFileURL(createRequire(path.join(HUB_DIR, 'server.js'))
    .resolve('node-llama-cpp')));
  const llama = await getLlama({gpu: false, build: 'never', logLevel: 'error'});
  const vocab = await llama.loadModel({modelPath: modelFile, vocabOnly: true});

  const hub = await startHub(root, {TOLVAN_WHISPER_BIN: engineBin, TOLVAN_MODELS_DIR: models});
  const readyAt = performance.now();
  const v = new Viewer(hub.info.localPort);
  await v.type('history');
  v.send({type: 'set-app-mode', appMode: 'autoai'});
  await v.waitFor((m) => m.type === 'ready', 'engine ready', 0, LONG);
  const loaded = await v.waitFor((m) => (m.type === 'app-mode' || m.type === 'history') && m.ai?.available === true,
    'the language model loaded', 0, LONG);
  const loadSeconds = (performance.now() - readyAt) / 1000;
  const hubLoad = /language model \S+ loaded in (\d+) ms/.exec(hub.stderr);
  const enginePid = childPid(hub.proc.pid, path.join(RES, 'tolvan-whisper'));

  // What the viewer sees, on the performance clock.
  const clock = {t0: 0, written: 0};
  const finals = [];
  const answers = new Map();  // id -> {question, finalAt, first, done, text, phase}
  let lastQuestionFinal = null;
  let phase = 'alone';
  v.ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const now = performance.now();
    const m = JSON.parse(data.toString());
    if (m.type === 'final') {
      finals.push({start: m.start, end: m.end, latency: (now - clock.t0) / 1000 - m.end, text: m.text});
      lastQuestionFinal = now;
    } else if (m.type === 'ai-question') {
      answers.set(m.id, {question: m.question, finalAt: lastQuestionFinal, phase, startAudio: (now - clock.t0) / 1000});
    } else if (m.type === 'ai-answer' && answers.has(m.id)) {
      const a = answers.get(m.id);
      if (a.first === undefined && m.text.trim()) a.first = now;
    } else if ((m.type === 'ai-done' || m.type === 'ai-error') && answers.has(m.id)) {
      const a = answers.get(m.id);
      Object.assign(a, {done: now, text: m.text ?? '', error: m.type === 'ai-error' ? m.message : null,
        endAudio: (now - clock.t0) / 1000});
    }
  });

  const rec = await recorder(hub.info.localPort);
  clock.t0 = performance.now();
  const idle = (seconds) => paced(rec, silence(seconds), clock);
  const waitAnswers = () => until(() => [...answers.values()].every((a) => a.done), 'answers', LONG);

  // 1. Alone: each question, then silence until its answer is done.
  await idle(1);
  for (const q of asked.slice(0, 6)) {
    await paced(rec, q, clock);
    await idle(6);
    await waitAnswers();
  }
  // 2. While transcribing: stretches of sentences, every second one with questions among them.
  phase = 'transcribing';
  const busyFrom = (performance.now() - clock.t0) / 1000;
  let nextQ = 6;
  for (let round = 0; round < 6; round++) {
    const withQuestions = round % 2 === 1;
    for (let i = 0; i < sentences.length; i++) {
      await paced(rec, sentences[i], clock);
      if (withQuestions && i % 3 === 1) await paced(rec, asked[nextQ++ % asked.length], clock);
    }
  }
  await idle(4);
  await waitAnswers();
  rec.close();

  const hubPeak = peakMB(hub.proc.pid);
  const enginePeak = enginePid ? peakMB(enginePid) : NaN;
  await hub.stop();

  const running = [...answers.values()].filter((a) => a.endAudio !== undefined).map((a) => [a.startAudio, a.endAudio]);
  const whisper = splitFinals(finals, running, busyFrom);
  const report = (label, list) => {
    const ok = list.filter((a) => !a.error && a.first !== undefined && a.finalAt !== null);
    const first = ok.map((a) => (a.first - a.finalAt) / 1000);
    const total = ok.map((a) => (a.done - a.finalAt) / 1000);
    const rate = ok.map((a) => {
      const n = vocab.tokenize(a.text).length;
      return n > 1 ? (n - 1) / ((a.done - a.first) / 1000) : NaN;
    }).filter(Number.isFinite);
    console.log(`${label}: ${ok.length} answers (${list.length - ok.length} errors); first words after the ` +
      `question's final line median ${median(first).toFixed(2)} s, p90 ${p90(first).toFixed(2)} s; ` +
      `whole answer median ${median(total).toFixed(2)} s, p90 ${p90(total).toFixed(2)} s; ` +
      `${median(rate).toFixed(1)} tokens/s`);
    for (const a of list) if (a.error) console.log(`  error: ${a.question}: ${a.error}`);
  };
  const all = [...answers.values()];
  console.log(`model ${path.basename(modelFile)}: "ai" available ${loadSeconds.toFixed(2)} s after the hub's ready ` +
    `line${hubLoad ? ` (the hub's load: ${(Number(hubLoad[1]) / 1000).toFixed(2)} s)` : ''}; engine threads ${ENGINE_THREADS}`);
  report('alone', all.filter((a) => a.phase === 'alone'));
  report('while tolvan-whisper transcribes', all.filter((a) => a.phase === 'transcribing'));
  const ratio = median(whisper.busy) / median(whisper.idle);
  console.log(`tolvan-whisper final-line latency while transcribing: without answers running median ` +
    `${median(whisper.idle).toFixed(2)} s, p90 ${p90(whisper.idle).toFixed(2)} s (${whisper.idle.length} finals); ` +
    `with answers running median ${median(whisper.busy).toFixed(2)} s, p90 ${p90(whisper.busy).toFixed(2)} s ` +
    `(${whisper.busy.length} finals); ratio ${ratio.toFixed(2)}`);
  console.log(`peak memory: hub ${hubPeak.toFixed(0)} MB (with the model), tolvan-whisper ${enginePeak.toFixed(0)} MB`);
  for (const a of all) {
    console.log(`  ${a.phase}: ${JSON.stringify(a.question)} -> ${JSON.stringify((a.text || '').slice(0, 120))}`);
  }
  await llama.dispose();
}

if (!RES || !fs.existsSync(path.join(RES, 'tolvan-whisper'))) {
  console.error('APP_RESOURCES must name the app folder\'s resource root (build it and run scripts/fetch-models.sh)');
  process.exit(2);
}
await main();
process.exit(0);
