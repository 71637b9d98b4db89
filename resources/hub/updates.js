'use strict';
// The stand-in's update service is a local feed folder of archives named
// Parlora-<version>.zip (TOLVAN_UPDATE_FEED, else "update-feed" in the data
// folder): the newest is copied into the data folder's "updates" folder,
// with progress, and then offered as ready.

const fs = require('node:fs');
const path = require('node:path');
const { log, dataFolder } = require('./settings');

function versionParts(v) { return v.split('.').map((p) => parseInt(p, 10) || 0); }
function newerVersion(a, b) {
  const x = versionParts(a), y = versionParts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
  }
  return false;
}

// ctx: cfg, clients.
function createUpdates(ctx) {
  const { cfg } = ctx;
  let updateCopy = null;

  // Starts offering the newest update of the feed; false when there is none.
  function offer() {
    let names;
    try { names = fs.readdirSync(cfg.updateFeed); } catch { return false; }
    let best = null;
    for (const name of names) {
      const m = /^Parlora-([0-9A-Za-z.+-]+)\.zip$/.exec(name);
      if (m && (!best || newerVersion(m[1], best.version))) best = { version: m[1], name };
    }
    if (!best) return false;
    if (updateCopy) return true;
    const dir = path.join(cfg.dataDir, 'updates');
    const file = path.join(dir, best.name);
    let bytes;
    try {
      dataFolder(cfg.dataDir, 'updates');
      bytes = fs.readFileSync(path.join(cfg.updateFeed, best.name));
    } catch { return false; }
    const steps = 4;
    updateCopy = { step: 0 };
    const next = () => {
      const step = updateCopy.step;
      if (step < steps) {
        ctx.clients.broadcast({ type: 'update', update: { version: best.version, progress: Math.floor((step * 100) / steps) } });
        updateCopy.step += 1;
        setTimeout(next, 50);
        return;
      }
      try {
        fs.writeFileSync(file, bytes, { mode: 0o600 });
        ctx.clients.broadcast({ type: 'update', update: { version: best.version, progress: 100, ready: true, file } });
      } catch (e) {
        log(`update copy failed: ${e.message}`);
      }
      updateCopy = null;
    };
    next();
    return true;
  }

  return { offer };
}

module.exports = { createUpdates };
