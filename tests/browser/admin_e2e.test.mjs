// The admin interface over loopback against the running vexoproxy: every change is in the files
// before the page is answered, logins and the admin password behave, and the options reach the
// proxy's next request.
//
// Usage: node --test admin_e2e.test.mjs with VEXO_EXE naming the executable (exits 77, skipped,
// when it is missing).

import { existsSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SKIP, request, startBackend, startProxy } from './harness.mjs';

const exe = process.env.VEXO_EXE;
if (!exe || !existsSync(exe)) {
  console.log(`skipped: no executable at ${exe}`);
  process.exit(SKIP);
}

const listBytes = (...ids) => {
  const buffer = Buffer.alloc(4 + 4 * ids.length);
  buffer.writeInt32LE(ids.length, 0);
  ids.forEach((id, k) => buffer.writeInt32LE(id, 4 + 4 * k));
  return buffer.toString('latin1');
};
const redirectsTo = (answer, address) =>
  answer.body.includes(`window.location.href = "${address}"}`) && answer.body.includes(`<a href=${address}>`);

// Runs `body` with a fresh vexoproxy and a recording backend, stopping both on every path.
async function withProxy(body) {
  const backend = await startBackend();
  let proxy;
  try {
    proxy = await startProxy(exe);
    const admin = (method, target, form = '', cookie = '') => request(proxy.adminPort, method, target,
      { body: form, headers: cookie ? { Cookie: cookie } : {} });
    await body({ proxy, backend, admin });
  } finally {
    try {
      if (proxy) await proxy.stop();
    } finally {
      await backend.close();
    }
  }
}

test('rules and conditions are in the files as soon as the page answers', { timeout: 60_000 }, () =>
  withProxy(async ({ proxy, backend, admin }) => {
    let a = await admin('POST', '/rules?new', `valid=1&rulename=First&address=127.0.0.1&port=${backend.port}`);
    assert.ok(redirectsTo(a, 'rules?edit&1'), a.body);
    assert.equal(proxy.data('rules/list'), listBytes(1));
    assert.equal(proxy.data('rules/1.txt'),
      `name=First\r\naddress=http://127.0.0.1\r\nport=${backend.port}\r\ndescr=\r\nrequestmod=\r\n` +
      'responsemod=\r\nconditionidCOUNT=0\r\nrequestidCOUNT=0\r\nresponseidCOUNT=0\r\nenabled=t\r\n' +
      'changelocation=t\r\npassword=\r\n');
    assert.equal(proxy.data('rules/1.act'), '');
    assert.match(proxy.data('settings.ini'), /\r\nrulecounter=1\r\n/);
    await admin('POST', '/rules?new', 'valid=1&rulename=Second&address=10.9.9.9&port=1');
    assert.equal(proxy.data('rules/list'), listBytes(1, 2));

    // Conditions: create, edit, reorder, delete.
    a = await admin('POST', '/act?new&1', 'valid=1&hfield=1');
    assert.ok(redirectsTo(a, 'act?edit&1&0'), a.body);
    assert.equal(proxy.data('rules/1.act'), '0[SEP]1[SEP]0[SEP][SEP][SEP]0[SEP]0[SEP]false[SEP][SEP]\r\n');
    assert.match(proxy.data('rules/1.txt'), /\r\nconditionidCOUNT=1\r\n/);
    await admin('POST', '/act?edit&1&0', 'valid=1&hfield=1&mode=0&searchstr=%2Ffirst%2F*&boolop=0');
    await admin('POST', '/act?new&1', 'valid=1&hfield=2');
    a = await admin('POST', '/act?edit&1&1', 'valid=1&hfield=2&mode=1&searchstr=%5Enone%24&boolop=1&casesens=1');
    assert.ok(redirectsTo(a, 'rules?edit&1'), a.body);
    const first = '0[SEP]1[SEP]0[SEP]/first/*[SEP]/first/[SEP]2[SEP]0[SEP]false[SEP][SEP]\r\n';
    const second = '1[SEP]2[SEP]1[SEP]^none$[SEP]^none$[SEP]0[SEP]1[SEP]true[SEP][SEP]\r\n';
    assert.equal(proxy.data('rules/1.act'), first + second);
    await admin('GET', '/rules?edit&1&u&1');
    assert.equal(proxy.data('rules/1.act'), second + first);
    await admin('GET', '/rules?edit&1&d&1');
    assert.equal(proxy.data('rules/1.act'), first + second);
    a = await admin('GET', '/rules?edit&1&adconfirm&1');
    assert.ok(redirectsTo(a, 'rules?edit&1'));
    assert.equal(proxy.data('rules/1.act'), first);

    // The proxy routes by the stored condition at once.
    let answer = await request(proxy.servicePort, 'GET', '/first/page');
    assert.equal(answer.status, 200);
    assert.equal(backend.requests.at(-1).url, '/first/page');
    answer = await request(proxy.servicePort, 'GET', '/elsewhere');
    assert.notEqual(answer.status, 200);

    // Rules: move, disable, delete.
    await admin('GET', '/rules?d&1');
    assert.equal(proxy.data('rules/list'), listBytes(2, 1));
    await admin('GET', '/rules?f&2');
    assert.match(proxy.data('rules/2.txt'), /\r\nenabled=f\r\n/);
    a = await admin('GET', '/rules?k&2');
    assert.match(a.body, /<A HREF=rules\?killit&2>Yes<\/A>/);
    assert.equal(proxy.data('rules/list'), listBytes(2, 1));
    await admin('GET', '/rules?killit&2');
    assert.equal(proxy.data('rules/list'), listBytes(1));
    assert.equal(proxy.data('rules/2.txt'), null);
    assert.equal(proxy.data('rules/2.act'), null);
    await admin('GET', '/rules?killit&1');
    assert.equal(proxy.data('rules/list'), null);
    assert.match(proxy.data('settings.ini'), /\r\nrulecounter=2\r\n/);
  }));

