// The OSS header signature, written from the store's published rules and
// shared by the test front and the signing oracle.
'use strict';
const crypto = require('crypto');

// Resource suffix of a query: keys sorted, "=" also before an empty value.
function canonicalQuery(query) {
  if (!query) return '';
  const items = new Map();
  for (const item of query.split('&')) {
    const eq = item.indexOf('=');
    const key = eq < 0 ? item : item.slice(0, eq);
    if (!items.has(key)) items.set(key, eq < 0 ? '' : item.slice(eq + 1));
  }
  const keys = [...items.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return keys.map((k, i) => (i ? '&' : '?') + k + '=' + items.get(k)).join('');
}

// headers: name to value, any case; bucket: the first label of the host.
function stringToSign(method, bucket, path, query, headers) {
  const lower = {};
  for (const name of Object.keys(headers)) lower[name.toLowerCase()] = String(headers[name]);
  const oss = Object.keys(lower).filter((n) => n.startsWith('x-oss-')).sort()
      .map((n) => `${n}:${lower[n]}\n`).join('');
  return [method.toUpperCase(), lower['content-md5'] || '', lower['content-type'] || '', lower['date'] || '']
      .join('\n') + '\n' + oss + '/' + bucket + (path || '/') + canonicalQuery(query);
}

function authorization(id, secret, text) {
  return 'OSS ' + id + ':' + crypto.createHmac('sha1', secret).update(text, 'utf8').digest('base64');
}

module.exports = {stringToSign, authorization};
