// The test front's OSS signer (node crypto) on the same requests as
// aws_sign_bench oss-sign: node oss_sign_bench.js N
'use strict';
const oss = require('../variant/test/data/store/oss_sign.js');
const n = Number(process.argv[2]);
const t0 = process.hrtime.bigint();
let sink = 0;
for (let i = 0; i < n; ++i) {
  const date = new Date((1700000000 + i) * 1000).toUTCString();
  const headers = {Range: `bytes=${i * 65536}-${i * 65536 + 65535}`, Date: date};
  const text = oss.stringToSign('GET', 'bucket', '/prefix/sample.bam', '', headers);
  sink += oss.authorization('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY', text).length;
}
console.log((Number(process.hrtime.bigint() - t0) / 1e9).toFixed(6));
if (!sink) process.exit(1);
