'use strict';
// node backup.js <database path> <destination path>
//
// Copies the books with SQLite's online backup while the server may be
// writing. The copy is made in a temporary file beside the destination,
// checked (integrity_check and a read of the entries table), and only then
// renamed onto the destination, replacing an older copy. Exit status: 0 when a
// complete, checked copy stands at the destination; 1 on failure (the
// destination is then left as it was); 2 on bad arguments. The source is only
// ever opened read-only. Messages go to standard error.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { DatabaseSync, backup } = require('node:sqlite');

const USAGE = 'usage: node backup.js <database path> <destination path>';

function say(message) {
  try {
    fs.writeSync(2, `velmo-backup: ${message}\n`);
  } catch {
    // Nowhere to report to.
  }
}

class Failure extends Error {
  constructor(message, code = 1) {
    super(message);
    this.exitCode = code;
  }
}

function comparable(p) {
  return process.platform === 'win32' ? p.toLowerCase() : p;
}

function removeQuietly(file) {
  for (const f of [file, `${file}-journal`]) {
    try {
      fs.rmSync(f, { force: true, maxRetries: 5 });
    } catch (err) {
      say(`could not remove the temporary file ${f}: ${err.message}`);
    }
  }
}

function checkCopy(file) {
  let db = null;
  try {
    db = new DatabaseSync(file, { readOnly: true });
    const result = db.prepare('PRAGMA integrity_check').all().map((row) => Object.values(row)[0]);
    if (result.length !== 1 || result[0] !== 'ok') {
      throw new Error(`integrity_check: ${result.slice(0, 5).join('; ')}`);
    }
    return db.prepare('SELECT count(*) AS n FROM entries').get().n;
  } catch (err) {
    throw new Failure(`the copy failed its check (${err.message}); the destination is unchanged`);
  } finally {
    if (db) db.close();
  }
}

async function main(args) {
  if (args.length !== 2 || !args[0] || !args[1]) throw new Failure(USAGE, 2);
  const source = path.resolve(args[0]);
  const destination = path.resolve(args[1]);

  let stat;
  try {
    stat = fs.statSync(source);
  } catch (err) {
    throw new Failure(err.code === 'ENOENT'
      ? `the database ${source} does not exist`
      : `cannot read the database ${source}: ${err.message}`);
  }
  if (!stat.isFile()) throw new Failure(`the database ${source} is not a file`);

  const folder = path.dirname(destination);
  let realFolder;
  try {
    realFolder = fs.realpathSync.native(folder);
  } catch {
    throw new Failure(`the destination folder ${folder} does not exist`);
  }
  if (!fs.statSync(realFolder).isDirectory()) {
    throw new Failure(`the destination folder ${folder} is not a folder`);
  }
  const realTarget = path.join(realFolder, path.basename(destination));
  if (comparable(realTarget) === comparable(fs.realpathSync.native(source))) {
    throw new Failure('the destination is the database itself');
  }

  const temporary = path.join(folder,
    `.${path.basename(destination)}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`);
  let db = null;
  try {
    db = new DatabaseSync(source, { readOnly: true, timeout: 10000 });
    // All pages in one step, under one read lock: a consistent snapshot that
    // a busy writer cannot keep restarting. The server waits (busy_timeout).
    await backup(db, temporary, { rate: -1 });
    db.close();
    db = null;
    const count = checkCopy(temporary);
    fs.renameSync(temporary, destination);
    say(`copied ${source} to ${destination} (${count} entries, integrity ok)`);
  } catch (err) {
    if (db) db.close();
    removeQuietly(temporary);
    if (err instanceof Failure) throw err;
    throw new Failure(`backup of ${source} to ${destination} failed: ${err.message}`);
  }
}

main(process.argv.slice(2)).then(
  () => { process.exitCode = 0; },
  (err) => {
    say(err instanceof Failure ? err.message : `unexpected error: ${err.stack || err}`);
    process.exitCode = err.exitCode || 1;
  });
