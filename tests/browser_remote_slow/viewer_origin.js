// A page of another loopback origin in headless Chromium (playwright-core)
// tries the viewer endpoint, then shows a polled frame as an image; prints
// one JSON object.
//   node viewer_origin.js CHROMIUM PORT TOKEN PAGE_URL FRAME_FILE
const fs = require('fs');
const { chromium } = require('playwright-core');

const [executablePath, port, token, pageUrl, frameFile] = process.argv.slice(2);

(async () => {
  const out = {};
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
  try {
    const page = await browser.newPage();
    await page.goto(pageUrl);
    const attempt = (headers) =>
      page.evaluate(
        async ({ url, headers }) => {
          try {
            const response = await fetch(url, {
              method: 'POST',
              headers,
              body: JSON.stringify({ method: 'browser.control.acquire' }),
            });
            return 'resolved ' + response.status + ' ' + (await response.text());
          } catch (e) {
            return 'rejected ' + e.name;
          }
        },
        { url: `http://127.0.0.1:${port}/command`, headers }
      );
    out.plain = await attempt({ 'Content-Type': 'text/plain' });
    out.bearer = await attempt({ Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' });
    const data = fs.readFileSync(frameFile, 'utf8');
    await page.setContent('<img id="f">');
    out.image = await page.evaluate(
      (src) =>
        new Promise((resolve) => {
          const img = document.getElementById('f');
          img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
          img.onerror = () => resolve({ error: 'not decoded' });
          img.src = src;
        }),
      'data:image/jpeg;base64,' + data
    );
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
