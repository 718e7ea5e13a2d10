'use strict';
// Runs after npm installs this package (npm install -g zindle, npx zindle):
// puts this system's program in place of the JavaScript stand-in at
// bin/zindle, so that the command npm links runs the program itself, with no
// Node.js process in between, from a path inside node_modules/zindle/ (how
// `zindle upgrade` knows it came from npm). When install scripts are off
// (--ignore-scripts) or on Windows, bin/zindle stays the stand-in, which
// starts the program and passes its exit status on.
const fs = require('node:fs');
const path = require('node:path');
const { platformBinary } = require('./platform.js');

function main() {
  if (process.platform === 'win32') return;
  const source = platformBinary();
  const target = path.join(__dirname, 'bin', 'zindle');
  const temp = `${target}.${process.pid}.tmp`;
  try {
    // A hard link costs no space; another file system gets a copy.
    try {
      fs.linkSync(source, temp);
    } catch {
      fs.copyFileSync(source, temp);
    }
    fs.chmodSync(temp, 0o755);
    fs.renameSync(temp, target);
  } catch (err) {
    fs.rmSync(temp, { force: true });
    // The stand-in still works; only the shortcut is lost.
    console.warn(`zindle: kept the JavaScript launcher (${err.message})`);
  }
}

main();
