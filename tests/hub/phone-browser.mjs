// Chromium in a phone's network namespace (nsenter), driven over its
// DevTools pipe: its DevTools port would be on the phone's own loopback. The
// hub's certificate is accepted as the user's "Proceed" would.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import path from 'node:path';
import { until, WAIT } from './helpers.mjs';

// `chromium`: the program; `pid`: a process in the phone's namespace; `root`:
// a folder for its profile; `wav`: what its fake microphone plays.
export async function phoneBrowser(chromium, pid, root, wav, certPem) {
  const spki = crypto.createHash('sha256')
    .update(new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
  const proc = spawn('nsenter', ['-t', String(pid), '-n', chromium,
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    `--use-file-for-fake-audio-capture=${wav}`, '--autoplay-policy=no-user-gesture-required',
    // the user's "Proceed": this one certificate is accepted
    `--ignore-certificate-errors-spki-list=${spki}`,
    '--remote-debugging-pipe', `--user-data-dir=${path.join(root, 'profile')}`, 'about:blank'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
    env: { ...process.env, HOME: root, XDG_CONFIG_HOME: path.join(root, 'config'), XDG_CACHE_HOME: path.join(root, 'cache') },
  });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((r) => proc.on('exit', r));
  let next = 1;
  let pending = Buffer.alloc(0);
  const calls = new Map();
  proc.stdio[4].on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    let i;
    while ((i = pending.indexOf(0)) >= 0) {
      const m = JSON.parse(pending.subarray(0, i).toString());
      pending = pending.subarray(i + 1);
      if (m.id && calls.has(m.id)) { calls.get(m.id)(m); calls.delete(m.id); }
    }
  });
  const call = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = next++;
    const timer = setTimeout(() => reject(new Error(`no answer to ${method}\n${stderr.slice(-2000)}`)), WAIT);
    calls.set(id, (m) => { clearTimeout(timer); resolve(m); });
    proc.stdio[3].write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
  });
  const { result: { targetId } } = await call('Target.createTarget', { url: 'about:blank' });
  const { result: { sessionId } } = await call('Target.attachToTarget', { targetId, flatten: true });
  const evaluate = async (expression) =>
    (await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true }, sessionId)).result?.result?.value;
  return {
    async open(url) {
      await call('Page.navigate', { url }, sessionId);
      await until(async () => (await evaluate('document.readyState')) === 'complete' && (await evaluate('!!document.getElementById("go")')), `page ${url}`);
    },
    evaluate,
    state: () => evaluate('document.getElementById("state").textContent'),
    async close() { proc.kill('SIGTERM'); await exited; },
  };
}

