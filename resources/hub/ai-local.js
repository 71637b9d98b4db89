'use strict';
// The language model on this computer: a GGUF file in the models folder, run
// by node-llama-cpp on its prebuilt CPU binary. The model loads in the
// background; evaluation runs on the library's native threads, so the hub's
// event loop keeps serving while an answer is written.

const os = require('node:os');
const path = require('node:path');

// Threads that evaluate the model. The speech engine needs the rest: on two
// cores one thread keeps tolvan-whisper's final lines on time.
const GENERATION_THREADS = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)));
const CONTEXT_TOKENS = 4096;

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
      try {
        const { getLlama } = await import('node-llama-cpp');
        local.llama = await getLlama({
          gpu: false,
          build: 'never',
          logLevel: 'error',
          logger: (level, text) => { if (text.trim()) log(`language model: ${text.trim()}`); },
        });
        local.model = await local.llama.loadModel({ modelPath: local.file });
        local.context = await local.model.createContext({ contextSize: CONTEXT_TOKENS, threads: GENERATION_THREADS, sequences: 1 });
        local.sequence = local.context.getSequence();
        local.available = true;
        log(`language model ${path.basename(local.file)} loaded in ${Date.now() - started} ms (${GENERATION_THREADS} thread${GENERATION_THREADS > 1 ? 's' : ''})`);
      } catch (err) {
        const reason = String(err && err.message || err).split('\n')[0].slice(0, 300);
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
