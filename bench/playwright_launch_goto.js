// playwright-core's way to a page: launch, new page, goto. Arguments: the
// Chromium program, the page URL and the number of rounds. Prints
// {"median_ms": n}. Run with NODE_PATH naming the pinned node_modules.
const { chromium } = require('playwright-core');

(async () => {
  const [executablePath, url] = process.argv.slice(2, 4);
  const rounds = Number(process.argv[4] || 8);
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const start = process.hrtime.bigint();
    const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
    const page = await browser.newPage();
    await page.goto(url);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
    await browser.close();
  }
  times.sort((a, b) => a - b);
  console.log(JSON.stringify({ median_ms: times[Math.floor(times.length / 2)] }));
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
