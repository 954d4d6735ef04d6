// Reference signatures from the aws4 package: one JSON request a line on
// standard input, its Authorization header a line on standard output.
'use strict';
const aws4 = require('/usr/share/nodejs/aws4');
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length);
for (const line of lines) {
  const r = JSON.parse(line);
  const signed = aws4.sign({host: r.host, method: r.method, path: r.path, headers: r.headers, service: r.service,
                            region: r.region},
                           {accessKeyId: r.id, secretAccessKey: r.secret, sessionToken: r.token || undefined});
  console.log(signed.headers.Authorization);
}
