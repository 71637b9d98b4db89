'use strict';
// Viewers and recorders: their sockets, what viewers are told and what they
// ask for. Only the newest recorder feeds the engine.

const http = require('node:http');
const { HOST, log, MODES, APP_MODES } = require('./settings');

const MAX_VIEWER_BACKLOG = 4 << 20;  // bytes queued for a viewer that stopped reading
// When the last recorder leaves mid-utterance the engine gets this much
// silence to end it with a final; a partial still there after
// FINISH_WAIT_MS is cleared for the viewers.
const TRAILING_SILENCE_BYTES = 16000 * 2 * 1.5;
const FRAME_BYTES = 3200;
const FINISH_WAIT_MS = 5000;

// ctx: cfg, state, session, engines, accounts, ai, updates, network.
function createClients(ctx) {
  const { cfg, state, session } = ctx;
  const viewers = new Set();
  const recorders = [];  // newest last
  let finishTimer = null;
  const chatter = (text) => { if (!cfg.quiet) log(text); };

  // A viewer that stops reading would make the hub queue without end: once its
  // backlog passes the bound it is disconnected (on reconnecting it gets the
  // history again).
  function sendText(ws, text) {
    if (ws.readyState !== 1) return;
    if (ws.bufferedAmount > MAX_VIEWER_BACKLOG) {
      log(`a viewer stopped reading (${ws.bufferedAmount} bytes queued); disconnecting it`);
      viewers.delete(ws);
      ws.terminate();
      return;
    }
    ws.send(text);
  }
  function send(ws, msg) { sendText(ws, JSON.stringify(msg)); }
  function broadcast(msg) {
    const text = JSON.stringify(msg);
    for (const ws of viewers) sendText(ws, text);
  }
  function broadcastStatus(stateName, reason) {
    const msg = { type: 'status', state: stateName };
    if (reason) msg.reason = reason;
    broadcast(msg);
  }

  function historyMessage() {
    const ai = ctx.ai.aiObject();
    return {
      type: 'history',
      entries: session.entries.map((e) => {
        const out = { id: e.id, kind: e.kind, text: e.text };
        if (e.kind === 'ai') { out.question = e.question; out.state = e.state; }
        return out;
      }),
      partial: session.partial,
      recorderOnline: recorders.length > 0,
      mode: state.mode,
      account: ctx.accounts.accountJSON(),
      appMode: state.appMode,
      ai,
      ...(({ type, ...rest }) => rest)(ctx.engines.message()),
    };
  }

  // A viewer on the network (a phone's) only reads: the commands change the
  // session or the hub, and come from this computer.
  function onViewerMessage(ws, data, isBinary, network) {
    if (isBinary || network) return;
    let msg;
    try { msg = JSON.parse(data.toString('utf8')); } catch { return; }
    if (!msg || typeof msg !== 'object' || typeof msg.type !== 'string') return;
    switch (msg.type) {
      case 'set-mode':
        if (MODES.includes(msg.mode) && msg.mode !== state.mode) {
          state.mode = msg.mode;
          ctx.engines.restart();
        }
        broadcast({ type: 'mode', mode: state.mode });
        break;
      case 'set-engine':
        if (typeof msg.engine === 'string' && msg.engine !== state.engine && ctx.engines.available().includes(msg.engine)) {
          state.engine = msg.engine;
          ctx.engines.restart();
        }
        broadcast(ctx.engines.message());
        break;
      case 'set-app-mode': {
        const before = state.appMode;
        if (APP_MODES.includes(msg.appMode)) state.appMode = msg.appMode;
        if (state.appMode !== 'autoai' && before === 'autoai') ctx.ai.stopAnswers('Stopped: Auto AI was turned off.');
        broadcast({ type: 'app-mode', appMode: state.appMode, ai: ctx.ai.aiObject() });
        if (state.appMode === 'autoai' && before !== 'autoai') ctx.ai.tellIfNoAnswers();
        break;
      }
      case 'clear-session':
        ctx.ai.stopAnswers();
        session.clear();
        break;
      case 'check-update':
        if (cfg.updates && cfg.updateFeed && ctx.updates.offer()) break;
        send(ws, {
          type: 'notice',
          text: cfg.updates ? 'No update service is configured for this local server.'
            : 'Updates are turned off for this build.',
        });
        break;
      case 'speaking':
        if (typeof msg.text === 'string' && msg.text.trim()) ctx.ai.rememberSpoken(msg.text);
        break;
      default:
        break;
    }
  }

  function onViewer(ws, network) {
    viewers.add(ws);
    chatter(`viewer connected (${viewers.size})`);
    send(ws, historyMessage());
    ws.on('message', (data, isBinary) => onViewerMessage(ws, data, isBinary, network));
    ws.on('close', () => { viewers.delete(ws); chatter(`viewer left (${viewers.size})`); });
    ws.on('error', () => {});
  }

  function onRecorder(ws, source) {
    recorders.push(ws);
    chatter(`recorder connected (${source || 'unknown source'})`);
    if (recorders.length === 1) broadcastStatus('recorder-online');
    ws.on('message', (data, isBinary) => {
      if (isBinary && recorders[recorders.length - 1] === ws) ctx.engines.feed(data);
    });
    ws.on('close', () => {
      const i = recorders.indexOf(ws);
      if (i >= 0) recorders.splice(i, 1);
      chatter('recorder left');
      if (!recorders.length) {
        broadcastStatus('recorder-offline');
        if (session.partial) finishUtterance();
      }
    });
    ws.on('error', () => {});
  }

  // The words of an utterance cut off by its recorder leaving: the engine
  // hears the silence that ends an utterance, or the partial goes.
  function finishUtterance() {
    const silence = Buffer.alloc(FRAME_BYTES);
    for (let n = 0; n < TRAILING_SILENCE_BYTES; n += FRAME_BYTES) ctx.engines.feed(silence);
    clearTimeout(finishTimer);
    finishTimer = setTimeout(() => {
      if (recorders.length || !session.partial) return;
      session.partial = '';
      broadcast({ type: 'partial', text: '' });
    }, FINISH_WAIT_MS);
    finishTimer.unref();
  }

  // Sockets: viewers and recorders. From the network they need the pairing
  // code, and the app's own sockets (its viewer, its system-audio recorder)
  // are not offered there.
  function onUpgrade(wss, req, socket, head, network) {
    const refuse = (status) => socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\n\r\n`);
    socket.on('error', () => { /* the client went away */ });
    let url;
    try { url = new URL(req.url, `http://${HOST}`); } catch { url = null; }
    if (network) {
      const refusal = url ? ctx.network.pairingRefusal(req, url) : { status: 403 };
      if (refusal) return refuse(refusal.status);
    }
    const role = url && url.pathname === '/' ? url.searchParams.get('role') : null;
    const appOwn = network && ((role === 'viewer' && url.searchParams.get('client') === 'mac-app') ||
      (role === 'recorder' && url.searchParams.get('source') === 'system'));
    if ((role !== 'viewer' && role !== 'recorder') || appOwn || !ctx.network.originAllowed(req.headers.origin, network)) {
      return refuse(403);
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (role === 'viewer') onViewer(ws, network);
      else onRecorder(ws, url.searchParams.get('source'));
    });
  }

  // Closes every socket, for the hub's end.
  function closeAll() {
    for (const ws of [...viewers, ...recorders]) { try { ws.close(1001); } catch { /* gone */ } }
  }

  return {
    broadcast, broadcastStatus, onUpgrade, closeAll,
    recorderOnline: () => recorders.length > 0,
  };
}

module.exports = { createClients };
