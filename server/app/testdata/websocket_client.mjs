// An independent websocket client (npm "ws") for the server's process tests.
//   node websocket_client.mjs <node_modules folder> <plan as JSON>
// Plan: {"url", "origin", "mode": "script" | "churn" | "hold", ...}
//   script: {"steps": [...]} runs the steps on one connection and records what arrives.
//     steps: {"wait": ms} | {"send": text} | {"sendBinary": bytes} | {"sendRepeat": [text, count]}
//            | {"sendWideObject": keys} (one JSON object of that many distinct short keys)
//            | {"ack": "last" | number, "offset": n, "sizes": {...}} | {"autoAck": bool}
//            | {"waitFor": "frame" | "close" | "pong" | <message_type> | {<key>: <value>, ...},
//               "timeout": ms}   (an object matches a JSON message holding each key's value;
//                                 a value {"$size": n} matches an object or array of n entries,
//                                 {"$atLeast": n} a number of at least n)
//            | {"frames": n, "timeout": ms} (waits for n more image messages)
//            | {"http": {"method", "path", "body"}} (a request to the server, the connection open;
//               noted as an "http" event with its status and answer; later waits look past it)
//            | {"signal": [pid, "SIGKILL"]} (sent to that process, noted as a "signalled" event)
//            | {"close": code}
//   churn: {"clients": n, "seconds": s}: n clients connect again and again and reset each
//          connection (TCP RST) at a random moment, mostly in the middle of a frame.
//   hold: {"clients": n, "seconds": s}: n clients stay connected until the server closes them;
//         "keepEvents": false reports none of their events (a long hold).
//   Any mode: "autoAck": true acknowledges every image message at once, or after "ackDelay":
//   [min, max] ms, with "ackSizes" as its "displayImageSizes" when given; "frameLog": path appends
//   each image message's frame number to that file as a line, as it arrives.
// Prints one JSON object: {"clients": [{"events": [...]}, ...], ...}.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const WebSocket = require(path.join(process.argv[2], 'ws'));
const plan = JSON.parse(process.argv[3]);
const url = plan.url ?? 'ws://localhost:53117/websocket/connect';
const start = Date.now();
const now = () => Date.now() - start;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The image message: header (24), per camera a 56-byte header and its JPEG, footer (24).
function describeBinary(data) {
  const bytes = Buffer.from(data);
  const event = { kind: 'binary', t: now(), size: bytes.length, type: bytes[0] };
  if (bytes[0] === 0 && bytes.length >= 24) {
    event.frame_number = Number(bytes.readBigInt64LE(8));
    event.number_of_cameras = bytes.readInt32LE(16);
    event.cameras = [];
    let offset = 24;
    for (let i = 0; i < event.number_of_cameras && offset + 56 <= bytes.length; i++) {
      const jpeg = bytes.readInt32LE(offset + 48);
      event.cameras.push({
        type: bytes[offset],
        camera_id: bytes.subarray(offset + 16, offset + 32).toString('utf8').replace(/\0+$/, ''),
        width: bytes.readInt32LE(offset + 36),
        height: bytes.readInt32LE(offset + 40),
        jpeg,
        jpeg_starts_ok: bytes[offset + 56] === 0xff && bytes[offset + 57] === 0xd8,
      });
      offset += 56 + jpeg;
    }
    event.footer_type = bytes[offset];
  }
  return event;
}

function describeText(text) {
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    return { kind: 'text', t: now(), text };
  }
  if (json && json.message_type === 'log_record') {
    return { kind: 'json', t: now(), message_type: 'log_record', key_count: Object.keys(json).length,
             levelno: json.levelno, message: String(json.message).slice(0, 300) };
  }
  return { kind: 'json', t: now(), message_type: json?.message_type, json };
}

