'use strict';
// Velmo Books sample server: a tiny ledger kept in DATA_DIR\app.db, served on
// http://HOST:PORT. Used for development, demos and the launcher's tests.
// Environment: PORT (3001), HOST (127.0.0.1), DATA_DIR (required),
// VELMO_ACCESS_KEY (required: the key every request must bring, in the address
// once and then as a cookie), VELMO_LAUNCHER (version of the launcher that
// started us; absent = by hand).
// Ordinary progress (serving, stopping) goes to standard output; diagnostics,
// and only they, to standard error, whose last lines the launcher shows when
// the server fails.

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { DatabaseSync } = require('node:sqlite');

const MAX_BODY = 64 * 1024;
const MAX_DESCRIPTION = 500;
// What the log keeps of a request target, and of an error's text: the last
// lines of the log end up in the launcher's boxes, and any web page can make
// requests here.
const MAX_LOGGED_TARGET = 200;
const MAX_LOGGED_ERROR = 2000;

function write(fd, message) {
  // A direct write: works whatever kind of handle the stream is, and a
  // missing or closed one never takes the server down.
  try {
    fs.writeSync(fd, `velmo-books: ${message}\n`);
  } catch {
    // Nowhere to report to.
  }
}

// What went wrong, or may: standard error.
function log(message) {
  write(2, message);
}

// What is going on as it should: standard output.
function progress(message) {
  write(1, message);
}

// A request target as the log may keep it: never with the key.
function withoutKey(text) {
  return String(text).split(accessKey).join('(the access key)')
    .replace(/([?&]key=)[^&#]*/gi, '$1\u2026');
}

function clip(text, max) {
  const chars = Array.from(String(text));
  return chars.length > max ? `${chars.slice(0, max - 1).join('')}\u2026` : chars.join('');
}

function fail(message) {
  log(message);
  process.exit(1);
}

// --- configuration --------------------------------------------------------

const dataDir = process.env.DATA_DIR;
if (!dataDir) {
  fail('DATA_DIR is not set; set it to the folder that holds the books (app.db).');
}
const host = process.env.HOST || '127.0.0.1';
const portText = process.env.PORT || '3001';
const port = Number(portText);
if (!/^\d+$/.test(portText) || port < 1 || port > 65535) {
  fail(`PORT must be a number from 1 to 65535, not "${portText}".`);
}
// Anyone signed in to this computer can reach the port: the books answer only
// a request that brings this person's key.
const accessKey = process.env.VELMO_ACCESS_KEY || '';
if (accessKey.length < 32) {
  fail('VELMO_ACCESS_KEY is not set, or shorter than 32 characters; the launcher sets it.');
}
const launcher = process.env.VELMO_LAUNCHER || '';
if (!launcher) {
  log('VELMO_LAUNCHER is not set: started by hand, not by the Velmo Books launcher.');
}

// --- database --------------------------------------------------------------

const dbPath = path.join(dataDir, 'app.db');
let db;
try {
  fs.mkdirSync(dataDir, { recursive: true });
  db = new DatabaseSync(dbPath, { timeout: 10000 });
  // Rollback journal: the database is a single file at rest, and another
  // process (backup.js) can read it while this one writes.
  db.exec('PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;');
  db.exec('BEGIN IMMEDIATE');
  const exists = db
    .prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'entries'")
    .get();
  if (!exists) {
    db.exec(`CREATE TABLE entries (
      id INTEGER PRIMARY KEY,
      date TEXT,
      description TEXT,
      amount_cents INTEGER)`);
    const add = db.prepare('INSERT INTO entries (date, description, amount_cents) VALUES (?, ?, ?)');
    add.run('2024-01-02', 'Opening balance', 150000);
    add.run('2024-01-05', 'Office supplies', -4599);
  }
  db.exec('COMMIT');
} catch (err) {
  fail(`cannot open the books at ${dbPath}: ${err.message}`);
}

const listEntries = db.prepare(
  'SELECT id, date, description, amount_cents FROM entries ORDER BY date, id');
const totalCents = db.prepare('SELECT COALESCE(SUM(amount_cents), 0) AS total FROM entries');
const insertEntry = db.prepare(
  'INSERT INTO entries (date, description, amount_cents) VALUES (?, ?, ?)');

// --- input -----------------------------------------------------------------

// "12.34", "-7", "+0.5" -> cents, by string arithmetic (no float rounding).
function parseAmount(text) {
  const m = /^([+-]?)(\d{1,12})(?:\.(\d{1,2}))?$/.exec(text.trim());
  if (!m) return null;
  const cents = Number(m[2]) * 100 + Number((m[3] || '').padEnd(2, '0'));
  return m[1] === '-' ? -cents : cents;
}

function validDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return false;
  const d = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
  return d.getUTCFullYear() === +m[1] && d.getUTCMonth() === +m[2] - 1 && d.getUTCDate() === +m[3];
}

// --- output ----------------------------------------------------------------

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  })[c]);
}

