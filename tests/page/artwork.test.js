'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT } = require('./harness');
const { readPng, readIco, readIcns } = require('./images');

const icon = (name) => fs.readFileSync(path.join(ROOT, 'icons', name));
const RGBA = { bitDepth: 8, colourType: 6 };

test('the icon PNGs have their sizes, in 8-bit RGBA', () => {
  const cases = [['icon.png', 256], ['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]];
  for (const [name, size] of cases) {
    assert.deepEqual(readPng(icon(name)), { width: size, height: size, ...RGBA }, name);
  }
});

test('icon.ico holds 256 as PNG, then 128, 64, 48, 32 and 16 as 32-bit uncompressed bitmaps', () => {
  const entries = readIco(icon('icon.ico'));
  assert.deepEqual(entries.map((e) => [e.width, e.format]),
    [[256, 'png'], [128, 'bmp'], [64, 'bmp'], [48, 'bmp'], [32, 'bmp'], [16, 'bmp']]);
  assert.deepEqual(entries[0].png, { width: 256, height: 256, ...RGBA });
  for (const e of entries.slice(1)) {
    const s = e.width;
    // Colour rows, then the 1-bit mask with rows padded to 32 bits.
    const expected = 40 + s * s * 4 + Math.ceil(s / 32) * 4 * s;
    assert.deepEqual(e.bmp, { headerSize: 40, width: s, height: 2 * s, bitCount: 32, compression: 0 }, `${s}`);
    assert.equal(e.data.length, expected, `${s}: image size`);
    assert.equal(e.bitCount, 32);
  }
});

test('icon.icns is well formed and every entry is a PNG of its size', () => {
  const sizes = { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic09: 512, ic11: 32, ic12: 64, ic13: 256, ic14: 512 };
  const entries = readIcns(icon('icon.icns'));
  assert.ok(entries.length > 0);
  for (const { type, data } of entries) {
    assert.ok(type in sizes, `unexpected entry ${type}`);
    const png = readPng(data);
    assert.deepEqual([png.width, png.height], [sizes[type], sizes[type]], type);
  }
  for (const needed of ['ic07', 'ic08', 'ic09']) assert.ok(entries.some((e) => e.type === needed), needed);
});
