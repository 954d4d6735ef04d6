// The aws4 package signing the same requests as aws_sign_bench: node aws4_sign_bench.js N
'use strict';
const aws4 = require('/usr/share/nodejs/aws4');
const n = Number(process.argv[2]);
const t0 = process.hrtime.bigint();
let sink = 0;
for (let i = 0; i < n; ++i) {
  const r = aws4.sign({host: 'bucket.s3.us-east-1.amazonaws.com', path: '/prefix/sample.bam', service: 's3',
                       region: 'us-east-1', headers: {Range: `bytes=${i * 65536}-${i * 65536 + 65535}`}},
                      {accessKeyId: 'AKIDEXAMPLE', secretAccessKey: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY'});
  sink += r.headers.Authorization.length;
}
console.log((Number(process.hrtime.bigint() - t0) / 1e9).toFixed(6));
if (!sink) process.exit(1);