test('the admin password: set, log in, a second login ends the first, empty again', { timeout: 60_000 }, () =>
  withProxy(async ({ proxy, admin }) => {
    await admin('POST', '/secure', 'valid=1&pass=+Pw1+&pass2=pw1');
    assert.match(proxy.data('settings.ini'), /\r\nadminpass=pw1\r\n/);
    for (const target of ['/', '/rules', '/options', '/secure', '/act?new&1'])
      assert.ok(redirectsTo(await admin('GET', target), 'login'), target);

    const login = async () => {
      const answer = await admin('POST', '/login', 'valid=1&pass=PW1');
      assert.ok(redirectsTo(answer, '/'));
      const line = answer.headers['set-cookie']?.[0] ?? '';
      const match = /^RPAL=(\d{9}); version=1; path=\/; SameSite=Strict;$/.exec(line);
      assert.ok(match, line);
      return `RPAL=${match[1]}`;
    };
    const first = await login();
    assert.match((await admin('GET', '/rules', '', first)).body, /No Rules Set/);
    const second = await login();
    assert.ok(redirectsTo(await admin('GET', '/rules', '', first), 'login'));
    assert.match((await admin('GET', '/rules', '', second)).body, /No Rules Set/);
    assert.match((await admin('POST', '/login', 'valid=1&pass=wrong')).body, /<LI>Incorrect password\./);
    assert.match((await admin('GET', '/rules', '', second)).body, /No Rules Set/);

    const emptied = await admin('POST', '/secure', 'valid=1&pass=&pass2=', second);
    assert.match(emptied.body, /Your password has now been set to empty\./);
    assert.match(proxy.data('settings.ini'), /\r\nadminpass=\r\n/);
    assert.match((await admin('GET', '/rules')).body, /No Rules Set/);
  }));

test('the user agent option reaches the next proxied request', { timeout: 60_000 }, () =>
  withProxy(async ({ proxy, backend, admin }) => {
    await admin('POST', '/rules?new', `valid=1&rulename=All&address=127.0.0.1&port=${backend.port}`);
    const through = async () => {
      const answer = await request(proxy.servicePort, 'GET', '/ua', { headers: { 'User-Agent': 'client/1' } });
      assert.equal(answer.status, 200);
      return backend.requests.at(-1).headers['user-agent'];
    };
    assert.equal(await through(), 'client/1');
    let a = await admin('POST', '/options', 'valid=1&changeuseragent=1&useragent=Replaced%2F9');
    assert.match(a.body, /The changes have been saved\./);
    assert.match(proxy.data('settings.ini'), /\r\nuseragent=Replaced\/9\r\nchangeuseragent=t\r\n/);
    assert.equal(await through(), 'Replaced/9');
    a = await admin('POST', '/options', 'valid=1&useragent=Replaced%2F9');
    assert.match(proxy.data('settings.ini'), /\r\nchangeuseragent=f\r\n/);
    assert.equal(await through(), 'client/1');
    a = await admin('POST', '/options', 'valid=1&changeuseragent=1&useragent=x%0D%0AX-Injected:+1');
    assert.match(a.body, /<LI>The user agent cannot contain line breaks\./);
    assert.equal(await through(), 'client/1');
  }));
