// The headless run of the main job against the built tree: the hub, its
// engine and espeak-ng speech over the recorder socket give transcript lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BUILD = process.env.DEMO_BUILD_DIR;
const SCRIPT = path.join(path.dirname(new URL(import.meta.url).pathname), '..', '..', 'scripts', 'headless-demo.mjs');

test('the headless demo prints the transcript lines a viewer receives, then the engine\'s event lines', { skip: !BUILD && 'no build tree' }, async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'demo-test-'));
  try {
    const env = { ...process.env, TMPDIR: tmp, HOME: tmp, XDG_DATA_HOME: path.join(tmp, 'data') };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY']) delete env[k];
    const child = spawn(process.execPath, [SCRIPT, BUILD], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { err += c; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0, `${out}\n${err}`);

    const lines = out.split('\n');
    const at = lines.indexOf('Transcript lines, as a viewer receives them:');
    assert.ok(at > 0, out);
    const transcript = [];
    for (const l of lines.slice(at + 1)) {
      const m = /^ {2}\[(\d+)\] (\S.*)$/.exec(l);
      if (!m) break;
      if (!m[2].startsWith('revised: ')) transcript.push({ id: Number(m[1]), text: m[2] });
    }
    assert.ok(transcript.length >= 1, out);
    const ids = transcript.map((t) => t.id);
    assert.deepEqual(ids, [...ids].sort((a, b) => a - b), 'lines in order');

    // With the trained whisper models the lines are the words spoken.
    if (/with the whisper engine/.test(out)) {
      const printed = lines.slice(at + 1).filter((l) => /^ {2}\[\d+\] /.test(l)).join(' ').toLowerCase();
      assert.match(printed, /good morning everyone/, out);
      assert.match(printed, /quarterly numbers before the break/, out);
    }
    // With no real whisper model in the app folder, the system speech engine
    // transcribed; the whisper engine's own lines follow, with the note.
    if (/system speech engine/.test(out)) {
      assert.match(out, /random weights/);
      const events = lines.filter((l) => l.startsWith('  {')).map((l) => JSON.parse(l));
      assert.equal(events[0].type, 'ready');
      assert.ok(events.some((e) => e.type === 'final'), out);
    }
    assert.deepEqual(fs.readdirSync(tmp).filter((f) => f.startsWith('parlora-demo-')), [], 'the demo cleans up');
    assert.ok(!fs.existsSync(path.join(tmp, 'data', 'Parlora')), 'the demo leaves the user\'s support folder alone');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
