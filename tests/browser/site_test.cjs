'use strict';
// The example site in a real browser: Debian's headless Chromium, driven
// through the DevTools protocol by playwright-core, loads pages from a running
// quarn and checks what a visitor would see: the title, the style sheet in
// effect, every page that the sidebar's site map links to, and a console
// without errors. A screenshot of the home page is left in the output folder.
//
// Usage: node site_test.cjs <quarn binary> <source dir> <output dir>
// Chromium never leaves loopback: host names do not resolve, and any request
// for another origin is refused and fails the test.

const { chromium } = require('playwright-core');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const [quarnBinary, sourceDir, outputDir] = process.argv.slice(2);
if (!quarnBinary || !sourceDir || !outputDir) {
  console.error('usage: node site_test.cjs <quarn binary> <source dir> <output dir>');
  process.exit(2);
}

const chromiumArgs = [
  '--headless',
  '--no-sandbox', // Chromium's sandbox refuses to start as root, as CI runs
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// quarn on a copy of the example site, without the hidden files that a
// server running on the working copy may have written into it.
async function startQuarn(work) {
  const site = path.join(work, 'site');
  fs.cpSync(path.join(sourceDir, 'examples', 'site'), site, {
    recursive: true,
    filter: (source) => !path.basename(source).startsWith('.'),
  });
  const port = await freePort();
  const configHome = path.join(work, 'config');
  fs.mkdirSync(path.join(configHome, 'quarn'), { recursive: true });
  fs.writeFileSync(path.join(configHome, 'quarn', 'config.toml'), [
    `server_root = ${JSON.stringify(site)}`,
    `listen_port = ${port}`,
    'bind_address = [127, 0, 0, 1]',
    `server_domain = "127.0.0.1:${port}"`,
    '[atom_config]',
    'feed_name = "browser test"',
    '[atom_config.author]',
    'name = "Ann Example"',
    'website = "https://example.org"',
    'email = "ann@example.org"',
    '',
  ].join('\n'));

  const child = spawn(quarnBinary, [], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const output = { stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { output.stdout += chunk; });
  child.stderr.on('data', (chunk) => { output.stderr += chunk; });
  let exited = false;
  child.once('exit', () => { exited = true; });

  for (let tries = 0; !(await accepts(port)); ++tries) {
    if (exited) throw new Error(`quarn ended before it listened:\n${output.stdout}${output.stderr}`);
    if (tries > 300) throw new Error(`quarn does not listen on port ${port}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { child, output, site, origin: `http://127.0.0.1:${port}` };
}

// The title quarn gives a page directory: the title of its header.md, else
// the directory's name, with a first lowercase ASCII letter raised.
function expectedTitle(directory) {
  let title = path.parse(directory).name;
  try {
    const header = fs.readFileSync(path.join(directory, 'header.md'), 'utf8');
    const match = /^---toml\n(?:.*\n)*?title = "([^"]*)"\n/.exec(header);
    if (match) title = match[1];
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  return title.replace(/^[a-z]/, (letter) => letter.toUpperCase());
}

const failures = [];
const passes = [];
function check(condition, what, detail = '') {
  if (condition) passes.push(what);
  else failures.push(detail ? `${what}: ${detail}` : what);
}

// Loads one page and checks what every page of the example site has: status
// 200 without a redirect, the title, and the template's structure filled.
async function loadPage(page, origin, pathname, title) {
  const response = await page.goto(origin + pathname, { waitUntil: 'load' });
  await page.waitForLoadState('networkidle');
  const where = `GET ${pathname}`;
  check(response && response.status() === 200, `${where} answers 200`, response ? `${response.status()}` : 'no response');
  check(response && response.request().redirectedFrom() === null && page.url() === origin + pathname,
    `${where} is not redirected`, page.url());
  check(await page.title() === title, `${where} is titled "${title}"`, `"${await page.title()}"`);
  const structure = await page.evaluate(() => ({
    header: document.querySelectorAll('header.page-header h1').length,
    sections: document.querySelectorAll('main#content > .markdown-module').length,
    sitemap: document.querySelectorAll('aside.sidebar > #sitemap').length,
  }));
  check(structure.sitemap === 1 && structure.sections + structure.header > 0,
    `${where} has its sections and the sidebar's site map`, JSON.stringify(structure));
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quarn-browser-'));
  const quarn = await startQuarn(work);
  let browser;
  try {
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs });
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    // Only quarn's origin may be asked for anything.
    await context.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(quarn.origin + '/')) return route.continue();
      failures.push(`the page asked for another origin: ${url}`);
      return route.abort('blockedbyclient');
    });
    const page = await context.newPage();
    page.on('console', (message) => {
      if (message.type() === 'error') failures.push(`console error: ${message.text()} (${message.location().url})`);
    });
    page.on('pageerror', (error) => failures.push(`page error: ${error.message}`));
    page.on('requestfailed', (request) => failures.push(`request failed: ${request.url()} ${request.failure().errorText}`));
    page.on('response', (response) => {
      if (response.status() >= 400) failures.push(`${response.status()} for ${response.url()}`);
    });

    await loadPage(page, quarn.origin, '/', expectedTitle(quarn.site));

    // The style sheet is in effect: the template's layout comes from it, not
    // from the browser's defaults (blocks, one column).
    const style = await page.evaluate(() => {
      const body = getComputedStyle(document.querySelector('.page-body'));
      const nav = getComputedStyle(document.querySelector('.site-nav'));
      return { body: body.display, columns: body.gridTemplateColumns, nav: nav.display };
    });
    check(style.body === 'grid' && style.columns.trim().split(/\s+/).length === 2 && style.nav === 'flex',
      'site.css lays out the page: content and sidebar side by side, a flex navigation bar', JSON.stringify(style));

    // Chromium asks for the icon outside the page's own requests: ask for it
    // as the page names it.
    const icons = await page.evaluate(() => [...document.querySelectorAll('link[rel~="icon"]')].map((link) => link.href));
    check(icons.length > 0, 'the page names an icon');
    for (const icon of icons) {
      const answer = await context.request.get(icon);
      check(answer.status() === 200 && answer.headers()['content-type'].startsWith('image/'),
        `the icon ${icon} loads`, `${answer.status()} ${answer.headers()['content-type']}`);
    }

    fs.mkdirSync(outputDir, { recursive: true });
    const screenshot = path.join(outputDir, 'example-site.png');
    await page.screenshot({ path: screenshot, fullPage: true });

    // Every page of the site map, followed from the sidebar.
    const links = await page.evaluate(() =>
      [...document.querySelectorAll('aside.sidebar > #sitemap a')]
        .map((link) => link.getAttribute('href'))
        .filter((href) => href.startsWith('/')));
    check(links.includes('/') && links.length >= 3, 'the site map links the home page and the other pages', links.join(' '));
    for (const link of links) {
      await loadPage(page, quarn.origin, link, expectedTitle(path.join(quarn.site, link)));
    }

    check(quarn.output.stderr === '', 'quarn wrote nothing to standard error', quarn.output.stderr);
    console.log(`screenshot: ${screenshot}`);
  } finally {
    if (browser) await browser.close();
    quarn.child.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => {
  for (const what of passes) console.log(`ok: ${what}`);
  for (const what of failures) console.log(`FAIL: ${what}`);
  console.log(`${passes.length} passed, ${failures.length} failed`);
  process.exit(failures.length === 0 ? 0 : 1);
}, (error) => {
  for (const what of failures) console.log(`FAIL: ${what}`);
  console.error(error);
  process.exit(1);
});
