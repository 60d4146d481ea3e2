'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { zvWZPay, driver, recorder } = require('./helpers');

const pay = new zvWZPay();
pay.init('shop', 'app-1', 'device-1', 'config.example');

driver.setProducts([
  { productIdentifier: 'a', currencyCode: 'EUR', localeIdentifier: 'de_DE', countryCode: 'DE', price: '1.99' },
  { productIdentifier: 'b', currencyCode: 'USD' },
  { productIdentifier: 'c', currencyCode: 'USD', countryCode: 'US' },
]);

async function query(ids) {
  const answer = recorder();
  assert.equal(pay.preFetchProduct(ids, answer), undefined);
  const result = await answer.next();
  return { result, answer };
}

test('a query asks once for the distinct texts and answers with the product members', async () => {
  const { result, answer } = await query(['a', 'b', 3, 'a']);
  assert.deepEqual(driver.lastQuery(), ['a', 'b']);
  assert.deepEqual(result, {
    error: '',
    products: [
      { productIdentifier: 'a', currencyCode: 'EUR', localeIdentifier: 'de_DE', countryCode: 'DE' },
      { productIdentifier: 'b', currencyCode: 'USD' },
    ],
  });
  assert.equal(answer.calls.length, 1);
});

test('an answer without products has an error member and no products', async () => {
  const { result } = await query(['unknown']);
  assert.deepEqual(result, { error: '' });
  assert.ok(!('products' in result));
});

test('a failed query passes the error description and no products', async () => {
  driver.setQueryError({ domain: 'store', code: 5, description: 'store unavailable' });
  try {
    const { result } = await query(['a', 'c']);
    assert.deepEqual(result, { error: 'store unavailable' });
  } finally {
    driver.setQueryError(null);
  }
});

test('concurrent queries each reach their own function', async () => {
  const first = recorder();
  const second = recorder();
  pay.preFetchProduct(['a'], first);
  pay.preFetchProduct(['c'], second);
  const [a, c] = await Promise.all([first.next(), second.next()]);
  assert.equal(a.products[0].productIdentifier, 'a');
  assert.deepEqual(c.products, [{ productIdentifier: 'c', currencyCode: 'USD', countryCode: 'US' }]);
});
