// Loads a GGUF model with node-llama-cpp and prints, as one JSON line, what the
// converter test compares: the next-token probabilities after each prompt token,
// the tokenizer's view of a few texts, the stored chat template and the chat
// wrapper node-llama-cpp picks for it.
//   node llm_load.mjs NODE_MODULES MODEL TOKENS_JSON TEXTS_JSON
import {join} from "node:path";
import {pathToFileURL} from "node:url";

const [modules, modelPath, tokensJson, textsJson] = process.argv.slice(2);
const {getLlama, LlamaChatSession} = await import(pathToFileURL(join(modules, "node-llama-cpp", "dist", "index.js")));

const llama = await getLlama({gpu: false, build: "never", logLevel: "error"});
const model = await llama.loadModel({modelPath});
const context = await model.createContext({contextSize: 256, sequences: 2, threads: 1});
const sequence = context.getSequence();
const tokens = JSON.parse(tokensJson);
const out = await sequence.controlledEvaluate(tokens.map((t) => [t, {generateNext: {probabilities: true}}]));
const probabilities = out.map((o) => {
  const p = new Array(model.fileInfo.metadata.llama.vocab_size).fill(0);
  for (const [token, prob] of o.next.probabilities) p[token] = prob;
  return p;
});
const texts = JSON.parse(textsJson).map((text) => {
  const ids = Array.from(model.tokenize(text, true));
  return {text, ids, back: model.detokenize(model.tokenize(text, false))};
});
const session = new LlamaChatSession({contextSequence: context.getSequence()});
console.log(JSON.stringify({
  probabilities,
  texts,
  template: model.fileInfo.metadata.tokenizer.chat_template,
  wrapper: session.chatWrapper.wrapperName,
  eos: model.tokens.eos,
  bos: model.tokens.bos,
}));
await llama.dispose();
