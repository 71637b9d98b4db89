// The hub with the real system speech engine and no whisper model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startHub, Viewer, recorder, sendPCM, speech, silence } from './helpers.mjs';

const BIN = process.env.TOLVAN_TEST_ASR_BIN;
const LONG = 240000;

test('real system speech engine: speech yields final lines with ids from the hub', { skip: !BIN && 'no engine built' }, async (t) => {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'models'));
  const hub = await startHub(root, { TOLVAN_ASR_BIN: BIN, TOLVAN_WHISPER_BIN: path.join(root, 'none') });
  t.after(() => hub.stop());
  assert.equal(hub.info.engine, 'apple');
  const v = new Viewer(hub.info.localPort);
  const h = await v.type('history');
  assert.deepEqual([h.engine, h.engines], ['apple', ['apple']]);
  await v.waitFor((m) => m.type === 'ready', 'engine ready', 0, LONG);

  const rec = await recorder(hub.info.localPort);
  const pcm = Buffer.concat([speech(root, 'Good morning everyone, let us look at the numbers.'), silence(2)]);
  await sendPCM(rec, pcm);
  const first = await v.waitFor((m) => m.type === 'final', 'final', 0, LONG);
  assert.equal(first.id, 1);
  assert.ok(first.text.trim().length > 0);
  const mark = v.mark();
  await sendPCM(rec, pcm);
  const second = await v.waitFor((m) => m.type === 'final', 'second final', mark, LONG);
  assert.equal(second.id, 2);
  rec.close();
  assert.deepEqual(await hub.stop(), { code: 0, signal: null });
});
