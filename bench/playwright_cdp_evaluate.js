// playwright-core's CDP session on a page: Runtime.evaluate "1" in a loop.
// Arguments: the Chromium program and the number of calls. Prints
// {"median_us": n}. Run with NODE_PATH naming the pinned node_modules.
const { chromium } = require('playwright-core');

(async () => {
  const executablePath = process.argv[2];
  const calls = Number(process.argv[3] || 2000);
  const browser = await chromium.launch({ executablePath, headless: true });
  const page = await browser.newPage();
  const session = await page.context().newCDPSession(page);
  const params = { expression: '1' };
  for (let i = 0; i < 200; i++) await session.send('Runtime.evaluate', params);
  const times = [];
  for (let i = 0; i < calls; i++) {
    const start = process.hrtime.bigint();
    await session.send('Runtime.evaluate', params);
    times.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ median_us: times[Math.floor(times.length / 2)] }));
  await browser.close();
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