function money(cents) {
  const abs = Math.abs(cents);
  return `${cents < 0 ? '-' : ''}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
}

const HEADERS = {
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'",
  'Cache-Control': 'no-store',
};

function send(res, status, type, body, extra) {
  res.writeHead(status, {
    ...HEADERS, 'Content-Type': type, 'Content-Length': Buffer.byteLength(body), ...extra,
  });
  res.end(body);
}

function page(title, body) {
  const footer = launcher ? `launcher ${escapeHtml(launcher)}` : 'started by hand';
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;margin:2em}td,th{padding:.2em .8em;text-align:left}
.amount{text-align:right}footer{margin-top:2em;color:#666;font-size:.9em}</style></head>
<body>${body}
<footer>Velmo Books sample server &middot; ${footer}</footer>
</body></html>
`;
}

function sendError(res, status, message, extra) {
  send(res, status, 'text/html; charset=utf-8',
    page('Error', `<h1>${status}</h1><p>${escapeHtml(message)}</p><p><a href="/">Back to the books</a></p>`),
    extra);
}

function ledgerPage() {
  const rows = listEntries.all().map((e) => `<tr><td>${escapeHtml(e.date)}</td>` +
    `<td>${escapeHtml(e.description)}</td><td class="amount">${money(e.amount_cents)}</td></tr>`);
  return page('Velmo Books', `<h1>Velmo Books</h1>
<table><thead><tr><th>Date</th><th>Description</th><th class="amount">Amount</th></tr></thead>
<tbody>
${rows.join('\n')}
</tbody>
<tfoot><tr><th colspan="2">Total</th><th class="amount" id="total">${money(totalCents.get().total)}</th></tr></tfoot>
</table>
<h2>New entry</h2>
<form method="post" action="/entries">
<label>Date <input name="date" type="date" required></label>
<label>Description <input name="description" maxlength="${MAX_DESCRIPTION}" required></label>
<label>Amount <input name="amount" inputmode="decimal" placeholder="12.34" required></label>
<button type="submit">Add</button>
</form>`);
}

// --- requests ---------------------------------------------------------------

// Only requests addressed to this server: a page of another site that points
// a host name at 127.0.0.1 must not read the books, nor post into them.
const wildcardHost = host === '0.0.0.0' || host === '::';
const ownHosts = new Set(['127.0.0.1', 'localhost', '[::1]', host.includes(':') ? `[${host}]` : host]
  .map((h) => `${h}:${port}`.toLowerCase()));

// --- the access key ----------------------------------------------------------

// Cookies do not tell ports apart: the name carries the port. The cookie holds
// a value made from the key, not the key itself.
const cookieName = `velmo-books-${port}`;
const cookieValue = crypto.createHmac('sha256', accessKey).update('velmo-books cookie').digest('hex');
const COOKIE_SECONDS = 10 * 365 * 24 * 3600;

