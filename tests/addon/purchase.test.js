'use strict';
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { zvWZPay, driver, recorder } = require('./helpers');

const pay = new zvWZPay();
const gold = { productIdentifier: 'gold', currencyCode: 'EUR', countryCode: 'DE', price: '4.99' };
driver.setProducts([gold]);

// Registered functions hold the process open until uninit.
after(() => pay.uninit());

const orders = recorder();
const backOrders = recorder();

test('init starts the SDK with the application details', () => {
  assert.equal(pay.init('shop', 'app-7', 'device-7', 'config.example'), undefined);
  assert.deepEqual(driver.storeState(), {
    storeDelegates: 1, startups: 1, configHost: 'config.example', appName: 'shop', appId: 'app-7',
  });
  assert.equal(driver.deviceId(), 'device-7');
  assert.deepEqual(driver.shouldHandleProduct('anything'), [true]);
  assert.deepEqual(driver.businessIdentify('biz'), ['']);
});

test('a purchase: query, start, order results in front and in back', async () => {
  assert.equal(pay.onFinishProductOrder(orders), undefined);
  assert.equal(pay.onFinishProductOrderInback(backOrders), undefined);

  const products = recorder();
  pay.preFetchProduct(['gold'], products);
  const answer = await products.next();
  assert.equal(answer.products[0].productIdentifier, 'gold');

  assert.equal(pay.startIAPWithParams({ product_id: 'gold', order_note: 'n1' }), undefined);
  assert.deepEqual(driver.purchases().at(-1), { product_id: 'gold', order_note: 'n1' });

  await driver.emitOrder({ productId: 'gold', resultType: 1 });
  const order = await orders.next();
  assert.deepEqual(JSON.parse(order.product), gold);
  assert.equal(order.resultType, 1);
  assert.equal(order.error, '');

  await driver.emitOrder({
    productId: 'gold', resultType: 2, inBack: true,
    error: { domain: 'store', code: 3, description: 'payment declined' },
  });
  const back = await backOrders.next();
  assert.deepEqual(JSON.parse(back.product), gold);
  assert.equal(back.resultType, 2);
  assert.equal(back.error, 'payment declined');
  assert.equal(orders.calls.length, 1);
});

test('an order without a product passes an empty product text', async () => {
  await driver.emitOrder({ resultType: 4 });
  assert.deepEqual(await orders.next(), { product: '', resultType: 4, error: '' });
});

test('a registration with wrong arguments keeps the stored function', async () => {
  pay.onFinishProductOrder('not a function');
  await driver.emitOrder({ productId: 'gold', resultType: 5 });
  assert.equal((await orders.next()).resultType, 5);
});

test('after uninit no order reaches the script until it registers again', async () => {
  const before = orders.calls.length;
  pay.uninit();
  await driver.emitOrder({ productId: 'gold', resultType: 6 });
  await driver.emitOrder({ productId: 'gold', resultType: 6, inBack: true });

  const again = recorder();
  pay.onFinishProductOrder(again);
  await driver.emitOrder({ productId: 'gold', resultType: 7 });
  assert.equal((await again.next()).resultType, 7);
  assert.equal(again.calls[0].resultType, 7);
  assert.equal(orders.calls.length, before);
  assert.equal(backOrders.calls.length, 1);
});

test('init twice adds a second store delegate: each order arrives twice', async () => {
  const again = recorder();
  pay.onFinishProductOrder(again);
  pay.init('shop', 'app-7', 'device-7', 'config.example');
  assert.equal(driver.storeState().storeDelegates, 2);
  assert.equal(driver.storeState().startups, 2);
  assert.deepEqual(driver.shouldHandleProduct('gold'), [true, true]);
  await driver.emitOrder({ productId: 'gold', resultType: 8 });
  await again.count(2);
  assert.deepEqual(again.calls.map((o) => o.resultType), [8, 8]);
});
