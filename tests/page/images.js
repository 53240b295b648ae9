'use strict';

// Just enough of the PNG, ICO and ICNS layouts to check the drawn artwork.

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function readPng(buf) {
  if (!buf.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error('not a PNG');
  if (buf.toString('latin1', 12, 16) !== 'IHDR') throw new Error('PNG without IHDR first');
  return {
    width: buf.readUInt32BE(16),
    height: buf.readUInt32BE(20),
    bitDepth: buf[24],
    colourType: buf[25],
  };
}

function readIco(buf) {
  if (buf.readUInt16LE(0) !== 0 || buf.readUInt16LE(2) !== 1) throw new Error('not an icon file');
  const count = buf.readUInt16LE(4);
  const entries = [];
  for (let i = 0; i < count; i++) {
    const at = 6 + 16 * i;
    const size = buf.readUInt32LE(at + 8);
    const offset = buf.readUInt32LE(at + 12);
    const data = buf.subarray(offset, offset + size);
    if (data.length !== size) throw new Error(`entry ${i} runs past the end`);
    const entry = {
      width: buf[at] || 256,
      height: buf[at + 1] || 256,
      bitCount: buf.readUInt16LE(at + 6),
      data,
    };
    if (data.subarray(0, 8).equals(PNG_SIGNATURE)) {
      entry.format = 'png';
      entry.png = readPng(data);
    } else {
      entry.format = 'bmp';
      entry.bmp = {
        headerSize: data.readUInt32LE(0),
        width: data.readInt32LE(4),
        height: data.readInt32LE(8),
        bitCount: data.readUInt16LE(14),
        compression: data.readUInt32LE(16),
      };
    }
    entries.push(entry);
  }
  return entries;
}

function readIcns(buf) {
  if (buf.toString('latin1', 0, 4) !== 'icns') throw new Error('not an icns file');
  if (buf.readUInt32BE(4) !== buf.length) throw new Error('icns length does not match the file');
  const entries = [];
  for (let at = 8; at < buf.length;) {
    const length = buf.readUInt32BE(at + 4);
    if (length < 8 || at + length > buf.length) throw new Error('icns entry runs past the end');
    entries.push({ type: buf.toString('latin1', at, at + 4), data: buf.subarray(at + 8, at + length) });
    at += length;
  }
  return entries;
}

module.exports = { readPng, readIco, readIcns };
