'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { zvWZPay, driver, recorder } = require('./helpers');

const pay = new zvWZPay();
pay.init('shop', 'app-1', 'device-1', 'config.example');
// Registered functions hold the process open until uninit.
after(() => pay.uninit());

const events = recorder();
const metrics = recorder();

test('SDK events reach the script with their parameters as pretty-printed JSON', async () => {
  assert.equal(pay.onEvent(events), undefined);
  await driver.emitEvent('pay_start', '{"step": 1, "scene": "shop"}');
  const event = await events.next();
  assert.equal(event.event, 'pay_start');
  assert.deepEqual(JSON.parse(event.params), { step: 1, scene: 'shop' });
  assert.match(event.params, /\n/);
});

test('SDK metrics reach the script with their three dictionaries', async () => {
  assert.equal(pay.onTrackService(metrics), undefined);
  await driver.emitMetric('pay_latency', '{"ms": 120}', '{"kind": "net"}', '{}');
  const metric = await metrics.next();
  assert.equal(metric.name, 'pay_latency');
  assert.deepEqual(JSON.parse(metric.metric), { ms: 120 });
  assert.deepEqual(JSON.parse(metric.category), { kind: 'net' });
  assert.deepEqual(JSON.parse(metric.extra), {});
});

test('a dictionary that cannot be written becomes an empty text', async () => {
  await driver.emitMetric('pay_rate', '{"rate": Infinity}', '{"kind": "net"}', '{}');
  const metric = await metrics.next();
  assert.equal(metric.metric, '');
  assert.deepEqual(JSON.parse(metric.category), { kind: 'net' });
});

test('a new function replaces the old one', async () => {
  const replacement = recorder();
  pay.onEvent(replacement);
  await driver.emitEvent('pay_end', '{}');
  assert.equal((await replacement.next()).event, 'pay_end');
  assert.equal(events.calls.length, 1);
});

test('after uninit events and metrics are dropped until registered again', async () => {
  pay.uninit();
  await driver.emitEvent('dropped', '{}');
  await driver.emitMetric('dropped', '{}', '{}', '{}');
  const again = recorder();
  pay.onTrackService(again);
  await driver.emitMetric('kept', '{}', '{}', '{}');
  assert.equal((await again.next()).name, 'kept');
  assert.deepEqual(again.calls.map((m) => m.name), ['kept']);
  assert.equal(metrics.calls.length, 2);
});
