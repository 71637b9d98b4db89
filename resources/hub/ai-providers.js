'use strict';
// The AI providers reached with an API key: OpenAI, Gemini (its
// OpenAI-compatible endpoint) and Groq through chat completions, Claude
// through Anthropic's Messages API, each streamed as server-sent events.
// Each provider's address is a setting (PROVIDERS[].urlEnv) with the public
// API as its default. The key goes in the request header and nowhere else:
// no log line, message or error text carries it.

const http = require('node:http');
const https = require('node:https');

const FIRST_BYTE_MS = 15000;   // from the request to the response's headers
const STALL_MS = 15000;        // longest quiet while the answer streams
const WHOLE_MS = 60000;        // the whole answer
const MAX_ERROR_BODY = 64 * 1024;
const MAX_SSE_EVENT = 1 << 20;

const PROVIDERS = [
  {
    id: 'claude', name: 'Claude', keyEnv: 'ANTHROPIC_API_KEY', keyPrefix: 'sk-ant-',
    keyHint: 'Create a key in the Anthropic console.',
    wire: 'anthropic', urlEnv: 'ANTHROPIC_BASE_URL', url: 'https://api.anthropic.com',
    models: [{ id: 'claude-haiku-4-5', label: 'Claude Haiku 4.5' }],
  },
  {
    id: 'openai', name: 'OpenAI', keyEnv: 'OPENAI_API_KEY', keyPrefix: 'sk-',
    keyHint: 'Create a key in the OpenAI dashboard.',
    wire: 'openai', urlEnv: 'OPENAI_BASE_URL', url: 'https://api.openai.com/v1',
    models: [{ id: 'gpt-4o-mini', label: 'GPT-4o mini' }],
  },
  {
    id: 'gemini', name: 'Gemini', keyEnv: 'GEMINI_API_KEY', keyPrefix: 'AIza',
    keyHint: 'Create a key in Google AI Studio.',
    wire: 'openai', urlEnv: 'GEMINI_BASE_URL', url: 'https://generativelanguage.googleapis.com/v1beta/openai',
    models: [{ id: 'gemini-2.5-flash', label: 'Gemini 2.5 Flash' }],
  },
  {
    id: 'groq', name: 'Groq', keyEnv: 'GROQ_API_KEY', keyPrefix: 'gsk_',
    keyHint: 'Create a key in the Groq console.',
    wire: 'openai', urlEnv: 'GROQ_BASE_URL', url: 'https://api.groq.com/openai/v1',
    models: [{ id: 'llama-3.1-8b-instant', label: 'Llama 3.1 8B Instant' }],
  },
  {
    id: 'daziv', name: 'Daziv', keyEnv: 'DAZIV_API_KEY', keyPrefix: '',
    keyHint: 'Create a key in your Daziv account.',
    wire: null, models: [{ id: 'default', label: 'Default' }],
  },
];

// A failure the user reads; the text names the provider and never holds the key.
class ProviderError extends Error {}

