// The phone of the app's end-to-end test: Chromium in the phone's network
// namespace opens the link, presses Start and prints the page's state line
// each time it changes, until its standard input ends.
// Usage (HUB_DIR set): node phone_driver.mjs CHROMIUM PID URL WAV CERT_FILE FOLDER
import fs from 'node:fs';
import { phoneBrowser } from '../hub/phone-browser.mjs';

const [chromium, pid, url, wav, certFile, root] = process.argv.slice(2);
const chrome = await phoneBrowser(chromium, pid, root, wav, fs.readFileSync(certFile, 'utf8'));
let ended = false;
process.stdin.on('end', () => { ended = true; }).resume();
await chrome.open(url);
await chrome.evaluate('document.getElementById("go").click()');
let last = null;
while (!ended) {
  const state = await chrome.state();
  if (state !== last) process.stdout.write(`${state}\n`);
  last = state;
  await new Promise((r) => setTimeout(r, 100));
}
await chrome.close();
