'use strict';
// Where this system's zindle program is: in the platform package that npm
// installed beside this one (its os and cpu fields keep the others out).
const path = require('node:path');

const packages = {
  'linux x64': 'zindle-linux-x64',
  'linux arm64': 'zindle-linux-arm64',
  'win32 x64': 'zindle-win32-x64',
};

function platformBinary() {
  const name = packages[`${process.platform} ${process.arch}`];
  if (!name) {
    throw new Error(`zindle has no program for ${process.platform}/${process.arch}; ` +
      'download one from https://github.com/TarnwickLabs/homebrew-vyr/releases');
  }
  const exe = process.platform === 'win32' ? 'zindle.exe' : 'zindle';
  let dir;
  try {
    dir = path.dirname(require.resolve(`${name}/package.json`, { paths: [__dirname] }));
  } catch {
    throw new Error(`the package ${name} is missing: install zindle again without ` +
      '--no-optional / --omit=optional');
  }
  return path.join(dir, 'bin', exe);
}

module.exports = { platformBinary };
