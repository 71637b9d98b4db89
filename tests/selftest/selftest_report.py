#!/usr/bin/env python3
"""Runs the app's layout self-test on a private X server and checks its report.

  selftest_report.py PARLORA_BINARY normal|no-menubar|visible
"""
import os
import random
import re
import subprocess
import sys
import tempfile
import time

LAYOUT = re.compile(
    r'^(?P<name>.{16}) content (?P<w>\d+)x(?P<h>\d+) \| header y=(?P<hy>-?\d+) h=(?P<hh>\d+) \| '
    r'scroll h=(?P<sh>\d+) \| gaps: above=(?P<a>-?\d+\.\d) mid=(?P<m>-?\d+\.\d) below=(?P<b>-?\d+\.\d) \| '
    r'(?P<verdict>PASS|FAIL)$')
SIZES = [('default', 560, 320), ('wide', 900, 400), ('tall', 540, 780), ('minimum', 540, 140),
         ('very wide', 1400, 240)]


def fail(msg, out=''):
    print('FAIL: ' + msg, file=sys.stderr)
    if out:
        print('--- report\n' + out, file=sys.stderr)
    sys.exit(1)


def start_xvfb():
    """An X server on a display number of its own, once its socket is up."""
    for _ in range(20):
        n = random.randint(100, 899)
        if os.path.exists(f'/tmp/.X{n}-lock') or os.path.exists(f'/tmp/.X11-unix/X{n}'):
            continue
        xvfb = subprocess.Popen(['Xvfb', f':{n}', '-screen', '0', '1280x800x24', '-nolisten', 'tcp',
                                 '-noreset'], stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while time.monotonic() < end and xvfb.poll() is None:
            if os.path.exists(f'/tmp/.X11-unix/X{n}'):
                return xvfb, f':{n}'
            time.sleep(0.05)
        xvfb.kill()
        xvfb.wait()
    fail('Xvfb did not start')


def run(binary, args):
    with tempfile.TemporaryDirectory(prefix='selftest-') as t:
        env = {k: v for k, v in os.environ.items()
               if k not in ('DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY')}
        for name in ('HOME', 'XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME'):
            env[name] = os.path.join(t, name.lower())
            os.makedirs(env[name])
        env['XDG_RUNTIME_DIR'] = os.path.join(t, 'run')
        os.makedirs(env['XDG_RUNTIME_DIR'], mode=0o700)
        xvfb, display = start_xvfb()
        try:
            env['DISPLAY'] = display
            env['QT_QPA_PLATFORM'] = 'xcb'
            proc = subprocess.run([binary, '--selftest'] + args, env=env, capture_output=True,
                                  timeout=240)
            config = os.listdir(env['XDG_CONFIG_HOME'])
        finally:
            xvfb.terminate()
            xvfb.wait()
    return proc.returncode, proc.stdout.decode(), config, proc.stderr.decode(errors='replace')


def main():
    binary, mode = sys.argv[1], sys.argv[2]
    args = {'normal': [], 'no-menubar': ['--no-menubar'], 'visible': ['--visible']}[mode]
    # Another X server on the machine can take over a display number whose
    # lock file went missing; such a start is tried again on a new server.
    for _attempt in range(3):
        rc, out, config, err = run(binary, args)
        if 'could not connect to display' not in err:
            break
    if rc != 0:
        print(err, file=sys.stderr)
    if rc != 0:
        fail(f'exit status {rc}', out)
    lines = out.split('\n')
    if lines[-1] != '':
        fail('the report does not end with a line feed', out)
    lines = lines[:-1]

    if lines[0] != '── Parlora layout self-test ──':
        fail('heading', out)
    for (name, w, h), line in zip(SIZES, lines[1:6]):
        m = LAYOUT.match(line)
        if not m:
            fail(f'layout line for {name}: {line!r}', out)
        if m['name'] != name.ljust(16) or int(m['w']) != w or int(m['h']) != h:
            fail(f'layout line names {m["name"]!r} {m["w"]}x{m["h"]}', out)
        if m['verdict'] != 'PASS' or float(m['a']) or float(m['m']) or float(m['b']):
            fail(f'layout at {name} does not pass: {line}', out)
        if int(m['hy']) + int(m['hh']) != h or int(m['sh']) != int(m['hy']):
            fail(f'layout numbers at {name} do not add up: {line}', out)

    number = r'-?\d+(\.\d)?'
    expected = [
        '✅ layout adapts at every size',
        '',
        '── auto-scroll ──',
        re.compile(rf'^most text hidden below window during speech: ({number}) pt$'),
        re.compile(r'^clear space kept under the text: (\d+) pt$'),
        re.compile(rf'^reader\'s position moved while speech continued: ({number}) pt$'),
        'strip shows the newest words  : true',
        'following paused while reading : true',
        'following resumed at the bottom: true',
        'small nudge bounced back      : true',
        '✅ auto-scroll follows speech and respects the reader',
        '',
        '── click-through ──',
        'clicks pass through the text : true',
        'header buttons still work    : true',
        'menu shows it as on          : ' + ('false' if mode == 'no-menubar' else 'true'),
        'turned off again             : true',
        '❌ enabling click-through would lock the user out' if mode == 'no-menubar'
        else '✅ click-through can be undone from the window',
        '',
        '── code in answers ──',
        '✅ code blocks keep their indentation',
        '',
        '── paste shortcuts ──',
        '✅ Ctrl+V reaches text fields',
        '',
        '── screen share ──',
        'starts hidden from sharing   : ' + ('false' if mode == 'visible' else 'true'),
        # Visible from the start, the first switch hides it and the second
        # shows it again.
        'switch shows it              : ' + ('true' if mode == 'normal' else 'false'),
        'switch hides it again        : ' + ('true' if mode == 'normal' else 'false'),
        '✅ screen share switch works' if mode == 'normal' else '❌ screen share switch is broken',
        'note: this desktop captures every window; the switch is kept as a setting',
    ]
    rest = lines[6:]
    if len(rest) != len(expected):
        fail(f'{len(rest)} lines after the layout, expected {len(expected)}', out)
    values = []
    for got, want in zip(rest, expected):
        if isinstance(want, str):
            if got != want:
                fail(f'line {got!r}, expected {want!r}', out)
        else:
            m = want.match(got)
            if not m:
                fail(f'line {got!r} does not match {want.pattern!r}', out)
            values.append(float(m.group(1)))
    hidden, clear, moved = values
    if not hidden < 1 or not moved < 1:
        fail(f'hidden {hidden}, moved {moved}', out)
    # The clear band is the bottom inset (2.6 times the 18-point font).
    if clear != 47 - max(hidden, 0):
        fail(f'clear space {clear}', out)
    if config:
        fail(f'the self-test saved settings: {config}', out)
    print(out, end='')
    print('PASS')


if __name__ == '__main__':
    main()
