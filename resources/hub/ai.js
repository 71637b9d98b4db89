'use strict';
// Auto AI: which provider answers, the questions it is asked (final lines
// that read as questions and are not read-aloud's own echo) and the meeting
// context each question goes out with.
//
// createAI(ctx) gives:
//   aiObject()         the "ai" object of history and app-mode messages
//   onFinal(text)      a final line; asks it when Auto AI is on and it is a question
//   tellIfNoAnswers()  a notice to viewers when no answer can come
//   rememberSpoken(t)  what read-aloud is saying now
//   secretEnvNames()   environment variables that hold keys (kept from engines)

const path = require('node:path');
const { log, readSupportFile } = require('./settings');

// Each provider answers a question with the meeting's context. The built-in
// one makes no network calls: it reports what is missing instead.
const PROVIDERS = [
  { id: 'claude', name: 'Claude', keyEnv: 'ANTHROPIC_API_KEY', keyPrefix: 'sk-ant-', keyHint: 'Create a key in the Anthropic console.' },
  { id: 'openai', name: 'OpenAI', keyEnv: 'OPENAI_API_KEY', keyPrefix: 'sk-', keyHint: 'Create a key in the OpenAI dashboard.' },
  { id: 'gemini', name: 'Gemini', keyEnv: 'GEMINI_API_KEY', keyPrefix: 'AIza', keyHint: 'Create a key in Google AI Studio.' },
  { id: 'groq', name: 'Groq', keyEnv: 'GROQ_API_KEY', keyPrefix: 'gsk_', keyHint: 'Create a key in the Groq console.' },
  { id: 'daziv', name: 'Daziv', keyEnv: 'DAZIV_API_KEY', keyPrefix: '', keyHint: 'Create a key in your Daziv account.' },
];

class OfflineProvider {
  constructor(def, key) {
    this.def = def;
    this.hasKey = typeof key === 'string' && key.length > 0;
    Object.defineProperty(this, 'key', { value: key, enumerable: false });
  }
  get id() { return this.def.id; }
  get canAnswer() { return false; }
  // Why no answer can come, or '' when one can.
  get missing() {
    if (this.canAnswer) return '';
    if (!this.hasKey) {
      return 'No AI provider configured. Add an API key for one of: ' +
        PROVIDERS.map((p) => p.name).join(', ') + '.';
    }
    return `${this.def.name} has a key, but this local server makes no calls to outside services.`;
  }
  async answer(/* question, context */) {
    throw new Error(this.missing);
  }
}

function normalise(text) { return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, ' ').trim(); }

// Engines write no punctuation: a line that opens with a question word is a
// question as much as one that ends in "?".
const QUESTION_WORDS = new Set(('what why how when where who whom whose which can could would should will ' +
  'shall is are am was were do does did have has had may might must').split(' '));

function isQuestion(text) {
  if (text.endsWith('?')) return true;
  const first = normalise(text).split(' ')[0];
  return QUESTION_WORDS.has(first) && normalise(text).split(' ').length >= 3;
}

// What read-aloud is saying now, so that its echo is not asked as a question.
// `now` gives the time in ms.
function createEchoFilter(now = Date.now) {
  let spoken = { text: '', at: 0 };
  return {
    remember(text) { spoken = { text: normalise(text), at: now() }; },
    isEcho(text) {
      const norm = normalise(text);
      return norm !== '' && now() - spoken.at < 30000 && spoken.text.includes(norm);
    },
  };
}

// The answer style, the meeting context and the resume; '' for each that
// is missing or not usable.
async function readContext(vocabDir, dataDir) {
  const read = (...parts) => {
    try {
      return readSupportFile(path.join(...parts));
    } catch (err) {
      if (err.code !== 'ENOENT') log(`${parts[parts.length - 1]} is not used: ${err.message}`);
      return '';
    }
  };
  return {
    style: read(vocabDir, 'answer-style.txt'),
    meeting: read(dataDir, 'context', 'meeting-context.txt'),
    resume: read(dataDir, 'context', 'resume.txt'),
  };
}

// ctx: cfg, env, state, session, clients.
function createAI(ctx) {
  const { cfg, state, session } = ctx;
  const providers = PROVIDERS.map((def) => new OfflineProvider(def, ctx.env[def.keyEnv]));
  const provider = providers.find((p) => p.hasKey) || providers[0];
  const echo = createEchoFilter();
  const broadcast = (msg) => ctx.clients.broadcast(msg);

  function aiObject() {
    return {
      provider: provider.id,
      model: 'default',
      available: provider.canAnswer,
      catalog: providers.map((p) => ({
        id: p.def.id,
        name: p.def.name,
        hasKey: p.hasKey,
        keyHint: p.def.keyHint,
        keyPrefix: p.def.keyPrefix,
        models: [{ id: 'default', label: 'Default' }],
      })),
    };
  }

  // Said once when Auto AI is turned on or a meeting starts, before anyone
  // waits for answers that cannot come.
  function tellIfNoAnswers() {
    const missing = provider.missing;
    if (missing) broadcast({ type: 'notice', text: `Auto AI can't answer on this computer: ${missing}` });
  }

  function onFinal(text) {
    const question = text.trim();
    if (state.appMode !== 'autoai' || !isQuestion(question)) return;
    if (echo.isEcho(question)) return;
    const id = ++session.aiId;
    const entry = { id, kind: 'ai', question, text: '', state: 'thinking' };
    session.add(entry);
    broadcast({ type: 'ai-question', id, question });
    readContext(cfg.vocabDir, cfg.dataDir).then((context) => provider.answer(question, context)).then((answer) => {
      entry.text = String(answer);
      entry.state = 'done';
      broadcast({ type: 'ai-done', id, text: entry.text });
    }, (err) => {
      entry.text = err.message;
      entry.state = 'error';
      broadcast({ type: 'ai-error', id, message: err.message });
    });
  }

  return {
    aiObject,
    onFinal,
    tellIfNoAnswers,
    rememberSpoken: (text) => echo.remember(text),
    secretEnvNames: () => PROVIDERS.map((p) => p.keyEnv),
  };
}

module.exports = { createAI, isQuestion, createEchoFilter, PROVIDERS };
