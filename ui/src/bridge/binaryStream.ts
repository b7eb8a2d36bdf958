// Byte-level reading and writing in the layout JUCE's MemoryOutputStream produces:
// little-endian fixed-width numbers, "compressed" ints (a size byte with the sign in
// bit 7, then up to four little-endian magnitude bytes) and NUL-terminated UTF-8 text.
//
// The reader is stricter than JUCE's own: JUCE silently reads zeros past the end of a
// stream, which would let a truncated blob mutate the mirrored tree with made-up
// values. Here every read past the end throws, and the caller rejects the whole blob.

export class DecodeError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'DecodeError';
  }
}

const utf8Decoder = new TextDecoder('utf-8');
const utf8Encoder = new TextEncoder();

export class ByteReader {
  private pos = 0;
  private readonly view: DataView;

  constructor(private readonly bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  get position(): number {
    return this.pos;
  }

  get remaining(): number {
    return this.bytes.length - this.pos;
  }

  private need(count: number): void {
    if (count < 0 || this.pos + count > this.bytes.length) {
      throw new DecodeError(`truncated: needed ${count} byte(s) at offset ${this.pos}`);
    }
  }

  readByte(): number {
    this.need(1);
    return this.bytes[this.pos++]!;
  }

  readCompressedInt(): number {
    const sizeByte = this.readByte();
    if (sizeByte === 0) return 0;
    const numBytes = sizeByte & 0x7f;
    if (numBytes > 4) throw new DecodeError(`bad compressed int size ${numBytes}`);
    this.need(numBytes);
    let magnitude = 0;
    for (let i = 0; i < numBytes; i++) {
      magnitude += this.bytes[this.pos + i]! * 2 ** (8 * i);
    }
    this.pos += numBytes;
    // JUCE reinterprets the magnitude as a signed 32-bit int before negating.
    magnitude = magnitude | 0;
    return sizeByte & 0x80 ? -magnitude : magnitude;
  }

  readInt32(): number {
    this.need(4);
    const v = this.view.getInt32(this.pos, true);
    this.pos += 4;
    return v;
  }

  readInt64(): bigint {
    this.need(8);
    const v = this.view.getBigInt64(this.pos, true);
    this.pos += 8;
    return v;
  }

  readDouble(): number {
    this.need(8);
    const v = this.view.getFloat64(this.pos, true);
    this.pos += 8;
    return v;
  }

  readBytes(count: number): Uint8Array {
    this.need(count);
    const out = this.bytes.slice(this.pos, this.pos + count);
    this.pos += count;
    return out;
  }

  /** NUL-terminated UTF-8 text; a missing terminator means the blob was cut short. */
  readString(): string {
    const end = this.bytes.indexOf(0, this.pos);
    if (end < 0) throw new DecodeError(`unterminated string at offset ${this.pos}`);
    const text = utf8Decoder.decode(this.bytes.subarray(this.pos, end));
    this.pos = end + 1;
    return text;
  }
}

export class ByteWriter {
  private buf = new Uint8Array(64);
  private len = 0;

  private reserve(count: number): void {
    if (this.len + count <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + count) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
  }

  get size(): number {
    return this.len;
  }

  toBytes(): Uint8Array {
    return this.buf.slice(0, this.len);
  }

  writeByte(value: number): void {
    this.reserve(1);
    this.buf[this.len++] = value & 0xff;
  }

  writeBytes(bytes: Uint8Array): void {
    this.reserve(bytes.length);
    this.buf.set(bytes, this.len);
    this.len += bytes.length;
  }

  writeCompressedInt(value: number): void {
    if (!Number.isInteger(value) || value < -0x7fffffff || value > 0x7fffffff) {
      throw new RangeError(`compressed int out of range: ${value}`);
    }
    let magnitude = Math.abs(value);
    const data: number[] = [];
    while (magnitude > 0) {
      data.push(magnitude & 0xff);
      magnitude = Math.floor(magnitude / 256);
    }
    this.writeByte(data.length | (value < 0 ? 0x80 : 0));
    for (const b of data) this.writeByte(b);
  }

  writeInt32(value: number): void {
    this.reserve(4);
    new DataView(this.buf.buffer).setInt32(this.len, value, true);
    this.len += 4;
  }

  writeInt64(value: bigint): void {
    this.reserve(8);
    new DataView(this.buf.buffer).setBigInt64(this.len, BigInt.asIntN(64, value), true);
    this.len += 8;
  }

  writeDouble(value: number): void {
    this.reserve(8);
    new DataView(this.buf.buffer).setFloat64(this.len, value, true);
    this.len += 8;
  }

  /** Text plus its NUL terminator, as OutputStream::writeString does. */
  writeString(text: string): void {
    this.writeBytes(utf8Encoder.encode(text));
    this.writeByte(0);
  }
}

export function utf8Encode(text: string): Uint8Array {
  return utf8Encoder.encode(text);
}

export function utf8Decode(bytes: Uint8Array): string {
  return utf8Decoder.decode(bytes);
}

/** Standard base64 with "=" padding (what juce::Base64::toBase64 writes). */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  }
  return btoa(binary);
}

/** Throws DecodeError on characters outside the base64 alphabet. */
export function base64ToBytes(text: string): Uint8Array {
  const clean = text.replace(/[\r\n\t ]/g, '');
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) {
    throw new DecodeError('not base64');
  }
  let binary: string;
  try {
    binary = atob(clean);
  } catch {
    throw new DecodeError('not base64');
  }
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}
