// A TLS front for the signing tests: checks every request's signature with
// the aws4 package, answers redirects the way the store does, and serves
// objects from a directory. Each request is logged as
// "METHOD HOST PATH RANGE SIG" (SIG is ok or bad).
// Arguments: port cert key id secret objects-dir log-file suffix
'use strict';
const https = require('https');
const fs = require('fs');
const aws4 = require('/usr/share/nodejs/aws4');
const [port, cert, key, id, secret, dir, logFile, suffix] = process.argv.slice(2);
const bucketRegion = 'eu-central-1';

function signatureOk(req) {
  const auth = req.headers.authorization || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, SignedHeaders=([^,]+), Signature=[0-9a-f]{64}$/.exec(auth);
  if (!m || m[1] !== id) return false;
  const headers = {};
  for (const name of m[5].split(';')) headers[name] = req.headers[name];
  if (!(headers['x-amz-date'] || '').startsWith(m[2])) return false;
  const signed = aws4.sign({host: req.headers.host, method: req.method, path: req.url, headers, service: m[4],
                            region: m[3]},
                           {accessKeyId: id, secretAccessKey: secret});
  return signed.headers.Authorization === auth;
}

function redirect(res, headers, body) {
  res.writeHead(301, Object.assign({'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body)},
                                   headers));
  res.end(body);
}

https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, (req, res) => {
  const host = req.headers.host || '';
  const ok = signatureOk(req);
  fs.appendFileSync(logFile, `${req.method} ${host} ${req.url} ${req.headers.range || '-'} ${ok ? 'ok' : 'bad'}\n`);
  if (!ok) {
    res.writeHead(403, {'Content-Length': 0});
    return res.end();
  }
  const home = 'b.s3.' + bucketRegion + suffix;
  const at = (text) => `<Error><Code>PermanentRedirect</Code><Endpoint>${text}</Endpoint></Error>`;
  if (req.url.startsWith('/endpoint-in/') && host !== home) return redirect(res, {}, at(home));
  if (req.url.startsWith('/endpoint-out/')) return redirect(res, {}, at('b.elsewhere.test'));
  if (req.url.startsWith('/http-location/'))
    return redirect(res, {'Location': 'http://' + home + '/obj'}, '');
  if (req.url.startsWith('/https-location/') && host !== home)
    return redirect(res, {'Location': 'https://' + home + '/obj'}, '');
  if (req.url.startsWith('/outside-location/'))
    return redirect(res, {'Location': 'https://b.elsewhere.test/obj'}, '');
  if (host !== home) return redirect(res, {'x-amz-bucket-region': bucketRegion}, at(home));
  const name = req.url.split('/').pop();
  let data;
  try {
    data = fs.readFileSync(dir + '/' + name);
  } catch (e) {
    res.writeHead(404, {'Content-Length': 0});
    return res.end();
  }
  if (req.method === 'HEAD') {
    res.writeHead(200, {'Content-Length': data.length});
    return res.end();
  }
  const range = /^bytes=(\d+)-(\d+)$/.exec(req.headers.range || '');
  if (!range) {
    res.writeHead(200, {'Content-Length': data.length});
    return res.end(data);
  }
  const part = data.subarray(Number(range[1]), Number(range[2]) + 1);
  res.writeHead(206, {'Content-Length': part.length,
                      'Content-Range': `bytes ${range[1]}-${range[2]}/${data.length}`});
  res.end(part);
}).listen(Number(port), '127.0.0.1', () => console.log('front listening'));