// An automatic acknowledgement, with the display sizes "ackSizes" when given. With "ackDelay":
// [min, max] ms each image is acknowledged that long after it came, as a browser that draws first
// does; one drawn asynchronously may be acknowledged after a later one.
function autoAck(ws, frameNumber) {
  const ack = { frameNumber };
  if (plan.ackSizes !== undefined) ack.displayImageSizes = plan.ackSizes;
  const send = () => ws.readyState === WebSocket.OPEN && ws.send(JSON.stringify(ack));
  if (plan.ackDelay === undefined) return send();
  const [least, most] = plan.ackDelay;
  setTimeout(send, least + Math.random() * (most - least));
}

function connect(events) {
  const headers = plan.origin ? { Origin: plan.origin } : {};
  const ws = new WebSocket(url, { headers, maxPayload: 64 * 1024 * 1024 });
  const client = { ws, events, lastFrame: null, autoAck: plan.autoAck === true, waiters: [] };
  const notify = () => client.waiters.splice(0).forEach((wake) => wake());
  ws.on('unexpected-response', (request, response) => {
    events.push({ kind: 'refused', t: now(), status: response.statusCode });
    response.resume();
    client.closed = true;
    notify();
  });
  ws.on('message', (data, isBinary) => {
    const event = isBinary ? describeBinary(data) : describeText(data.toString());
    events.push(event);
    if (event.message_type === 'frontend_payload') client.lastFrame = event.json.frame_number;
    if (plan.frameLog && isBinary && event.type === 0) fs.appendFileSync(plan.frameLog, `${event.frame_number}\n`);
    if (client.autoAck && isBinary && event.type === 0) autoAck(ws, event.frame_number);
    notify();
  });
  ws.on('close', (code) => {
    events.push({ kind: 'close', t: now(), code });
    client.closed = true;
    notify();
  });
  ws.on('error', (error) => events.push({ kind: 'error', t: now(), message: String(error.message) }));
  client.opened = new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('close', () => resolve(false));
    ws.on('unexpected-response', () => resolve(false));
  });
  return client;
}

function holds(actual, expected) {
  if (expected !== null && typeof expected === 'object' && '$size' in expected) {
    return actual !== null && typeof actual === 'object' && Object.keys(actual).length === expected.$size;
  }
  if (expected !== null && typeof expected === 'object' && '$atLeast' in expected) {
    return typeof actual === 'number' && actual >= expected.$atLeast;
  }
  return actual === expected;
}

async function request(http) {
  const origin = new URL(url.replace(/^ws/, 'http')).origin;
  const response = await fetch(origin + http.path, {
    method: http.method ?? 'GET',
    headers: http.body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: http.body === undefined ? undefined : JSON.stringify(http.body),
  });
  const text = await response.text();
  let answer = text;
  try {
    answer = JSON.parse(text);
  } catch {}
  return { kind: 'http', t: now(), path: http.path, status: response.status, answer };
}

function matches(event, what) {
  if (typeof what === 'object') {
    return event.json != null && Object.entries(what).every(([key, value]) => holds(event.json[key], value));
  }
  if (what === 'frame') return event.kind === 'binary' && event.type === 0;
  if (what === 'close') return event.kind === 'close' || event.kind === 'refused';
  if (what === 'pong') return event.kind === 'text' && event.text === 'pong';
  return event.message_type === what;
}

async function waitFor(client, what, timeout, from) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (client.events.slice(from).some((event) => matches(event, what))) return true;
    if (client.closed && what !== 'close') return false;
    await Promise.race([new Promise((wake) => client.waiters.push(wake)), sleep(50)]);
  }
  return false;
}

