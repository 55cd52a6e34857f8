// The benchmark peer: playwright-core driving /usr/bin/chromium on the same page.
//   node peer.js <node_modules dir> <page url> <iterations>
// Prints one JSON object: operation -> list of milliseconds per call.
'use strict';
const path = require('path');
const [modules, url, count] = process.argv.slice(2);
const { chromium } = require(path.join(modules, 'playwright-core'));

(async () => {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  const ops = {
    observe: () => page.locator('body').ariaSnapshot(),
    fill: (i) => page.fill('#name', 'value ' + i),
    click: () => page.click('#go'),
    extract: () => page.$$eval('table tbody tr', (rows) => rows.map((r) => Array.from(r.cells, (c) => c.innerText.trim()))),
  };
  const out = {};
  const n = Number(count) || 20;
  for (const [name, op] of Object.entries(ops)) {
    for (const withShot of [false, true]) {
      const times = [];
      await op(0);
      for (let i = 0; i < n; i++) {
        const t0 = process.hrtime.bigint();
        await op(i);
        if (withShot) await page.screenshot();
        times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      }
      out[name + (withShot ? '+screenshot' : '')] = times;
    }
  }
  await browser.close();
  process.stdout.write(JSON.stringify(out) + '\n');
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
