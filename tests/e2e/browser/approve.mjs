// Opens zindled's sign-in approval page in Debian's headless chromium, types
// the code the CLI printed (and, as the page asks a browser not yet signed
// in, the owner's secret) and presses Approve, the way a person does.
// Usage: node approve.mjs <verification-uri> <user-code> <owner-secret>
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

const [uri, code, secret] = process.argv.slice(2);
if (!uri || !code || !secret) {
  console.error('usage: node approve.mjs <verification-uri> <user-code> <owner-secret>');
  process.exit(2);
}
const profile = mkdtempSync(path.join(tmpdir(), 'zindle-chromium-'));
// A fresh profile folder (chromium's --user-data-dir) for this run only.
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const page = await browser.newPage();
  await page.goto(uri);
  assert.match(await page.title(), /Sign in to Zindle/);
  await page.fill('#secret', secret);
  await page.fill('#user_code', code.toLowerCase());
  await page.click('#approve');
  await page.waitForSelector('#result');
  const result = await page.textContent('#result');
  assert.match(result, /^Approved\./, result);
  console.log('approval page: approved');
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
