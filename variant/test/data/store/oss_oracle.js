// Reference OSS signatures: one JSON request a line on standard input
// ({method, host, path, query, headers, id, secret}); on standard output
// one JSON line {text, authorization} each.
'use strict';
const {stringToSign, authorization} = require('./oss_sign.js');
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length);
for (const line of lines) {
  const r = JSON.parse(line);
  const text = stringToSign(r.method, r.host.split('.')[0], r.path, r.query, r.headers);
  console.log(JSON.stringify({text, authorization: authorization(r.id, r.secret, text)}));
}
