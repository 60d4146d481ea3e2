'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runFixture } = require('./helpers');

test('logs carry no device id, parameters, headers, responses or product values', async () => {
  const run = await runFixture('secret_values');
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), ['device true', 'response true']);
  assert.deepEqual(run.stderr.match(/[A-Z]+-S3CRET/g), null);
  // The lines themselves are still there, with the URL cut at its query.
  for (const line of [
    /^\[ERROR:[^\]]+\] \[MacIAPWrapper\] MacIAPWrapper init with did$/m,
    /^\[INFO:[^\]]+\] RequestWithUrl jsCallback url https:\/\/pay\.example\/v1\/order\?\.\.\.$/m,
    /^\[INFO:[^\]]+\] RequestWithUrl params \(\d+ bytes\) headers \(\d+ bytes\)$/m,
    /^\[INFO:[^\]]+\] StartIAPWithParams biz_param_map key:pay_token value:\(15 bytes\)$/m,
    /^\[INFO:[^\]]+\] \[MacIAPWrapper\] MacIAPWrapper didFinishProductOrder \(\d+ bytes\) resultType 1 error $/m,
  ]) {
    assert.match(run.stderr, line);
  }
});
