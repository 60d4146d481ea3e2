'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { zvWZPay, driver, runFixture, sections } = require('./helpers');

test('the class has the nine methods, writable and configurable', () => {
  const names = [
    'init', 'uninit', 'onRequestWithUrl', 'preFetchProduct', 'startIAPWithParams',
    'onEvent', 'onTrackService', 'onFinishProductOrder', 'onFinishProductOrderInback',
  ];
  for (const name of names) {
    const descriptor = Object.getOwnPropertyDescriptor(zvWZPay.prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.writable, true, name);
    assert.equal(descriptor.configurable, true, name);
  }
  assert.equal(require(process.env.ZV_PAY_ADDON).zvWZPay, zvWZPay);
});

test('argument errors throw TypeErrors and start nothing', () => {
  const pay = new zvWZPay();
  const queries = driver.queryCount();
  const purchases = driver.purchases().length;
  const cases = [
    ['init with three arguments', () => pay.init('app', 'id', 'device'), 'Expected a string'],
    ['init with five arguments', () => pay.init('app', 'id', 'device', 'host', 'x'), 'Expected a string'],
    ['init with a number among four', () => pay.init('app', 7, 'device', 'host'), 'Expected a string'],
    ['preFetchProduct with a text', () => pay.preFetchProduct('a', () => {}), 'Expected a string'],
    ['preFetchProduct without a function', () => pay.preFetchProduct(['a']), 'Expected a string'],
    ['preFetchProduct with a non-function', () => pay.preFetchProduct(['a'], 'f'), 'Expected a string'],
    ['startIAPWithParams without arguments', () => pay.startIAPWithParams(), 'Expected a object'],
    ['startIAPWithParams with a text', () => pay.startIAPWithParams('x'), 'Expected a object'],
    ['startIAPWithParams with two objects', () => pay.startIAPWithParams({}, {}), 'Expected a object'],
    ['startIAPWithParams with a number value',
      () => pay.startIAPWithParams({ product_id: 'gold', count: 2 }), 'Expected a string key or value'],
    ['startIAPWithParams with an object value',
      () => pay.startIAPWithParams({ product_id: {} }), 'Expected a string key or value'],
    ['onEvent with a number', () => pay.onEvent(3), 'Expected a function'],
    ['onEvent with two functions', () => pay.onEvent(() => {}, () => {}), 'Expected a function'],
    ['onTrackService without arguments', () => pay.onTrackService(), 'Expected a function'],
  ];
  for (const [name, call, message] of cases) {
    assert.throws(call, (error) => error instanceof TypeError && error.message === message, name);
  }
  assert.equal(driver.queryCount(), queries);
  assert.equal(driver.purchases().length, purchases);
});

test('startIAPWithParams takes a function as its object', () => {
  const pay = new zvWZPay();
  const params = function () {};
  params.product_id = 'gold';
  assert.equal(pay.startIAPWithParams(params), undefined);
  assert.deepEqual(driver.purchases().at(-1), { product_id: 'gold' });
});

test('wrong registrations only log, or do nothing at all', async () => {
  const run = await runFixture('wrong_registrations');
  assert.equal(run.code, 0, run.stderr);
  assert.deepEqual(run.stdout.trim().split('\n'), [
    'onRequestWithUrl -> undefined',
    'onEvent -> TypeError: Expected a function',
    'onFinishProductOrder -> undefined',
    'onFinishProductOrderInback -> undefined',
  ]);
  const logs = sections(run.stderr);
  assert.match(logs.onRequestWithUrl.join('\n'), /^\[ERROR:[^\]]+\]  OnRequestWithUrl param error$/);
  assert.match(logs.onEvent.join('\n'), /^\[ERROR:[^\]]+\]  OnEvent param error$/);
  assert.deepEqual(logs.onFinishProductOrder, []);
  assert.deepEqual(logs.onFinishProductOrderInback, []);
});