function sameText(a, b) {
  const x = Buffer.from(String(a)), y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function hasCookie(req) {
  for (const part of String(req.headers.cookie || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === cookieName && sameText(part.slice(eq + 1).trim(), cookieValue)) {
      return true;
    }
  }
  return false;
}

function sendNotYours(res) {
  send(res, 401, 'text/html; charset=utf-8', `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Velmo Books</title></head>
<body style="font-family:sans-serif;margin:2em"><h1>Not your books</h1>
<p>This is the Velmo Books of someone signed in to this computer.</p>
<p>To open your own, use the Velmo Books icon in the notification area.</p>
</body></html>
`);
}

// True when the request may go on. The right key in the address is swapped
// for the cookie, and the address without it.
function admitted(req, res, url) {
  if (url.searchParams.has('key')) {
    if (!sameText(url.searchParams.get('key'), accessKey)) {
      sendNotYours(res);
      return false;
    }
    url.searchParams.delete('key');
    const rest = url.searchParams.toString();
    res.writeHead(303, {
      ...HEADERS,
      Location: `${url.pathname}${rest ? `?${rest}` : ''}`,
      'Set-Cookie': `${cookieName}=${cookieValue}; Path=/; HttpOnly; SameSite=Strict; ` +
        `Max-Age=${COOKIE_SECONDS}`,
      'Content-Length': 0,
    });
    res.end();
    return false;
  }
  if (hasCookie(req)) return true;
  sendNotYours(res);
  return false;
}

function addEntry(req, res) {
  const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
  if (type !== 'application/x-www-form-urlencoded') {
    sendError(res, 415, 'Send the form as application/x-www-form-urlencoded.');
    req.resume();
    return;
  }
  // A browser names the page that posts in Origin, or at least tells in
  // Sec-Fetch-Site that it is another site's.
  const origin = req.headers.origin;
  const crossSite = origin
    ? origin.toLowerCase() !== `http://${req.headers.host}`.toLowerCase()
    : String(req.headers['sec-fetch-site'] || '').toLowerCase() === 'cross-site';
  if (crossSite) {
    sendError(res, 403, 'Entries can only be added from this server\u2019s own page.');
    req.resume();
    return;
  }
  // Read at most MAX_BODY bytes; the rest of a larger body is read and dropped
  // so that the client still gets the answer.
  const chunks = [];
  let size = 0;
  req.on('error', () => {}); // The client went away; nothing to answer.
  req.on('data', (chunk) => {
    size += chunk.length;
    if (size <= MAX_BODY) chunks.push(chunk);
  });
  req.on('end', () => {
    if (size > MAX_BODY) {
      sendError(res, 413, `The form is larger than ${MAX_BODY} bytes.`);
      return;
    }
    const form = new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
    const date = (form.get('date') || '').trim();
    const description = (form.get('description') || '').trim();
    const amount = parseAmount(form.get('amount') || '');
    let problem = null;
    if (!validDate(date)) problem = 'The date must be a real date written YYYY-MM-DD.';
    else if (!description) problem = 'The description must not be empty.';
    else if (description.length > MAX_DESCRIPTION) problem = `The description is longer than ${MAX_DESCRIPTION} characters.`;
    else if (amount === null) problem = 'The amount must be a number like 12.34 (at most two decimals).';
    if (problem) {
      sendError(res, 400, problem);
      return;
    }
    try {
      insertEntry.run(date, description, amount);
    } catch (err) {
      log(`cannot add an entry: ${err.message}`);
      sendError(res, 500, 'The entry could not be saved; please try again.');
      return;
    }
    res.writeHead(303, { ...HEADERS, Location: '/', 'Content-Length': 0 });
    res.end();
  });
}

function handle(req, res) {
  if (!wildcardHost && !ownHosts.has(String(req.headers.host).toLowerCase())) {
    sendError(res, 403, 'Unknown host name.');
    req.resume();
    return;
  }
  let url;
  try {
    url = new URL(req.url, 'http://localhost');
  } catch {
    // Not even an address ("//%zz"): answered, and nothing of it logged.
    sendError(res, 400, 'The address of the request is not valid.');
    req.resume();
    return;
  }
  if (!admitted(req, res, url)) {
    req.resume();
    return;
  }
  const read = req.method === 'GET' || req.method === 'HEAD';
  if (url.pathname === '/entries') {
    if (req.method === 'POST') return addEntry(req, res);
    return sendError(res, 405, 'Use POST to add an entry.', { Allow: 'POST' });
  }
  const routes = {
    '/': () => send(res, 200, 'text/html; charset=utf-8', ledgerPage()),
    '/api/entries': () => send(res, 200, 'application/json; charset=utf-8',
      JSON.stringify({ entries: listEntries.all(), total_cents: totalCents.get().total })),
    '/health': () => send(res, 200, 'text/plain; charset=utf-8', 'ok'),
  };
  const route = Object.hasOwn(routes, url.pathname) ? routes[url.pathname] : null;
  if (!route) return sendError(res, 404, 'No such page.');
  if (!read) return sendError(res, 405, 'Only GET is allowed here.', { Allow: 'GET, HEAD' });
  return route();
}

const server = http.createServer((req, res) => {
  try {
    handle(req, res);
  } catch (err) {
    log(`error serving ${req.method} ${clip(withoutKey(req.url), MAX_LOGGED_TARGET)}: ` +
      clip(withoutKey(err.stack || err.message), MAX_LOGGED_ERROR));
    if (!res.headersSent) sendError(res, 500, 'Internal error.');
    else res.destroy();
  }
});

server.on('error', (err) => {
  fail(err.code === 'EADDRINUSE'
    ? `cannot listen on ${host}:${port}: the port is already in use.`
    : `cannot listen on ${host}:${port}: ${err.message}`);
});

server.listen(port, host, () => {
  progress(`serving ${dbPath} at http://${host.includes(':') ? `[${host}]` : host}:${port}/ ` +
    `(node ${process.version}, launcher ${launcher || 'none'})`);
});

function stop(signal) {
  progress(`${signal}: stopping`);
  server.close();
  try {
    db.close();
  } catch {
    // Already closed.
  }
  process.exit(0);
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGBREAK']) process.on(signal, () => stop(signal));