async function runScript() {
  const events = [];
  const client = connect(events);
  await client.opened;
  let mark = 0;
  for (const step of plan.steps ?? []) {
    if (step.wait !== undefined) await sleep(step.wait);
    if (step.send !== undefined) client.ws.send(step.send);
    if (step.sendBinary !== undefined) client.ws.send(Buffer.alloc(step.sendBinary, 7));
    if (step.sendRepeat !== undefined) client.ws.send(step.sendRepeat[0].repeat(step.sendRepeat[1]));
    if (step.sendWideObject !== undefined) {
      const members = [];
      for (let i = 0; i < step.sendWideObject; i++) members.push(`"${i.toString(36)}":0`);
      client.ws.send(`{${members.join(',')}}`);
    }
    if (step.autoAck !== undefined) {
      client.autoAck = step.autoAck;
      // The frame already shown is acknowledged at once.
      if (client.autoAck && client.lastFrame !== null) client.ws.send(JSON.stringify({ frameNumber: client.lastFrame }));
    }
    if (step.ack !== undefined) {
      const base = step.ack === 'last' ? client.lastFrame : step.ack;
      const ack = { frameNumber: base + (step.offset ?? 0) };
      if (step.sizes !== undefined) ack.displayImageSizes = step.sizes;
      client.ws.send(JSON.stringify(ack));
      events.push({ kind: 'sent_ack', t: now(), frame_number: ack.frameNumber });
    }
    if (step.signal !== undefined) {
      process.kill(step.signal[0], step.signal[1]);
      events.push({ kind: 'signalled', t: now(), pid: step.signal[0] });
    }
    if (step.http !== undefined) {
      events.push(await request(step.http));
      mark = events.length;
    }
    if (step.frames !== undefined) {
      const from = events.length;
      const enough = () => events.slice(from).filter((event) => matches(event, 'frame')).length >= step.frames;
      const deadline = Date.now() + (step.timeout ?? 10000);
      while (!enough() && !client.closed && Date.now() < deadline) {
        await Promise.race([new Promise((wake) => client.waiters.push(wake)), sleep(50)]);
      }
      events.push({ kind: 'waited', t: now(), what: `${step.frames} frames`, found: enough() });
      mark = events.length;
    }
    if (step.waitFor !== undefined) {
      const found = await waitFor(client, step.waitFor, step.timeout ?? 10000, mark);
      events.push({ kind: 'waited', t: now(), what: step.waitFor, found });
      mark = events.length;
    }
    if (step.close !== undefined) {
      client.ws.close(step.close);
      await waitFor(client, 'close', 5000, 0);
    }
  }
  return { clients: [{ events }] };
}

async function runChurn() {
  const deadline = Date.now() + plan.seconds * 1000;
  const summary = { connections: 0, resets: 0, refused: 0, frames_seen: 0 };
  async function oneClient() {
    while (Date.now() < deadline) {
      const events = [];
      const client = connect(events);
      if (!(await client.opened)) {
        summary.refused += 1;
        await sleep(50);
        continue;
      }
      summary.connections += 1;
      // Reset after the first frame's payload (before its image) or at a random moment; every
      // tenth connection waits for its first image, so frames are seen however slow the machine.
      if (summary.connections % 10 === 1) await waitFor(client, 'frame', 30000, 0);
      else await Promise.race([waitFor(client, 'frontend_payload', 2000, 0), sleep(Math.random() * 300)]);
      if (events.some((event) => matches(event, 'frame'))) summary.frames_seen += 1;
      client.ws._socket?.resetAndDestroy();
      summary.resets += 1;
      await sleep(Math.random() * 50);
    }
  }
  await Promise.all(Array.from({ length: plan.clients }, oneClient));
  return summary;
}

// The events of a client whose report is not wanted: dropped as they come.
class UnkeptEvents extends Array {
  push() {
    return this.length;
  }
}

async function runHold() {
  const events = () => (plan.keepEvents === false ? new UnkeptEvents() : []);
  const clients = Array.from({ length: plan.clients }, () => connect(events()));
  const opened = await Promise.all(clients.map((client) => client.opened));
  console.log(JSON.stringify({ opened }));
  const deadline = Date.now() + plan.seconds * 1000;
  while (Date.now() < deadline && !clients.every((client) => client.closed)) await sleep(50);
  return { opened, clients: clients.map((client) => ({ events: client.events.filter((e) => e.kind !== 'json' && e.kind !== 'text') })) };
}

const runners = { script: runScript, churn: runChurn, hold: runHold };
const result = await runners[plan.mode ?? 'script']();
// Exit only once the report is written whole: a pipe takes it in pieces.
process.stdout.write(JSON.stringify(result) + '\n', () => process.exit(0));
