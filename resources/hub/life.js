'use strict';
// The process life: the hub ends on a signal or, under the parent watch, when
// its standard input closes; it keeps its session for the next hub and waits
// for its engines to exit.

const { stopChild, KILL_AFTER_MS } = require('./engines');

// ctx: cfg, children, engines, accounts, session, clients, network.
function createLife(ctx) {
  function shutdown(code) {
    if (ctx.shuttingDown) return;
    ctx.shuttingDown = true;
    ctx.engines.halt();
    ctx.ai.close();
    ctx.accounts.stop();
    ctx.session.keep();
    ctx.clients.closeAll();
    ctx.network.close();
    const live = [...ctx.children].filter((c) => c.exitCode === null && c.signalCode === null);
    let left = live.length;
    const done = () => process.exit(code);
    if (!left) return done();
    for (const child of live) {
      child.once('exit', () => { if (--left === 0) done(); });
      stopChild(child);
    }
    setTimeout(done, KILL_AFTER_MS + 1000).unref();
  }

  function watch() {
    process.on('SIGTERM', () => shutdown(0));
    process.on('SIGINT', () => shutdown(0));
    process.on('SIGHUP', () => shutdown(0));
    if (ctx.cfg.parentWatch) {
      process.stdin.on('data', () => {});
      process.stdin.on('end', () => shutdown(0));
      process.stdin.on('error', () => shutdown(0));
      process.stdin.resume();
    }
  }

  return { shutdown, watch };
}

module.exports = { createLife };
