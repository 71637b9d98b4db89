'use strict';
// Auto AI: which provider answers, the questions it is asked (final lines
// that read as questions and are not read-aloud's own echo), the prompt each
// goes out with, and the stream of its answer to viewers.
//
// The language model on this computer answers unless the app handed a key
// for a provider, which then answers instead (never falling back to the
// local model when it fails). One answer is written at a time; questions
// that come meanwhile wait in a short queue.
//
// createAI(ctx) gives:
//   aiObject()         the "ai" object of history and app-mode messages
//   start()            loads the local model in the background
//   onFinal(text)      a final line; asks it when Auto AI is on and it is a question
//   stopAnswers(why)   ends the answer being written and the waiting ones
//   tellIfNoAnswers()  a notice to viewers when no answer can come
//   rememberSpoken(t)  what read-aloud is saying now
//   secretEnvNames()   environment variables that hold keys (kept from engines)
//   close()            at the end: stops the answers

const path = require('node:path');
const { log, readSupportFile } = require('./settings');
const { languageModelFile } = require('./models');
const { PROVIDERS, ProviderError, createProviderClient } = require('./ai-providers');
const { createLocalModel } = require('./ai-local');

const MAX_WAITING = 3;            // questions queued behind the one being answered
const ANSWER_EVERY_MS = 250;      // "ai-answer" updates at most this often
const LOCAL_MAX_TOKENS = 160;
const PROVIDER_MAX_TOKENS = 400;
const TRANSCRIPT_LINES = 6;       // lines before the question that go with it
const OPENING = 'You help the user in a live meeting: answer the question just heard, briefly and to the point.';
// The local model's prompt: what of each context file it reads (a provider
// reads it all); the lines heard before that were asked as questions marked
// as such, else it often answers the earlier question; an opening it does
// not take for the start of its answer ("I'll answer the question just
// heard, briefly and to the point.").
const LOCAL_PROMPT = {
  limits: { style: 1500, meeting: 3000, resume: 3000 },
  markAsked: true,
  opening: 'You help the user in a live meeting. Reply with the answer to the last question heard, briefly and to the point.',
};
const ASKED_MARK = 'Earlier question, answered already: ';
const LOCAL_ID = 'local';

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
function readContext(vocabDir, dataDir) {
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

function clip(text, limit) {
  const t = text.trim();
  return limit && t.length > limit ? `${t.slice(0, limit)}…` : t;
}

// The instructions: the answer style, the meeting context, the resume and the
// lines heard before the question ({text, asked}: asked when it was itself
// asked as a question); then the question. The style file's "#" lines are
// notes for whoever edits it.
function buildPrompt(context, lines, question, { limits = {}, markAsked = false, opening = OPENING } = {}) {
  const style = context.style.split('\n').filter((l) => !l.startsWith('#')).join('\n');
  const parts = [opening];
  const add = (title, text, limit) => { const t = clip(text, limit); if (t) parts.push(title ? `${title}\n${t}` : t); };
  add('', style, limits.style);
  add('About the meeting:', context.meeting, limits.meeting);
  add("The user's resume:", context.resume, limits.resume);
  add('Heard just before the question:', lines.map((l) => (markAsked && l.asked ? ASKED_MARK : '') + l.text).join('\n'));
  return { system: parts.join('\n\n'), user: question };
}

function firstUpper(text) { return text ? text[0].toUpperCase() + text.slice(1) : text; }

// ctx: cfg, env, state, session, clients, shuttingDown.
function createAI(ctx) {
  const { cfg, state, session } = ctx;
  const echo = createEchoFilter();
  const broadcast = (msg) => ctx.clients.broadcast(msg);

  const keyed = PROVIDERS.map((def) => {
    const key = ctx.env[def.keyEnv];
    return { def, hasKey: typeof key === 'string' && key.length > 0, key };
  });
  const chosen = keyed.find((p) => p.hasKey) || null;
  const client = chosen ? createProviderClient(chosen.def, chosen.key, ctx.env) : null;
  const local = chosen ? null : createLocalModel({
    modelsDir: cfg.modelsDir,
    findModel: () => languageModelFile(cfg.modelsDir),
    log,
    onChange: () => {
      if (ctx.shuttingDown) return;
      broadcast({ type: 'app-mode', appMode: state.appMode, ai: aiObject() });
      if (state.appMode === 'autoai') tellIfNoAnswers();
    },
  });

  const queue = [];      // {id, entry, question, lines}, oldest first
  let running = null;    // {job, controller}

  // Why no answer can come, or '' when one can (or can once the model is in).
  function problem() {
    if (client) return client.problem;
    return local.problem;
  }

  function aiObject() {
    const localName = local?.name || '';
    return {
      provider: chosen ? chosen.def.id : LOCAL_ID,
      model: client ? (client.model || chosen.def.models[0].id) : localName,
      available: client ? !client.problem : local.available,
      catalog: [
        {
          id: LOCAL_ID,
          name: 'On this computer',
          hasKey: false,
          keyHint: 'No key needed: a language model on this computer answers.',
          keyPrefix: '',
          models: localName ? [{ id: localName, label: localName }] : [],
        },
        ...keyed.map((p) => ({
          id: p.def.id,
          name: p.def.name,
          hasKey: p.hasKey,
          keyHint: p.def.keyHint,
          keyPrefix: p.def.keyPrefix,
          models: p.def.models.map((m) => ({ ...m })),
        })),
      ],
    };
  }

  // Said when Auto AI is turned on or a meeting starts (and when the model
  // fails to load in Auto AI), before anyone waits for answers that cannot come.
  function tellIfNoAnswers() {
    const missing = problem();
    if (missing) broadcast({ type: 'notice', text: `Auto AI can't answer on this computer: ${missing}` });
  }

  function fail(job, message) {
    job.entry.text = message;
    job.entry.state = 'error';
    broadcast({ type: 'ai-error', id: job.id, message });
  }

  function onFinal(text) {
    const question = text.trim();
    if (state.appMode !== 'autoai' || !isQuestion(question)) return;
    if (echo.isEcho(question)) return;
    const id = ++session.aiId;
    const entry = { id, kind: 'ai', question, text: '', state: 'thinking' };
    // The lines heard before the question, without the question itself.
    const asked = new Set(session.entries.filter((e) => e.kind === 'ai').map((e) => e.question));
    const lines = session.entries.filter((e) => e.kind === 'final').slice(-TRANSCRIPT_LINES - 1, -1)
      .map((e) => ({ text: e.text, asked: asked.has(e.text.trim()) }));
    session.add(entry);
    broadcast({ type: 'ai-question', id, question });
    if (queue.length >= MAX_WAITING) {
      const dropped = queue.shift();
      log(`Auto AI: question ${dropped.id} dropped, ${MAX_WAITING} were waiting`);
      fail(dropped, 'Skipped: more questions came than can be answered at once; the newer ones are answered first.');
    }
    queue.push({ id, entry, question, lines });
    next();
  }

  function next() {
    if (running || !queue.length) return;
    const job = queue.shift();
    const controller = new AbortController();
    running = { job, controller };
    answer(job, controller.signal).finally(() => {
      running = null;
      next();
    });
  }

  async function answer(job, signal) {
    const { entry } = job;
    let sent = 0;
    let timer = null;
    const update = () => {
      timer = null;
      sent = Date.now();
      broadcast({ type: 'ai-answer', id: job.id, text: entry.text });
    };
    const onText = (soFar) => {
      if (signal.aborted) return;
      entry.text = soFar;
      entry.state = 'streaming';
      if (timer) return;
      timer = setTimeout(update, Math.max(0, sent + ANSWER_EVERY_MS - Date.now()));
    };
    try {
      const context = readContext(cfg.vocabDir, cfg.dataDir);
      const prompt = client
        ? buildPrompt(context, job.lines, job.question)
        : buildPrompt(context, job.lines, job.question, LOCAL_PROMPT);
      let text;
      if (client) {
        if (client.problem) throw new ProviderError(client.problem);
        text = await client.answer({ ...prompt, maxTokens: PROVIDER_MAX_TOKENS, signal, onText });
      } else {
        text = await local.answer({ ...prompt, maxTokens: LOCAL_MAX_TOKENS, signal, onText });
      }
      clearTimeout(timer);
      if (signal.aborted) return;
      text = text.trim();
      if (!text) {
        fail(job, client ? `${chosen.def.name} gave no answer.` : 'The model on this computer gave no answer.');
        return;
      }
      entry.text = text;
      entry.state = 'done';
      broadcast({ type: 'ai-done', id: job.id, text });
    } catch (err) {
      clearTimeout(timer);
      if (signal.aborted) return;
      let message;
      if (err instanceof ProviderError) message = err.message;
      else if (!client && !local.available) message = firstUpper(local.problem);
      else {
        log(`Auto AI: the model failed: ${err && err.message}`);
        message = `The model on this computer failed: ${String(err && err.message || err).split('\n')[0].slice(0, 200)}`;
      }
      fail(job, message);
    }
  }

  // Ends the answer being written and the waiting ones at once; with a
  // message, their entries end in an error that says why.
  function stopAnswers(message) {
    const jobs = queue.splice(0);
    if (running) {
      jobs.unshift(running.job);
      running.controller.abort(new Error('stopped'));
    }
    if (message) for (const job of jobs) fail(job, message);
  }

  function start() {
    if (local) local.load();
  }

  function close() {
    stopAnswers('Stopped: the server ended.');
  }

  return {
    aiObject,
    start,
    onFinal,
    stopAnswers,
    tellIfNoAnswers,
    close,
    rememberSpoken: (text) => echo.remember(text),
    secretEnvNames: () => PROVIDERS.map((p) => p.keyEnv),
  };
}

module.exports = { createAI, isQuestion, createEchoFilter, buildPrompt, LOCAL_PROMPT, PROVIDERS };
