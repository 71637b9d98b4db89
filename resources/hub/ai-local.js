'use strict';
// The language model on this computer: a GGUF file in the models folder, run
// by node-llama-cpp on its prebuilt CPU binary. The model loads in the
// background; evaluation runs on the library's native threads, so the hub's
// event loop keeps serving while an answer is written.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Threads that evaluate the model. The speech engine needs the rest: on two
// cores one thread keeps tolvan-whisper's final lines on time.
const GENERATION_THREADS = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)));
const CONTEXT_TOKENS = 4096;
const LOAD_TIMEOUT_MS = 120000;

// Why the file cannot be a GGUF model, or ''. The library would take a file
// of another kind for a GGUF of some unknown version and never finish.
function ggufProblem(file) {
  const head = Buffer.alloc(8);
  let n = 0;
  try {
    const fd = fs.openSync(file, 'r');
    try { n = fs.readSync(fd, head, 0, 8, 0); } finally { fs.closeSync(fd); }
  } catch (err) {
    return `it cannot be read: ${err.code || err.message}`;
  }
  if (n < 8 || head.toString('latin1', 0, 4) !== 'GGUF') return 'it is not a GGUF model file';
  const version = head.readUInt32LE(4);
  if (version !== 2 && version !== 3) return `its GGUF version ${version} is not one this hub reads`;
  return '';
}

function within(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms / 1000} s`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function modelName(file) { return path.basename(file).replace(/\.gguf$/i, ''); }

// `findModel()` gives the model file's path or null; `onChange()` is called
// when the model becomes available or fails to load; `log(text)` logs.
function createLocalModel({ modelsDir, findModel, onChange, log }) {
  const local = {
    file: null,
    name: '',
    available: false,
    problem: '',          // why no answer can come ('' while loading or loaded)
    loading: null,        // promise of the load
    sequence: null,
    context: null,
    model: null,
    llama: null,
  };

  // Starts the load once; later calls give the same promise.
  local.load = () => {
    if (local.loading) return local.loading;
    local.file = findModel();
    if (!local.file) {
      local.problem = `no language model was found in ${modelsDir}. Run ./scripts/fetch-models.sh, ` +
        'or put a GGUF model file (for example SmolLM2-360M-Instruct.gguf) into that folder.';
      local.loading = Promise.resolve(false);
      return local.loading;
    }
    local.name = modelName(local.file);
    const started = Date.now();
    local.loading = (async () => {
      let firstError = '';   // the library's own account of a failure
      try {
        const bad = ggufProblem(local.file);
        if (bad) throw new Error(bad);
        const { getLlama } = await import('node-llama-cpp');
        local.llama = await getLlama({
          gpu: false,
          build: 'never',
          progressLogs: false,
          logLevel: 'error',
          logger: (level, text) => {
            const line = text.trim();
            if (!line) return;
            if (!firstError) firstError = line.replace(/^\w+: /, '').replace(/^error loading model: /, '');
            log(`language model: ${line}`);
          },
        });
        local.model = await within(local.llama.loadModel({ modelPath: local.file }), LOAD_TIMEOUT_MS, 'loading');
        local.context = await local.model.createContext({ contextSize: CONTEXT_TOKENS, threads: GENERATION_THREADS, sequences: 1 });
        local.sequence = local.context.getSequence();
        local.available = true;
        log(`language model ${path.basename(local.file)} loaded in ${Date.now() - started} ms ` +
          `(${GENERATION_THREADS} thread${GENERATION_THREADS > 1 ? 's' : ''})`);
      } catch (err) {
        let reason = String(err && err.message || err).split('\n')[0];
        if (/^Failed to load model/.test(reason) && firstError) reason = firstError;
        reason = reason.slice(0, 300);
        log(`language model ${local.file} could not be loaded: ${reason}`);
        local.problem = `the language model ${path.basename(local.file)} could not be loaded (${reason}). ` +
          `Run ./scripts/fetch-models.sh to fetch it again, or put another GGUF model file into ${modelsDir}.`;
      }
      onChange();
      return local.available;
    })();
    return local.loading;
  };

  // Streams an answer; resolves with the whole text. Rejects with the
  // signal's reason when the signal ends it.
  local.answer = async ({ system, user, maxTokens, signal, onText }) => {
    await local.load();
    if (!local.available) throw new Error(local.problem);
    signal?.throwIfAborted();
    const { LlamaChatSession } = await import('node-llama-cpp');
    const chat = new LlamaChatSession({ contextSequence: local.sequence, systemPrompt: system, autoDisposeSequence: false });
    let text = '';
    try {
      await chat.prompt(user, {
        maxTokens,
        temperature: 0,
        signal,
        onTextChunk: (chunk) => { text += chunk; onText?.(text); },
      });
    } finally {
      chat.dispose({ disposeSequence: false });
    }
    return text.trim();
  };

  return local;
}

module.exports = { createLocalModel, GENERATION_THREADS };
