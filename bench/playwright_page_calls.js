// playwright-core on one page, one call in a loop: page.evaluate("1")
// ("evaluate"), or over its CDP session Page.captureScreenshot
// ("screenshot") or Runtime.evaluate "1" ("cdp-evaluate"), the body's
// ariaSnapshot() ("aria-snapshot"), or locator("#button").click()
// ("click"), or context.cookies() of 200 cookies ("cookies"). Arguments: the
// Chromium program, the page URL, the mode and the number of calls. Prints {"median_us": n}. Run with NODE_PATH naming the pinned
// node_modules.
const { chromium } = require('playwright-core');

(async () => {
  const [executablePath, url, mode] = process.argv.slice(2, 5);
  const calls = Number(process.argv[5] || 1000);
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  let call;
  if (mode === 'screenshot' || mode === 'cdp-evaluate') {
    const session = await page.context().newCDPSession(page);
    const [method, params] = mode === 'screenshot'
      ? ['Page.captureScreenshot', { format: 'png', captureBeyondViewport: false }]
      : ['Runtime.evaluate', { expression: '1' }];
    call = () => session.send(method, params);
  } else if (mode === 'aria-snapshot') {
    call = () => page.locator('body').ariaSnapshot();
  } else if (mode === 'cookies') {
    // Chromium keeps at most 180 cookies a host: 100 of the page's, 100 of "bench.test".
    await page.evaluate(() => { for (let i = 0; i < 100; i++) document.cookie = `c${i}=value-${i}; path=/`; });
    await page.context().addCookies(Array.from({ length: 100 }, (_, i) => ({ name: `h${i}`, value: `value-${i}`, domain: 'bench.test', path: '/' })));
    call = () => page.context().cookies();
  } else if (mode === 'click') {
    call = () => page.locator('#button').click();
  } else {
    call = () => page.evaluate('1');
  }
  for (let i = 0; i < Math.max(10, calls / 10); i++) await call();
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await call();
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ median_us: times[Math.floor(times.length / 2)] }));
  await browser.close();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
