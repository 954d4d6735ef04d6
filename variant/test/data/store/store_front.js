// A TLS front standing in for both object stores in the tests. It picks the
// store by the host's suffix, checks every request's signature (S3 with the
// aws4 package, OSS with oss_sign.js), answers redirects the way the S3
// store does, and serves objects from a directory by ranged GET. With a
// proxy port it also takes CONNECT requests on plain HTTP and tunnels them
// to itself, so that a client reaches the stores' named hosts through its
// proxy setting. Each request is logged as "METHOD HOST PATH RANGE SIG"
// (SIG is ok or bad), each tunnel as "CONNECT TARGET".
// Argument: a JSON file {port, proxyPort, cert, key, objects, log, workers,
//   s3: {id, secret, token, suffix, region}, oss: {id, secret, token, suffix}}
// (token optional: when given, requests must carry it; workers: processes
// serving the ports, 1 unless given).
'use strict';
const https = require('https');
const http = require('http');
const net = require('net');
const fs = require('fs');
const aws4 = require('/usr/share/nodejs/aws4');
const oss = require('./oss_sign.js');
const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

function s3SignatureOk(req) {
  const s3 = cfg.s3;
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=[0-9a-f]{64}$/.exec(auth);
  if (!m || m[1] !== s3.id) return false;
  if (s3.token && req.headers['x-amz-security-token'] !== s3.token) return false;
  const headers = {};
  for (const name of m[5].split(';')) headers[name] = req.headers[name];
  if (!(headers['x-amz-date'] || '').startsWith(m[2])) return false;
  const signed = aws4.sign({host: req.headers.host, method: req.method, path: req.url, headers, service: m[4],
                            region: m[3]},
                           {accessKeyId: s3.id, secretAccessKey: s3.secret});
  return signed.headers.Authorization === auth;
}

function ossSignatureOk(req) {
  const o = cfg.oss;
  if (o.token && req.headers['x-oss-security-token'] !== o.token) return false;
  // The store refuses a date more than 15 minutes off.
  const date = Date.parse(req.headers.date || '');
  if (!(Math.abs(Date.now() - date) < 900e3)) return false;
  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  const query = q < 0 ? '' : req.url.slice(q + 1);
  const text = oss.stringToSign(req.method, (req.headers.host || '').split('.')[0], path, query, req.headers);
  return req.headers.authorization === oss.authorization(o.id, o.secret, text);
}

function redirect(res, headers, body) {
  res.writeHead(301, Object.assign({'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body)},
                                   headers));
  res.end(body);
}

// The S3 store's answers for a bucket asked for in another region.
function s3Redirected(req, res, host) {
  const home = 'b.s3.' + cfg.s3.region + cfg.s3.suffix;
  const at = (text) => `<Error><Code>PermanentRedirect</Code><Endpoint>${text}</Endpoint></Error>`;
  if (req.url.startsWith('/endpoint-in/') && host !== home) return redirect(res, {}, at(home)), true;
  if (req.url.startsWith('/endpoint-out/')) return redirect(res, {}, at('b.elsewhere.test')), true;
  if (req.url.startsWith('/http-location/'))
    return redirect(res, {'Location': 'http://' + home + '/obj'}, ''), true;
  if (req.url.startsWith('/https-location/') && host !== home)
    return redirect(res, {'Location': 'https://' + home + '/obj'}, ''), true;
  if (req.url.startsWith('/outside-location/'))
    return redirect(res, {'Location': 'https://b.elsewhere.test/obj'}, ''), true;
  if (host !== home) return redirect(res, {'x-amz-bucket-region': cfg.s3.region}, at(home)), true;
  return false;
}

function serve(req, res) {
  const path = req.url.split('?')[0].replace(/^\/(endpoint-in|endpoint-out|https-location|http-location|outside-location)\//, '/');
  let fd;
  try {
    if (path.split('/').includes('..')) throw new Error('outside');
    // A key ending in '/' (a folder object) is kept as <key>.folder.
    fd = fs.openSync(cfg.objects + decodeURIComponent(path) + (path.endsWith('/') ? '.folder' : ''), 'r');
  } catch (e) {
    res.writeHead(404, {'Content-Length': 0});
    return res.end();
  }
  try {
    const st = fs.fstatSync(fd);
    const common = {'Last-Modified': st.mtime.toUTCString()};
    if (req.method === 'HEAD') {
      res.writeHead(200, Object.assign({'Content-Length': st.size}, common));
      return res.end();
    }
    const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || '');
    const first = range ? Number(range[1]) : 0;
    const last = range ? Math.min(Number(range[2]), st.size - 1) : st.size - 1;
    const part = Buffer.allocUnsafe(Math.max(0, last - first + 1));
    let got = 0;
    while (got < part.length) {
      const n = fs.readSync(fd, part, got, part.length - got, first + got);
      if (n <= 0) break;
      got += n;
    }
    if (!range) {
      res.writeHead(200, Object.assign({'Content-Length': got}, common));
    } else {
      res.writeHead(206, Object.assign({'Content-Length': got, 'Content-Range': `bytes ${first}-${last}/${st.size}`},
                                       common));
    }
    res.end(part.subarray(0, got));
  } finally {
    fs.closeSync(fd);
  }
}

function start() {
  const front = https.createServer({cert: fs.readFileSync(cfg.cert), key: fs.readFileSync(cfg.key)}, (req, res) => {
    const host = req.headers.host || '';
    const isOss = cfg.oss && host.endsWith(cfg.oss.suffix);
    const ok = isOss ? ossSignatureOk(req) : cfg.s3 && host.endsWith(cfg.s3.suffix) && s3SignatureOk(req);
    fs.appendFileSync(cfg.log, `${req.method} ${host} ${req.url} ${req.headers.range || '-'} ${ok ? 'ok' : 'bad'}\n`);
    if (!ok) {
      res.writeHead(403, {'Content-Length': 0});
      return res.end();
    }
    if (!isOss && s3Redirected(req, res, host)) return;
    serve(req, res);
  });
  front.keepAliveTimeout = 120e3;
  front.listen(cfg.port, '127.0.0.1', () => console.log('front listening'));

  if (cfg.proxyPort) {
    const proxy = http.createServer((req, res) => {
      res.writeHead(405, {'Content-Length': 0});
      res.end();
    });
    proxy.on('connect', (req, client, head) => {
      fs.appendFileSync(cfg.log, `CONNECT ${req.url}\n`);
      const upstream = net.connect(cfg.port, '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
        if (head.length) upstream.write(head);
        upstream.pipe(client);
        client.pipe(upstream);
      });
      upstream.on('error', () => client.destroy());
      client.on('error', () => upstream.destroy());
    });
    proxy.listen(cfg.proxyPort, '127.0.0.1');
  }
}

const cluster = require('cluster');
if ((cfg.workers || 1) > 1 && cluster.isPrimary) {
  for (let i = 0; i < cfg.workers; ++i) cluster.fork();
  process.on('SIGTERM', () => {
    for (const id in cluster.workers) cluster.workers[id].kill();
    process.exit(0);
  });
} else {
  if (cluster.isWorker) process.on('disconnect', () => process.exit(0));
  start();
}
