'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { runFixture } = require('./helpers');

test('after uninit nothing is delivered and the process ends by itself', async () => {
  const run = await runFixture('uninit_exit');
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), ['order 1', 'request ok', 'done']);
});

test('a finished product query does not keep the process alive', async () => {
  const run = await runFixture('query_exit');
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'products 1');
});

test('a collected object leaves no callbacks behind', async () => {
  const run = await runFixture('collected_object', { nodeArgs: ['--expose-gc'] });
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), ['collected https://pay.example/r 0', 'done']);
  assert.match(run.stderr, /~IapClientNapi/);
});

test('a request whose callback is collected uncalled completes as dropped', async () => {
  const run = await runFixture('ignored_request', { nodeArgs: ['--expose-gc'] });
  assert.equal(run.signal, null, 'the process had to be killed');
  assert.equal(run.code, 0, run.stderr);
  const error = { domain: 'https://pay.example/ignored', code: 0, description: 'no network delegate' };
  assert.deepEqual(run.stdout.trim().split('\n'), [
    'taken https://pay.example/ignored',
    `completed ${JSON.stringify({ error, response: '' })}`,
    'answered answered',
  ]);
});

test('workers get the class; ending them mid-traffic leaves every request completed', async () => {
  const run = await runFixture('worker_environments', { timeoutMs: 120000 });
  assert.equal(run.signal, null, 'the process had to be killed');
  const crash = run.stderr.split('\n').filter((line) => !/^\[(INFO|ERROR):/.test(line));
  assert.equal(run.code, 0, crash.join('\n'));
  assert.deepEqual(run.stdout.trim().split('\n'),
    ['round 0 ok', 'round 1 ok', 'round 2 ok', 'round 3 ok', 'done']);
});
