'use strict';
// A person's browser on the launcher's address, as Debian's Chromium shows it
// through puppeteer-core: node browser_check.js ADDRESS KEY (ADDRESS without a
// slash at the end). Opens the keyed address in one profile, then adds an
// entry through the page's form, and opens the address without the key in a
// second profile that has no cookie. Prints what each saw as JSON.

const puppeteer = require('puppeteer-core');

async function seen(page, response) {
  return { url: page.url(), status: response ? response.status() : 0, html: await page.content() };
}

async function main() {
  const [address, key] = process.argv.slice(2);
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--no-first-run', '--no-proxy-server'],
  });
  try {
    const own = await browser.createBrowserContext();
    const page = await own.newPage();
    const keyed = await seen(page, await page.goto(`${address}/?key=${key}`));
    const cookies = own.cookies ? await own.cookies() : await page.cookies();
    const cookie = cookies.find((c) => c.name.startsWith('velmo-books-')) || {};
    keyed.cookie = {
      name: cookie.name,
      httpOnly: cookie.httpOnly,
      sameSite: cookie.sameSite,
      path: cookie.path,
      days: cookie.expires > 0 ? (cookie.expires - Date.now() / 1000) / 86400 : 0,
    };
    await page.type('input[name=date]', '05042026');
    await page.type('input[name=description]', 'Posted from the browser');
    await page.type('input[name=amount]', '4.56');
    const [posted] = await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
    const after = await seen(page, posted);

    const other = await browser.createBrowserContext();
    const stranger = await other.newPage();
    const refused = await seen(stranger, await stranger.goto(`${address}/`));
    process.stdout.write(JSON.stringify({ keyed, posted: after, other: refused }));
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  process.stderr.write(`${err.stack || err}\n`);
  process.exit(1);
});
