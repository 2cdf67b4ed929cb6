// playwright-core's CDP session on one page: the JPEG screencast a viewer
// would use (quality 75, at most 1280x800), each frame acknowledged; counts
// the Page.screencastFrame events over the given seconds. Arguments: the
// Chromium program, the page URL, the seconds. Prints {"fps": n}. Run with
// NODE_PATH naming the pinned node_modules.
const { chromium } = require('playwright-core');

(async () => {
  const [executablePath, url, seconds] = process.argv.slice(2, 5);
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(url);
  const session = await page.context().newCDPSession(page);
  let frames = 0;
  let counting = false;
  session.on('Page.screencastFrame', (event) => {
    if (counting) frames++;
    session.send('Page.screencastFrameAck', { sessionId: event.sessionId }).catch(() => {});
  });
  await session.send('Page.startScreencast', { format: 'jpeg', quality: 75, maxWidth: 1280, maxHeight: 800, everyNthFrame: 1 });
  await new Promise((r) => setTimeout(r, 1000));
  counting = true;
  const start = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
  counting = false;
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  await browser.close();
  process.stdout.write(JSON.stringify({ fps: frames / elapsed }));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
