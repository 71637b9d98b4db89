// Whether the local model answers the question just heard when earlier
// questions are among the lines heard before it. The 24 questions of
// questions.json are asked in turn (general, context, resume, ...), each with
// the hub's local prompt and, in one of three layouts, the final lines a
// meeting would have given before it:
//   back-to-back  the six questions asked before it;
//   spaced        questions and meeting sentences in turn;
//   just-before   five meeting sentences, then the previous question.
// Each prompt form runs on a fresh context of its own: "provider" is the
// prompt a provider gets (cut to the local model's limits), "local" the one
// the hub gives the local model. Greedy
// answers, at most 96 tokens, one thread (pin it with taskset). Counts: right
// answers (the expected fact), answers that hold an earlier heard question's
// fact that the same question without earlier questions does not give,
// answers that repeat the instructions, answers that open with a speaker's
// name ("Daniel:").
//
//   node follow_questions.mjs --modules NODE_MODULES --hub HUB_DIR MODEL.gguf [--verbose 1]
import fs from 'node:fs';
import path from 'node:path';
import {createRequire} from 'node:module';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {benchInputs, isRight} from './compare_models.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MAX_TOKENS = 96;
const HEARD = 6;
const LAYOUTS = ['back-to-back', 'spaced', 'just-before'];
const ECHO = /answer the question|question just heard|heard just before|about the meeting:|resume:|answered already|I.ll answer|I.ll keep my answer/i;
const SPEAKER = /^\s*[A-Z][a-z]+( [A-Z][a-z]+)?:/;

const o = {models: []};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  if (argv[i].startsWith('--')) o[argv[i].slice(2)] = argv[++i];
  else o.models.push(argv[i]);
}

const {buildPrompt, LOCAL_PROMPT} = createRequire(import.meta.url)(path.resolve(o.hub, 'ai.js'));
const inp = benchInputs();
const context = {style: inp.style, meeting: inp.context, resume: inp.resume};
const sentences = fs.readFileSync(path.join(HERE, 'meeting-speech.txt'), 'utf8').trim().split('\n');
const kinds = ['general', 'context', 'resume'];
const order = [];
for (let i = 0; ; i++) {
  const round = kinds.map((k) => inp.questions.filter((q) => q.kind === k)[i]).filter(Boolean);
  if (!round.length) break;
  order.push(...round);
}

// {item, lines: [{text, asked}]} for each question after the first.
function cases(layout) {
  const out = [];
  let finals = [];
  let s = 0;
  const say = () => finals.push({text: sentences[s++ % sentences.length], asked: false});
  for (const [i, item] of order.entries()) {
    if (layout === 'spaced') say();
    if (layout === 'just-before') {
      finals = [];
      for (let j = 0; j < HEARD - 1; j++) say();
      if (i) finals.push({text: order[i - 1].q, asked: true});
    }
    if (i) out.push({item, lines: finals.slice(-HEARD)});
    if (layout !== 'just-before') finals.push({text: item.q, asked: true});
  }
  return out;
}

const forms = {
  provider: (lines, q) => buildPrompt(context, lines, q, {limits: LOCAL_PROMPT.limits}),
  local: (lines, q) => buildPrompt(context, lines, q, LOCAL_PROMPT),
};

const {getLlama, LlamaChatSession} = await import(
  pathToFileURL(path.join(o.modules, 'node-llama-cpp', 'dist', 'index.js')));
const llama = await getLlama({gpu: false, build: 'never', logLevel: 'error'});
const model = await llama.loadModel({modelPath: o.models[0]});
for (const [name, form] of Object.entries(forms)) {
  const ctx = await model.createContext({contextSize: 4096, threads: 1});
  const session = new LlamaChatSession({contextSequence: ctx.getSequence()});
  const ask = async ({system, user}) => {
    session.setChatHistory([{type: 'system', text: system}]);
    return (await session.prompt(user, {maxTokens: MAX_TOKENS, temperature: 0})).trim();
  };
  const alone = new Map();
  for (const item of order) alone.set(item.q, await ask(form(inp.transcript.map((text) => ({text, asked: false})), item.q)));
  const plain = order.filter((item) => isRight(alone.get(item.q), item.expect)).length;
  const parts = [];
  const total = {n: 0, right: 0, earlier: 0, echo: 0, speaker: 0};
  for (const layout of LAYOUTS) {
    const c = {n: 0, right: 0, earlier: 0, echo: 0, speaker: 0};
    for (const {item, lines} of cases(layout)) {
      const text = await ask(form(lines, item.q));
      const right = isRight(text, item.expect);
      const earlier = !right && order.some((p) => lines.some((l) => l.text === p.q) &&
        isRight(text, p.expect) && !isRight(alone.get(item.q), p.expect));
      c.n++;
      c.right += right;
      c.earlier += earlier;
      c.echo += ECHO.test(text);
      c.speaker += SPEAKER.test(text);
      if (o.verbose && (!right || ECHO.test(text) || SPEAKER.test(text))) {
        console.error(`  ${name} ${layout}: ${item.q} -> ${JSON.stringify(text.slice(0, 140))}${earlier ? ' (earlier)' : ''}`);
      }
    }
    for (const k of Object.keys(total)) total[k] += c[k];
    parts.push(`${layout} ${c.right}/${c.n} right, ${c.earlier} earlier, ${c.echo} echo, ${c.speaker} speaker`);
  }
  console.log(`${name}: alone ${plain}/${order.length} right; ${parts.join('; ')}; ` +
    `all ${total.right}/${total.n} right, ${total.earlier} earlier, ${total.echo} echo, ${total.speaker} speaker`);
  await ctx.dispose();
}
await llama.dispose();
