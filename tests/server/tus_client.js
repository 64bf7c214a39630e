// Uploads a file with tus-js-client, through a relay that cuts the connection every so many
// bytes of PATCH traffic when --cut-every is given; prints one JSON line:
// {ok, cuts, patchBytes, seconds, location, error} (patchBytes counted by the relay only).
//
// node tus_client.js --modules DIR --port N --file PATH --folder /url/ [--name NAME]
//                    [--chunk BYTES] [--cut-every BYTES] [--auth USER:PASSWORD]
'use strict';

const fs = require('fs');
const net = require('net');
const path = require('path');

function options(argv) {
  const out = { chunk: 8 << 20, cutEvery: 0, folder: '/' };
  for (let i = 2; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '').replace(/-(.)/g, (_, c) => c.toUpperCase());
    out[key] = argv[i + 1];
  }
  out.chunk = Number(out.chunk);
  out.cutEvery = Number(out.cutEvery);
  return out;
}

const opt = options(process.argv);
const tus = require(path.join(opt.modules, 'tus-js-client'));

// Counts what goes to the server inside PATCH requests and cuts the PATCH in
// flight (both sides, at once) each time another `cutEvery` bytes have passed.
function startRelay(serverPort, cutEvery, stats) {
  let nextCut = cutEvery;
  const relay = net.createServer((client) => {
    const server = net.connect(serverPort, '127.0.0.1');
    let isPatch = null;
    let isCut = false;
    const cut = () => {
      client.destroy();
      server.destroy();
    };
    client.on('data', (data) => {
      // Nothing after the cut goes through: a connection loses its tail, never a middle.
      if (isCut)
        return;
      if (isPatch === null)
        isPatch = data.slice(0, 6).toString('latin1') === 'PATCH ';
      if (isPatch) {
        stats.patchBytes += data.length;
        if (cutEvery > 0 && stats.patchBytes >= nextCut) {
          // Part of this piece goes through, so the cut lands mid-body.
          const keep = data.length - (stats.patchBytes - nextCut);
          server.write(data.slice(0, Math.max(0, keep)));
          stats.patchBytes -= data.length - Math.max(0, keep);
          nextCut += cutEvery;
          stats.cuts += 1;
          isCut = true;
          setImmediate(cut);
          return;
        }
      }
      server.write(data);
    });
    server.on('data', (data) => client.write(data));
    client.on('error', cut);
    server.on('error', cut);
    client.on('close', () => server.end());
    server.on('close', () => client.end());
  });
  return new Promise((resolve) => relay.listen(0, '127.0.0.1', () => resolve(relay)));
}

async function main() {
  const stats = { ok: false, cuts: 0, patchBytes: 0, seconds: 0, location: '', error: '' };
  // Without cuts the client talks to the server itself.
  const relay = opt.cutEvery > 0 ? await startRelay(Number(opt.port), opt.cutEvery, stats) : null;
  const port = relay ? relay.address().port : Number(opt.port);
  const endpoint = `http://127.0.0.1:${port}${opt.folder}?tus`;
  const data = fs.readFileSync(opt.file);
  const headers = {};
  if (opt.auth)
    headers.Authorization = 'Basic ' + Buffer.from(opt.auth).toString('base64');
  const started = process.hrtime.bigint();
  await new Promise((resolve) => {
    const upload = new tus.Upload(data, {
      endpoint,
      chunkSize: opt.chunk,
      headers,
      retryDelays: [0, 100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000],
      metadata: { filename: opt.name || path.basename(opt.file) },
      onSuccess(payload) {
        stats.ok = true;
        stats.location = payload.lastResponse.getHeader('Content-Location') || '';
        resolve();
      },
      onError(error) {
        stats.error = String(error);
        resolve();
      },
    });
    upload.start();
  });
  stats.seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (relay)
    relay.close();
  process.stdout.write(JSON.stringify(stats) + '\n');
  process.exit(0);
}

main();
