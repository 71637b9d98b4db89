// The recorder and calibration pages in a real headless Chromium whose fake
// microphone plays espeak-ng speech.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, fakeEngine, startHub, Viewer, until, WebSocket, browserMicrophone } from './helpers.mjs';

const CHROMIUM = process.env.TOLVAN_TEST_CHROMIUM;

async function browser(root, wav) {
  const profile = path.join(root, 'profile');
  const proc = spawn(CHROMIUM, [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required',
    '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank',
  ], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: path.join(root, 'config'), XDG_CACHE_HOME: path.join(root, 'cache') },
  });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((r) => proc.on('exit', r));
  const portFile = path.join(profile, 'DevToolsActivePort');
  const port = await until(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').split('\n')[0], `devtools port\n${stderr}`);
  const targets = await until(async () => {
    const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    return list.find((x) => x.type === 'page');
  }, 'a page target');
  const ws = new WebSocket(targets.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
  let next = 1;
  const calls = new Map();
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    if (m.id && calls.has(m.id)) { calls.get(m.id)(m); calls.delete(m.id); }
  });
  const call = (method, params = {}) => new Promise((resolve) => {
    const id = next++;
    calls.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  });
  const evaluate = async (expression) => (await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })).result?.result?.value;
  return {
    async open(url) {
      await call('Page.navigate', { url });
      await until(async () => (await evaluate('document.readyState')) === 'complete' && (await evaluate('!!document.getElementById("go")')), 'page loaded');
    },
    evaluate,
    state: () => evaluate('document.getElementById("state").textContent'),
    async close() { ws.close(); proc.kill('SIGTERM'); await exited; },
  };
}

test('the recorder page streams the microphone to the engine; the calibration page saves a WAV', { skip: !CHROMIUM && 'no chromium' }, async (t) => {
  const root = tempDir();
  const wav = browserMicrophone(root, 'Hello from the browser microphone. This is a test.');

  const hub = await startHub(root, { TOLVAN_WHISPER_BIN: fakeEngine(root, 'whisper') });
  t.after(() => hub.stop());
  const chrome = await browser(root, wav);
  t.after(() => chrome.close());
  const v = new Viewer(hub.info.localPort);
  await v.type('history');

  await chrome.open(hub.info.recorderURL);
  await chrome.evaluate('document.getElementById("go").click()');
  await v.waitFor((m) => m.type === 'status' && m.state === 'recorder-online', 'recorder-online');
  const final = await v.type('final');
  assert.equal(final.text, 'utterance 1');
  assert.ok(final.end - final.start > 0.5, 'a whole utterance, not clicks');
  assert.match(await chrome.state(), /Recording/);
  const mark = v.mark();
  await chrome.evaluate('document.getElementById("go").click()');
  await v.waitFor((m) => m.type === 'status' && m.state === 'recorder-offline', 'recorder-offline', mark);

  await chrome.open(`http://127.0.0.1:${hub.info.localPort}/c`);
  assert.match(await chrome.evaluate('document.getElementById("title").textContent'), /Voice Calibration/);
  await chrome.evaluate('document.getElementById("go").click()');
  await until(async () => /Recording/.test(await chrome.state()), 'calibration recording');
  await new Promise((r) => setTimeout(r, 2500));
  await chrome.evaluate('document.getElementById("go").click()');
  await until(async () => /Saved/.test(await chrome.state()), 'saved');
  const dir = path.join(hub.dataDir, 'calibration', 'recordings');
  const [file] = fs.readdirSync(dir);
  const data = fs.readFileSync(path.join(dir, file));
  assert.equal(data.toString('latin1', 0, 4), 'RIFF');
  assert.equal(data.readUInt32LE(24), 16000);
  assert.equal(data.readUInt16LE(22), 1);
  assert.equal(data.readUInt32LE(40), data.length - 44);
  assert.equal((data.length - 44) % 3200, 0);
  let peak = 0;
  for (let i = 44; i < data.length; i += 2) peak = Math.max(peak, Math.abs(data.readInt16LE(i)));
  assert.ok(peak > 1000, `speech in the recording (peak ${peak})`);
});
