'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { zvWZPay, driver, recorder } = require('./helpers');

const pay = new zvWZPay();
pay.init('shop', 'app-1', 'device-1', 'config.example');

const url = 'https://pay.example/v1/order?sign=abc';
const noDelegate = (u) => ({ error: { domain: u, code: 0, description: 'no network delegate' }, response: '' });

function request(fields = {}) {
  return driver.request({ url, requestType: 2, params: '{}', headers: '{}', ...fields });
}

// How the script answers the next request: set per test.
let answer = (req) => req.callback({ error: '', response: '{"ok":true}' });
const seen = recorder((req) => answer(req));

test('without a relay a request completes with an error of domain URL and code 0', async () => {
  assert.deepEqual(await request(), [noDelegate(url)]);
});

test('a request reaches the script with its texts and the answer reaches the SDK', async () => {
  assert.equal(pay.onRequestWithUrl(seen), undefined);
  const methods = [[0, 'get'], [1, 'get'], [2, 'post'], [7, 'post']];
  for (const [requestType, method] of methods) {
    const answers = await request({
      requestType,
      params: '{"amount": 3, "items": ["a"]}',
      headers: '{"X-Trace": "t1"}',
    });
    assert.deepEqual(answers, [{ error: null, response: '{"ok":true}' }], `type ${requestType}`);
    const req = await seen.next();
    assert.equal(req.url, url);
    assert.equal(req.method, method, `type ${requestType}`);
    assert.deepEqual(JSON.parse(req.request_params), { amount: 3, items: ['a'] });
    assert.deepEqual(JSON.parse(req.headers), { 'X-Trace': 't1' });
    assert.match(req.request_params, /\n/);
    assert.equal(typeof req.callback, 'function');
  }
});

test('an error answer reaches the SDK with domain URL and code 0', async () => {
  answer = (req) => req.callback({ error: 'gateway timeout', response: 'partial' });
  assert.deepEqual(await request(), [
    { error: { domain: url, code: 0, description: 'gateway timeout' }, response: 'partial' },
  ]);
  await seen.next();
});

test('answers are converted to text, and each callback call completes the request', async () => {
  answer = (req) => {
    req.callback({ error: '', response: 42 });
    req.callback({ error: '', response: 'again' });
  };
  assert.deepEqual(await request({ answers: 2 }), [
    { error: null, response: '42' },
    { error: null, response: 'again' },
  ]);
  await seen.next();
});

test('the request callback rejects wrong answers; the script\'s own errors pass', async () => {
  const errors = [];
  answer = (req) => {
    const unreadable = { get error() { throw new Error('unreadable'); }, response: '' };
    const noText = { error: '', response: { toString() { throw new Error('no text'); } } };
    for (const wrong of [[], ['text'], [{ error: '' }], [{ response: '' }], [{}, {}],
      [unreadable], [noText]]) {
      try {
        req.callback(...wrong);
        errors.push('no error');
      } catch (error) {
        errors.push(`${error.constructor.name}: ${error.message}`);
      }
    }
    req.callback({ error: '', response: 'finally' });
  };
  assert.deepEqual(await request(), [{ error: null, response: 'finally' }]);
  await seen.next();
  assert.deepEqual(errors, [
    'TypeError: Expected a object',
    'TypeError: Expected a object',
    'TypeError: Expected a error and response',
    'TypeError: Expected a error and response',
    'TypeError: Expected a object',
    'Error: unreadable',
    'Error: no text',
  ]);
});

test('dictionaries that cannot be written become empty texts', async () => {
  answer = (req) => req.callback({ error: '', response: '' });
  await request({ params: '{"rate": NaN}', headers: 'null' });
  const req = await seen.next();
  assert.equal(req.request_params, '');
  assert.equal(req.headers, '');
});

test('a new relay replaces the old one; a wrong registration keeps it', async () => {
  const before = seen.calls.length;
  const second = recorder((req) => req.callback({ error: '', response: 'second' }));
  pay.onRequestWithUrl(second);
  assert.deepEqual(await request(), [{ error: null, response: 'second' }]);
  pay.onRequestWithUrl('not a function');
  assert.deepEqual(await request(), [{ error: null, response: 'second' }]);
  assert.equal(second.calls.length, 2);
  assert.equal(seen.calls.length, before);
});

// Kept reachable: a collected object withdraws its relay.
const other = new zvWZPay();

test('the relay of another object takes over', async () => {
  const third = recorder((req) => req.callback({ error: '', response: 'third' }));
  other.onRequestWithUrl(third);
  assert.deepEqual(await request(), [{ error: null, response: 'third' }]);
});
