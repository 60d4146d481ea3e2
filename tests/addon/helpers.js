'use strict';
// Shared by the addon tests: the two addons, call recorders and child
// node processes.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');

function addonPath(name) {
  const value = process.env[name];
  assert.ok(value, `${name} must name the built .node file`);
  return value;
}

const { zvWZPay } = require(addonPath('ZV_PAY_ADDON'));
const driver = require(addonPath('ZV_PAY_DRIVER'));

// A function that records the argument of each call. next() resolves with
// the first call not yet taken by next(); count(n) resolves once there were n
// calls.
function recorder(onCall) {
  const calls = [];
  let taken = 0;
  let waiters = [];
  const whenCalls = (n) =>
    new Promise((resolve) => {
      const check = () => (calls.length >= n ? resolve() : waiters.push(check));
      check();
    });
  const fn = (arg) => {
    calls.push(arg);
    if (onCall) onCall(arg);
    const ready = waiters;
    waiters = [];
    ready.forEach((check) => check());
  };
  fn.calls = calls;
  fn.next = async () => {
    const index = taken++;
    await whenCalls(index + 1);
    return calls[index];
  };
  fn.count = whenCalls;
  return fn;
}

// Runs fixtures/<name>.js in a node process of its own; resolves with its exit
// code, signal and output. A process still running after `timeoutMs` is
// killed (and so reports the signal).
function runFixture(name, { nodeArgs = [], timeoutMs = 30000 } = {}) {
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const child = spawn(process.execPath, [...nodeArgs, path.join(__dirname, 'fixtures', `${name}.js`)], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (s) => (stdout += s));
  child.stderr.setEncoding('utf8').on('data', (s) => (stderr += s));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  return new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Splits a fixture's stderr at its "@@name" marker lines into name -> lines.
function sections(stderr) {
  const result = {};
  let current = '';
  result[current] = [];
  for (const line of stderr.split('\n')) {
    const marker = /^@@(.*)$/.exec(line);
    if (marker) {
      current = marker[1];
      result[current] = [];
    } else if (line !== '') {
      result[current].push(line);
    }
  }
  return result;
}

module.exports = { zvWZPay, driver, recorder, runFixture, sections };
