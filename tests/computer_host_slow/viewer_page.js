// Drives the computer viewer page in headless Chromium through
// playwright-core and prints what happened as one JSON object.
//   node viewer_page.js CHROMIUM PORT TOKEN PHASE [SCREEN_X SCREEN_Y]
// PHASE "main": tokens, frames, a click at the screen point, typing,
// Escape, hiding. PHASE "stop": the stop button and its confirmation.
const { chromium } = require('playwright-core');

const [executablePath, port, token, phase, sx, sy] = process.argv.slice(2);
const base = `http://127.0.0.1:${port}/`;
const sent = [];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, predicate, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

(async () => {
  const out = { csp: [], console: [] };
  const browser = await chromium.launch({ executablePath, headless: true, args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1600, height: 1100 } });
  await context.addInitScript(() => {
    window.__csp = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__csp.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  // Every command the page sends: its words, whether it carried its page's
  // token in the header, and whether the token leaked into the address.
  context.on('request', (request) => {
    if (!request.url().startsWith(base)) return;
    if (request.url().includes(token)) out.token_in_url = true;
    if (!request.url().endsWith('/command')) return;
    const body = JSON.parse(request.postData() || '{}');
    const fragment = new URL(request.frame().url()).hash.slice(1);
    sent.push({ argv: body.argv, auth: request.headers()['authorization'] === 'Bearer ' + fragment });
  });
  // What the host answered to each act, for the report of a failed run.
  out.act_answers = [];
  context.on('response', async (response) => {
    if (!response.url().startsWith(base) || !response.url().endsWith('/command')) return;
    const body = JSON.parse(response.request().postData() || '{}');
    if (!body.argv || body.argv[0] !== 'act') return;
    const text = await response.text().catch((e) => 'unreadable: ' + e);
    out.act_answers.push(response.status() + ' ' + text.slice(0, 300));
  });
  const openPage = async (fragment) => {
    const page = await context.newPage();
    page.on('console', (m) => {
      out.console.push(m.text());
      if (/Content Security Policy/i.test(m.text())) out.csp.push(m.text());
    });
    await page.goto(base + '#' + fragment);
    return page;
  };
  const message = (page) => page.evaluate(() => document.getElementById('message').textContent);
  const words = (from) => sent.slice(from).map((s) => s.argv);
  const verbs = (from) => words(from).map((a) => a[0]);

  if (phase === 'main') {
    // A token of the wrong length: an error and no request at all.
    const short = await openPage('abc');
    await sleep(1500);
    out.short_token = { requests: sent.length, message: await message(short) };
    await short.close();
    // A well-formed token the host does not know: the reopen text.
    const stale = await openPage('0'.repeat(64));
    out.expired_message = await until('the reopen text', async () => {
      const text = await stale.evaluate(() => document.getElementById('connection').textContent);
      return /Reopen/.test(text) ? text : null;
    });
    await stale.close();

    const page = await openPage(token);
    const frameNumber = () => page.evaluate(() => Number(document.getElementById('screen').getAttribute('data-frame') || -1));
    const first = await until('a first frame', async () => ((await frameNumber()) >= 0 ? frameNumber() : null));
    const later = await until('a refreshed frame', async () => {
      const n = await frameNumber();
      return n > first ? n : null;
    });
    out.frames = { first, later };

    // A click at the screen point: take, then act with the generation.
    const box = await page.locator('#screen').boundingBox();
    const size = await page.evaluate(() => [document.getElementById('screen').naturalWidth, document.getElementById('screen').naturalHeight]);
    out.shown = { box, size };
    let from = sent.length;
    await page.mouse.click(box.x + (Number(sx) + 0.5) * box.width / size[0], box.y + (Number(sy) + 0.5) * box.height / size[1]);
    await until('the click act', async () => verbs(from).includes('act'));
    out.click = words(from).filter((a) => a[0] !== 'frame' && a[0] !== 'status');

    // Keys typed in one burst merge into one type action.
    from = sent.length;
    await page.evaluate(() => {
      for (const key of 'hello') document.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
    });
    await until('the typing act', async () => verbs(from).includes('act'));
    await sleep(700);
    out.typed = words(from).filter((a) => a[0] === 'act');

    // Returning control, then Escape: pause.
    from = sent.length;
    await page.click('#control');
    await until('release', async () => verbs(from).includes('release'));
    await until('the view to show the release', async () =>
      (await page.evaluate(() => document.getElementById('control').textContent)) === 'Take control');
    from = sent.length;
    await page.keyboard.press('Escape');
    await until('pause', async () => verbs(from).includes('pause'));
    out.paused_state = await until('the paused state', async () => {
      const s = await page.evaluate(() => document.getElementById('state').textContent);
      return s === 'paused' ? s : null;
    });
    await page.click('#pause');
    await until('resume', async () => verbs(from).includes('resume'));
    await until('the running state', async () =>
      (await page.evaluate(() => document.getElementById('state').textContent)) === 'running');

    // Hiding while in control releases it (the document's own signal, then
    // the app's), and so does hiding while a take is still on its way.
    out.hidden = [];
    for (const how of ['document', 'app', 'while taking']) {
      from = sent.length;
      if (how === 'while taking') {
        await page.evaluate(() => {
          document.getElementById('control').click();
          window.quillmoretVisible(false);
        });
        await until('release on hiding', async () => {
          const seen = verbs(from);
          return seen.includes('take') && seen.indexOf('release') > seen.indexOf('take');
        });
        out.hidden.push(how);
        await page.evaluate(() => window.quillmoretVisible(true));
        continue;
      }
      await page.click('#control');
      await until('take', async () => verbs(from).includes('take'));
      await until('control', async () =>
        (await page.evaluate(() => document.getElementById('control').textContent)) === 'Return control');
      from = sent.length;
      if (how === 'document') {
        await page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
          document.dispatchEvent(new Event('visibilitychange'));
        });
      } else {
        await page.evaluate(() => window.quillmoretVisible(false));
      }
      await until('release on hiding', async () => verbs(from).includes('release'));
      out.hidden.push(how);
      await page.evaluate(() => {
        delete document.visibilityState;
        window.quillmoretVisible(true);
      });
    }
    out.page_csp = await page.evaluate(() => window.__csp);
  } else {
    const page = await openPage(token);
    await until('a status', async () => (await page.evaluate(() => document.getElementById('state').textContent)) === 'running');
    let from = sent.length;
    await page.click('#stop');
    await sleep(1000);
    out.before_confirm = { verbs: verbs(from), confirm_shown: await page.isVisible('#confirm') };
    await page.click('#stop-cancel');
    await sleep(500);
    out.after_cancel = verbs(from);
    await page.click('#stop');
    await page.click('#stop-confirm');
    await until('stop', async () => verbs(from).includes('stop'));
    out.stopped_state = await until('the stopped state', async () => {
      const s = await page.evaluate(() => document.getElementById('state').textContent);
      return s === 'stopped' ? s : null;
    });
    out.page_csp = await page.evaluate(() => window.__csp);
  }
  out.all_authorized = sent.every((s) => s.auth);
  await browser.close();
  console.log(JSON.stringify(out));
})().catch((error) => {
  console.log(JSON.stringify({ failure: String(error && error.stack || error), sent: sent.map((s) => s.argv) }));
  process.exit(1);
});