function isLoopback(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

// The provider's address from its setting: {url} or {problem}. A key only
// travels encrypted, or in plain HTTP to a server on this computer.
function providerAddress(def, env) {
  const text = env[def.urlEnv] || def.url;
  let url;
  try { url = new URL(text); } catch { return { problem: `its address (${def.urlEnv}) is not a web address.` }; }
  if (url.protocol !== 'https:' && !(url.protocol === 'http:' && isLoopback(url.hostname))) {
    return { problem: `its address (${def.urlEnv}) must start with https:// (plain http:// only to a server on this computer).` };
  }
  if (url.username || url.password || url.search || url.hash) {
    return { problem: `its address (${def.urlEnv}) must be a plain address, without a user name, query or fragment.` };
  }
  return { url: url.href.replace(/\/+$/, '') };
}

// A client for one keyed provider: answer({system, user, maxTokens, signal,
// onText}) streams the answer, calling onText(textSoFar), and resolves with
// the whole text; it rejects with a ProviderError, or with the signal's
// reason when the signal ends it.
function createProviderClient(def, key, env) {
  if (!def.wire) {
    return {
      problem: `${def.name} is not supported here: this computer's server cannot reach it. ` +
        'Remove its key to have the model on this computer answer, or add a key for Claude, OpenAI, Gemini or Groq.',
    };
  }
  const address = providerAddress(def, env);
  if (address.problem) return { problem: `${def.name}: ${address.problem}` };
  const model = def.models[0].id;
  return {
    problem: '',
    model,
    answer: (question) => stream(def, key, address.url, model, question),
  };
}

function requestFor(def, key, base, model, { system, user, maxTokens }) {
  if (def.wire === 'anthropic') {
    return {
      url: `${base}/v1/messages`,
      headers: { 'x-api-key': key, 'anthropic-version': '2023-06-01' },
      body: { model, max_tokens: maxTokens, system, messages: [{ role: 'user', content: user }], stream: true },
    };
  }
  return {
    url: `${base}/chat/completions`,
    headers: { Authorization: `Bearer ${key}` },
    body: {
      model, max_tokens: maxTokens, stream: true,
      messages: [{ role: 'system', content: system }, { role: 'user', content: user }],
    },
  };
}

// What an HTTP status means to the user.
function statusReason(def, status, body) {
  if (status === 401 || status === 403) return `the API key was refused (HTTP ${status}). Check the ${def.name} key saved for Parlora.`;
  if (status === 429) return 'too many requests, or the account has no credit left (HTTP 429). Try again in a moment.';
  if (status >= 500) return `the service failed (HTTP ${status}). Try again in a moment.`;
  let detail = '';
  try {
    const j = JSON.parse(body);
    const m = j && (j.error?.message ?? j[0]?.error?.message ?? j.message);
    if (typeof m === 'string') detail = `: ${m.replace(/\s+/g, ' ').trim().slice(0, 200)}`;
  } catch { /* not JSON: the status says it */ }
  return `the request was refused (HTTP ${status}${detail}).`;
}

// One server-sent event's text per call, from a stream of chunks.
function sseParser(onEvent) {
  let buf = '';
  return (chunk) => {
    buf += chunk;
    for (;;) {
      const m = /\r?\n\r?\n/.exec(buf);
      if (!m) break;
      const raw = buf.slice(0, m.index);
      buf = buf.slice(m.index + m[0].length);
      let event = 'message';
      const data = [];
      for (const line of raw.split(/\r?\n/)) {
        if (line.startsWith(':')) continue;
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        if (field === 'event') event = value;
        else if (field === 'data') data.push(value);
      }
      if (data.length && onEvent(event, data.join('\n')) === false) return false;
    }
    if (buf.length > MAX_SSE_EVENT) throw new ProviderError('sent an event too large to read.');
    return true;
  };
}

// Reads one event: {text} to append, {done}, or nothing; throws a reason.
function readEvent(wire, event, data) {
  if (wire === 'anthropic') {
    const j = JSON.parse(data);
    if (event === 'error' || j.type === 'error') {
      const m = j.error?.message;
      throw new ProviderError(`the answer failed${typeof m === 'string' ? `: ${m.slice(0, 200)}` : ''}.`);
    }
    if (j.type === 'content_block_delta' && j.delta?.type === 'text_delta' && typeof j.delta.text === 'string') return { text: j.delta.text };
    if (j.type === 'message_stop') return { done: true };
    return {};
  }
  if (data === '[DONE]') return { done: true };
  const j = JSON.parse(data);
  if (j.error) {
    const m = j.error.message;
    throw new ProviderError(`the answer failed${typeof m === 'string' ? `: ${m.slice(0, 200)}` : ''}.`);
  }
  const choice = Array.isArray(j.choices) ? j.choices[0] : null;
  const out = {};
  if (choice && typeof choice.delta?.content === 'string') out.text = choice.delta.content;
  if (choice && choice.finish_reason) out.finished = true;
  return out;
}

function stream(def, key, base, model, question) {
  const { signal, onText } = question;
  const req = requestFor(def, key, base, model, question);
  const url = new URL(req.url);
  const payload = Buffer.from(JSON.stringify(req.body));
  const lib = url.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    if (signal?.aborted) { reject(signal.reason); return; }
    let text = '';
    let finished = false;   // the provider said the answer is complete
    let settled = false;
    let stallTimer = null;
    let request = null;
    const end = (err) => {
      if (settled) return;
      settled = true;
      clearTimeout(firstByteTimer);
      clearTimeout(wholeTimer);
      clearTimeout(stallTimer);
      signal?.removeEventListener('abort', onAbort);
      if (request) request.destroy();
      if (err) {
        // The key never reaches a message, whatever a provider echoed.
        if (err instanceof ProviderError) err.message = `${def.name}: ${err.message}`.split(key).join('…');
        reject(err);
      } else {
        resolve(text);
      }
    };
    const fail = (reason) => end(new ProviderError(reason));
    const firstByteTimer = setTimeout(() => fail(`no answer within ${FIRST_BYTE_MS / 1000} s.`), FIRST_BYTE_MS);
    const wholeTimer = setTimeout(() => fail(`the answer took longer than ${WHOLE_MS / 1000} s.`), WHOLE_MS);
    const onAbort = () => end(signal.reason);
    signal?.addEventListener('abort', onAbort, { once: true });

    const stalled = () => {
      clearTimeout(stallTimer);
      stallTimer = setTimeout(() => fail(`the answer stopped arriving (nothing for ${STALL_MS / 1000} s).`), STALL_MS);
    };

    try {
      request = lib.request(url, {
        method: 'POST',
        headers: { ...req.headers, 'Content-Type': 'application/json', Accept: 'text/event-stream', 'Content-Length': payload.length },
      });
    } catch (err) {
      fail(err.code === 'ERR_INVALID_CHAR' ? 'the saved key has characters no key can have.' : 'the request could not be made.');
      return;
    }
    request.on('error', (err) => {
      if (settled) return;
      fail(text || finished ? 'the connection closed before the answer was complete.'
        : `could not reach ${url.host} (${err.code || 'connection failed'}).`);
    });
    request.on('response', (res) => {
      clearTimeout(firstByteTimer);
      if (res.statusCode !== 200) {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { if (body.length < MAX_ERROR_BODY) body += c; });
        res.on('end', () => fail(statusReason(def, res.statusCode, body)));
        res.on('error', () => fail(statusReason(def, res.statusCode, body)));
        stalled();
        return;
      }
      stalled();
      let done = false;
      const feed = sseParser((event, data) => {
        let ev;
        try {
          ev = readEvent(def.wire, event, data);
        } catch (err) {
          if (err instanceof ProviderError) throw err;
          throw new ProviderError('sent an answer that could not be read.');
        }
        if (ev.finished) finished = true;
        if (ev.text) { text += ev.text; onText?.(text); }
        if (ev.done) { done = true; return false; }
        return true;
      });
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        if (settled) return;
        stalled();
        try {
          if (!feed(chunk)) end();
        } catch (err) {
          end(err instanceof ProviderError ? err : new ProviderError('sent an answer that could not be read.'));
        }
      });
      res.on('end', () => {
        if (done || finished) end();
        else fail('the connection closed before the answer was complete.');
      });
      res.on('aborted', () => fail('the connection closed before the answer was complete.'));
      res.on('error', () => fail('the connection closed before the answer was complete.'));
    });
    request.end(payload);
  });
}

module.exports = { PROVIDERS, ProviderError, createProviderClient, FIRST_BYTE_MS, STALL_MS, WHOLE_MS };
