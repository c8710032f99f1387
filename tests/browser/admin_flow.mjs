// Drives vexoproxy from a real headless Chromium: sets and uses the admin password, creates a rule
// that points at a loopback backend, adds a Uri condition with a wildcard, then loads a page
// through the proxy and checks what the rule files hold. Saves a screenshot of the rules list.
//
// Usage: node admin_flow.mjs --exe <path to vexoproxy> --out <folder for the screenshot>
// Exits 77 (skipped) when the executable or the browser is missing.

import { readFileSync, rmSync, mkdtempSync, existsSync, mkdirSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import { SKIP, option, startBackend, startProxy } from './harness.mjs';

const CHROMIUM = '/usr/bin/chromium';

const exe = option('--exe', process.env.VEXO_EXE);
const outDir = option('--out', process.cwd());
if (!exe || !existsSync(exe)) {
  console.log(`skipped: no executable at ${exe}`);
  process.exit(SKIP);
}
if (!existsSync(CHROMIUM)) {
  console.log(`skipped: no browser at ${CHROMIUM}`);
  process.exit(SKIP);
}
const { chromium } = await import('playwright-core');

// The whole run has a deadline; nothing below may hang the test suite.
const watchdog = setTimeout(() => {
  console.error('browser test: overall deadline of 150 s passed');
  process.exit(1);
}, 150_000);
watchdog.unref();

const profile = mkdtempSync(path.join(os.tmpdir(), 'vexo-chromium-'));
const backend = await startBackend();
const backendPort = backend.port;
const proxy = await startProxy(exe);
const { appdir, servicePort, adminPort } = proxy;
let context;
let failed = false;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 900, height: 700 },
  });
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(15_000);
  const admin = `http://127.0.0.1:${adminPort}`;
  const submit = 'input[type=image][name=submit]';

  // No password yet: the home page says so.
  await page.goto(`${admin}/`);
  assert.match(await page.content(), /You do not have a password setup for admin/);
  // The navigation picture was served and decoded.
  assert.equal(await page.$eval('img[src="-i?0"]', (img) => img.complete && img.naturalWidth), 40);

  // Set a password, then the protected pages send the browser to the login form.
  await page.goto(`${admin}/secure`);
  await page.fill('input[name=pass]', 'Secret1');
  await page.fill('input[name=pass2]', 'Secret1');
  await page.click(submit);
  await page.waitForSelector('text=Your password has been set.');
  await page.goto(`${admin}/rules`);
  await page.waitForURL(`${admin}/login`);
  await page.fill('input[name=pass]', '  SECRET1 ');
  await page.click(submit);
  await page.waitForURL(`${admin}/`);
  const cookies = await context.cookies(admin);
  assert.ok(cookies.some((c) => c.name === 'RPAL' && /^\d{9}$/.test(c.value)), 'RPAL cookie set');
  await page.waitForSelector('a[href=logout]');

  // Create a rule pointing at the backend.
  await page.click('text=Reverse Proxy Rules');
  await page.waitForURL(`${admin}/rules`);
  await page.click('text=Create New Rule');
  await page.fill('input[name=rulename]', 'Browser rule');
  await page.fill('input[name=address]', '127.0.0.1');
  await page.fill('input[name=port]', String(backendPort));
  await page.click(submit);
  await page.waitForURL(`${admin}/rules?edit&1`);

  // Add a condition on the Uri with a wildcard.
  await page.click('text=Add New');
  await page.waitForURL(`${admin}/act?new&1`);
  await page.selectOption('select[name=hfield]', '1');
  await page.click(submit);
  await page.waitForURL(`${admin}/act?edit&1&0`);
  await page.check('input[name=mode][value="0"]');
  await page.fill('input[name=searchstr]', '/app/*');
  await page.click(submit);
  await page.waitForURL(`${admin}/rules?edit&1`);
  await page.waitForSelector('a[href="act?edit&1&0"]');
  await page.fill('textarea[name=descr]', 'Made by the browser test');
  await page.click(submit);
  await page.waitForSelector('text=Rule Updated');

  // The rule files hold exactly what was made.
  const rules = path.join(appdir, 'data', 'rules');
  assert.deepEqual([...readFileSync(path.join(rules, 'list'))], [1, 0, 0, 0, 1, 0, 0, 0]);
  assert.equal(readFileSync(path.join(rules, '1.act'), 'latin1'),
    '0[SEP]1[SEP]0[SEP]/app/*[SEP]/app/[SEP]2[SEP]0[SEP]false[SEP][SEP]\r\n');
  const ruleText = readFileSync(path.join(rules, '1.txt'), 'latin1');
  assert.match(ruleText, /^name=Browser rule\r\naddress=http:\/\/127\.0\.0\.1\r\nport=\d+\r\n/);
  assert.match(ruleText, /\r\ndescr=Made by the browser test\r\n/);
  const settings = readFileSync(path.join(appdir, 'data', 'settings.ini'), 'latin1');
  assert.match(settings, /\r\nadminpass=secret1\r\nrulecounter=1\r\n/);

  // A page the rule routes comes from the backend; a path it does not match gets no rule.
  const routed = await page.goto(`http://127.0.0.1:${servicePort}/app/page.html`);
  assert.equal(routed.status(), 200);
  assert.match(await page.textContent('h1'), /hello from backend \/app\/page\.html/);
  const unrouted = await page.goto(`http://127.0.0.1:${servicePort}/other`);
  assert.equal(unrouted.status(), 404);

  await page.goto(`${admin}/rules`);
  await page.waitForSelector('text=Browser rule');
  mkdirSync(outDir, { recursive: true });
  const shot = path.join(outDir, 'browser-rules-list.png');
  await page.screenshot({ path: shot, fullPage: true });
  console.log(`browser test: passed; screenshot ${shot}`);
} catch (error) {
  failed = true;
  console.error('browser test failed:', error);
} finally {
  if (context) await context.close().catch(() => {});
  await proxy.stop().catch((error) => { failed = true; console.error(error.message); });
  await backend.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
