// A scripted AI provider on 127.0.0.1 that speaks both wire formats the hub
// uses: chat completions (POST .../chat/completions) and Anthropic's Messages
// API (POST .../v1/messages). What it does with a request is chosen by the
// word after "case " in the question: ok, unauthorized, limited, html500,
// refused, stall, silent, cut, hold (waits for release()).
import http from 'node:http';

export const ANSWER = ['Paris ', 'is the ', 'capital.'];

function chunkEvent(anthropic, text) {
  if (anthropic) return `event: content_block_delta\ndata: ${JSON.stringify({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } })}\n\n`;
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: text }, finish_reason: null }] })}\n\n`;
}

function endEvents(anthropic) {
  if (anthropic) {
    return 'event: content_block_stop\ndata: {"type":"content_block_stop","index":0}\n\n' +
      'event: message_stop\ndata: {"type":"message_stop"}\n\n';
  }
  return `data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] })}\n\ndata: [DONE]\n\n`;
}

export async function scriptedProvider() {
  const requests = [];
  const held = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', async () => {
      let json = {};
      try { json = JSON.parse(body); } catch { /* recorded as it is */ }
      const anthropic = req.url.endsWith('/v1/messages');
      const last = Array.isArray(json.messages) ? json.messages[json.messages.length - 1] : null;
      const question = typeof last?.content === 'string' ? last.content : '';
      const kind = /case (\w+)/.exec(question)?.[1] || 'ok';
      const record = { kind, method: req.method, url: req.url, headers: req.headers, body: json, closedEarly: false };
      requests.push(record);
      res.on('close', () => { if (!res.writableFinished) record.closedEarly = true; });
      const key = req.headers.authorization?.replace(/^Bearer /, '') || req.headers['x-api-key'] || '';
      const stream = () => {
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
        if (anthropic) res.write('event: message_start\ndata: {"type":"message_start","message":{"id":"m1"}}\n\n');
      };
      const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
      switch (kind) {
        case 'ok':
        case 'hold':
          if (kind === 'hold') await new Promise((resolve) => held.push(resolve));
          stream();
          for (const part of ANSWER) {
            if (res.destroyed) return;
            res.write(chunkEvent(anthropic, part));
            await sleep(300);
          }
          res.end(endEvents(anthropic));
          break;
        case 'unauthorized':
          res.writeHead(401, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: `Incorrect API key provided: ${key}` } }));
          break;
        case 'limited':
          res.writeHead(429, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: 'Rate limit reached' } }));
          break;
        case 'html500':
          res.writeHead(500, { 'Content-Type': 'text/html' });
          res.end('<html><head><title>500 Internal Server Error</title></head><body><h1>Internal Server Error</h1></body></html>');
          break;
        case 'refused':
          res.writeHead(400, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: { message: `The model does not exist (key ${key})` } }));
          break;
        case 'stall':
          stream();
          res.write(chunkEvent(anthropic, ANSWER[0]));
          break;  // and nothing more
        case 'silent':
          break;  // no headers at all
        case 'cut':
          stream();
          res.write(chunkEvent(anthropic, ANSWER[0]));
          await sleep(200);
          res.socket.destroy();
          break;
        default:
          res.writeHead(404);
          res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    release() { for (const r of held.splice(0)) r(); },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
