'use strict';
// The trained models in the models folder. The fetcher names what each of
// its models is for in roles.json ({"main": ..., "live": ..., "ai": ...},
// file names in the folder); models placed by hand are told apart by rule:
// the largest whisper model is the main one, the smallest runs live.

const fs = require('node:fs');
const path = require('node:path');
const { log, readSupportFile } = require('./settings');

const ROLES_FILE = 'roles.json';
const MAX_ROLES_FILE = 64 * 1024;

let rolesProblem = '';

// The roles the fetcher recorded; {} when there are none or they cannot be
// read (said once per problem).
function readRoles(modelsDir) {
  let problem = '';
  let roles = {};
  try {
    const j = JSON.parse(readSupportFile(path.join(modelsDir, ROLES_FILE), MAX_ROLES_FILE));
    if (j && typeof j === 'object' && !Array.isArray(j)) roles = j;
    else problem = 'not a JSON object';
  } catch (err) {
    if (err.code !== 'ENOENT') problem = err.message;
  }
  if (problem && problem !== rolesProblem) log(`${ROLES_FILE} in ${modelsDir} is not used: ${problem}`);
  rolesProblem = problem;
  return roles;
}

// The regular file in the models folder a role names, or null.
function roleFile(modelsDir, roles, role) {
  const name = roles[role];
  if (typeof name !== 'string' || !name || name !== path.basename(name) || name === '.' || name === '..') return null;
  const full = path.join(modelsDir, name);
  try { return fs.statSync(full).isFile() ? full : null; } catch { return null; }
}

function regularFiles(modelsDir, pattern) {
  let names = [];
  try { names = fs.readdirSync(modelsDir); } catch { /* no models folder */ }
  const found = [];
  for (const name of names.sort()) {
    if (!pattern.test(name)) continue;
    const full = path.join(modelsDir, name);
    let st;
    try { st = fs.statSync(full); } catch { continue; }
    if (st.isFile()) found.push({ name, path: full, size: st.size });
  }
  return found;
}

// {main, live, vad}: paths, or null for a model that is not there.
function whisperModels(modelsDir) {
  const whisper = [];
  let vad = null;
  for (const f of regularFiles(modelsDir, /^ggml-.*\.bin$/)) {
    if (/^ggml-silero/i.test(f.name)) { if (!vad) vad = f.path; continue; }
    whisper.push(f);
  }
  // The recorded roles hold while the files they name are there.
  const roles = readRoles(modelsDir);
  const main = roleFile(modelsDir, roles, 'main');
  const live = roleFile(modelsDir, roles, 'live');
  if (main && (live || typeof roles.live !== 'string')) return { main, live, vad };
  whisper.sort((a, b) => a.size - b.size);
  if (!whisper.length) return { main: null, live: null, vad };
  return { main: whisper[whisper.length - 1].path, live: whisper.length > 1 ? whisper[0].path : null, vad };
}

// The language model's file: the one named "ai", else the first *.gguf by
// name; null when there is none.
function languageModelFile(modelsDir) {
  const named = roleFile(modelsDir, readRoles(modelsDir), 'ai');
  if (named) return named;
  const found = regularFiles(modelsDir, /\.gguf$/);
  return found.length ? found[0].path : null;
}

module.exports = { whisperModels, languageModelFile };
