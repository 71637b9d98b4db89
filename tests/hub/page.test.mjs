// The recorder page's audio worklet, run outside a browser: it must turn
// any device rate into 16 kHz mono s16le frames of 3200 bytes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { HUB_DIR } from './helpers.mjs';

const page = fs.readFileSync(path.join(HUB_DIR, 'recorder.html'), 'utf8');
const source = /const workletSource = `([\s\S]*?)`;/.exec(page)[1];

function load(rate) {
  const registered = {};
  const ctx = {
    sampleRate: rate,
    AudioWorkletProcessor: class { constructor() { this.port = { posted: [], postMessage(b) { this.posted.push(b); } }; } },
    registerProcessor: (name, cls) => { registered[name] = cls; },
    DataView, ArrayBuffer, Math,
  };
  vm.runInNewContext(source, ctx);
  return new registered.pcm16k();
}

for (const { rate, channels } of [{ rate: 48000, channels: 1 }, { rate: 44100, channels: 2 }, { rate: 16000, channels: 1 }]) {
  test(`${rate} Hz, ${channels} channel(s): one second gives ten 3200-byte frames of the same tone`, () => {
    const proc = load(rate);
    const f = 440;
    for (let start = 0; start < rate; start += 128) {
      const n = Math.min(128, rate - start);
      const chans = [];
      for (let c = 0; c < channels; c++) {
        const ch = new Float32Array(n);
        for (let i = 0; i < n; i++) ch[i] = 0.5 * Math.sin(2 * Math.PI * f * (start + i) / rate);
        chans.push(ch);
      }
      assert.equal(proc.process([chans]), true);
    }
    assert.equal(proc.process([]), true, 'no input keeps the node alive');
    const frames = proc.port.posted;
    assert.ok(frames.length === 10 || frames.length === 9, `frames: ${frames.length}`);
    for (const b of frames) assert.equal(b.byteLength, 3200);
    // Compare with the tone sampled at 16 kHz, allowing the averaging's small lag.
    const out = Buffer.concat(frames.map((b) => Buffer.from(b)));
    let best = 0;
    for (let lag = 0; lag <= 2; lag++) {
      let dot = 0, aa = 0, bb = 0;
      for (let i = 100; i < out.length / 2 - 10; i++) {
        const a = out.readInt16LE(2 * i) / 32767;
        const b = 0.5 * Math.sin(2 * Math.PI * f * (i - lag * 0.5) / 16000);
        dot += a * b; aa += a * a; bb += b * b;
      }
      best = Math.max(best, dot / Math.sqrt(aa * bb));
    }
    assert.ok(best > 0.98, `correlation ${best}`);
    const peak = Math.max(...Array.from({ length: out.length / 2 }, (_, i) => Math.abs(out.readInt16LE(2 * i))));
    assert.ok(peak > 0.45 * 32767 && peak <= 0.5 * 32767 + 2, `peak ${peak}`);
  });
}

test('full-scale input is clipped, not wrapped', () => {
  const proc = load(16000);
  for (let k = 0; k < 13; k++) proc.process([[new Float32Array(128).fill(k % 2 ? 1.5 : -1.5)]]);
  const out = Buffer.from(proc.port.posted[0]);
  for (let i = 0; i < 1600; i++) assert.ok(Math.abs(out.readInt16LE(2 * i)) === 32767);
});
