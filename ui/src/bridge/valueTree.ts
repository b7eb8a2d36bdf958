// The page's copy of the native parameter tree, and the var/tree wire format that the
// native ValueTreeSynchroniser uses for its change blobs.
//
// Trees are immutable: applying a change copies the nodes along the changed path, so
// UI code can compare old and new nodes by identity to see what moved.

import { ByteReader, ByteWriter, DecodeError } from './binaryStream';

/** A decoded property value. Int, int64 (when it fits a double exactly) and double all read as numbers. */
export type TreeValue = null | boolean | number | bigint | string | Uint8Array | TreeValue[];

export interface TreeNode {
  readonly type: string;
  readonly properties: Readonly<Record<string, TreeValue>>;
  readonly children: readonly TreeNode[];
}

/** Marks a number to be written as a JUCE double even when it is integral (parameter values are). */
export class VarDouble {
  constructor(readonly value: number) {}
}

/** Marks a number to be written as a JUCE int64. */
export class VarInt64 {
  readonly value: bigint;
  constructor(value: bigint | number) {
    this.value = BigInt(value);
  }
}

/** JUCE's "undefined" var, which reads back as void. */
export const VAR_UNDEFINED: unique symbol = Symbol('undefined');

export type EncodableValue =
  | TreeValue
  | VarDouble
  | VarInt64
  | typeof VAR_UNDEFINED
  | EncodableValue[];

export interface EncodableNode {
  readonly type: string;
  readonly properties: Readonly<Record<string, EncodableValue>>;
  readonly children: readonly EncodableNode[];
}

const VarMarker = {
  Int: 1,
  BoolTrue: 2,
  BoolFalse: 3,
  Double: 4,
  String: 5,
  Int64: 6,
  Array: 7,
  Binary: 8,
  Undefined: 9,
} as const;

// Deep enough for any tree the plug-in writes; bounds recursion on hostile input.
const MAX_DEPTH = 64;

export function makeNode(
  type: string,
  properties: Record<string, TreeValue> = {},
  children: TreeNode[] = [],
): TreeNode {
  return { type, properties: copyProps(properties), children };
}

// Null-prototype records so a property named "__proto__" or "constructor" is just data.
function copyProps<T>(source: Readonly<Record<string, T>>): Record<string, T> {
  const out = Object.create(null) as Record<string, T>;
  for (const key of Object.keys(source)) out[key] = source[key]!;
  return out;
}

// ---------------------------------------------------------------- reading

export function readVar(reader: ByteReader, depth = 0): TreeValue {
  if (depth > MAX_DEPTH) throw new DecodeError('value nested too deeply');
  const numBytes = reader.readCompressedInt();
  if (numBytes <= 0) return null;

  const marker = reader.readByte();
  switch (marker) {
    case VarMarker.Int:
      return reader.readInt32();
    case VarMarker.Int64: {
      const big = reader.readInt64();
      const asNumber = Number(big);
      return Number.isSafeInteger(asNumber) ? asNumber : big;
    }
    case VarMarker.BoolTrue:
      return true;
    case VarMarker.BoolFalse:
      return false;
    case VarMarker.Double:
      return reader.readDouble();
    case VarMarker.String: {
      const raw = reader.readBytes(numBytes - 1);
      const nul = raw.indexOf(0);
      return new TextDecoder('utf-8').decode(nul >= 0 ? raw.subarray(0, nul) : raw);
    }
    case VarMarker.Binary:
      return reader.readBytes(numBytes - 1);
    case VarMarker.Array: {
      const count = reader.readCompressedInt();
      // Each element takes at least one byte, so a larger count can only be corrupt.
      if (count < 0 || count > reader.remaining) throw new DecodeError(`bad array size ${count}`);
      const items: TreeValue[] = [];
      for (let i = 0; i < count; i++) items.push(readVar(reader, depth + 1));
      return items;
    }
    default:
      // JUCE skips the payload of types it cannot read (undefined, unknown markers) and
      // yields void; the framing is still intact, so the rest of the blob stays usable.
      reader.readBytes(numBytes - 1);
      return null;
  }
}

/** Mirrors ValueTree::readFromStream. Returns null for the "invalid tree" marker (an empty type). */
export function readTree(reader: ByteReader, depth = 0): TreeNode | null {
  if (depth > MAX_DEPTH) throw new DecodeError('tree nested too deeply');
  const type = reader.readString();
  if (type === '') return null;

  const numProps = reader.readCompressedInt();
  if (numProps < 0 || numProps > reader.remaining) throw new DecodeError(`bad property count ${numProps}`);
  const properties = Object.create(null) as Record<string, TreeValue>;
  for (let i = 0; i < numProps; i++) {
    const name = reader.readString();
    if (name === '') throw new DecodeError('empty property name');
    properties[name] = readVar(reader);
  }

  const numChildren = reader.readCompressedInt();
  if (numChildren < 0 || numChildren > reader.remaining) {
    throw new DecodeError(`bad child count ${numChildren}`);
  }
  const children: TreeNode[] = [];
  for (let i = 0; i < numChildren; i++) {
    const child = readTree(reader, depth + 1);
    // JUCE stops at an invalid child and keeps what it has read so far.
    if (child === null) break;
    children.push(child);
  }
  return { type, properties, children };
}

// ---------------------------------------------------------------- writing

export function writeVar(writer: ByteWriter, value: EncodableValue): void {
  if (value === null || value === undefined) {
    writer.writeCompressedInt(0);
  } else if (value === VAR_UNDEFINED) {
    writer.writeCompressedInt(1);
    writer.writeByte(VarMarker.Undefined);
  } else if (typeof value === 'boolean') {
    writer.writeCompressedInt(1);
    writer.writeByte(value ? VarMarker.BoolTrue : VarMarker.BoolFalse);
  } else if (value instanceof VarDouble) {
    writer.writeCompressedInt(9);
    writer.writeByte(VarMarker.Double);
    writer.writeDouble(value.value);
  } else if (value instanceof VarInt64) {
    writer.writeCompressedInt(9);
    writer.writeByte(VarMarker.Int64);
    writer.writeInt64(value.value);
  } else if (typeof value === 'bigint') {
    writeVar(writer, new VarInt64(value));
  } else if (typeof value === 'number') {
    if (Number.isInteger(value) && value >= -0x80000000 && value <= 0x7fffffff && !Object.is(value, -0)) {
      writer.writeCompressedInt(5);
      writer.writeByte(VarMarker.Int);
      writer.writeInt32(value);
    } else {
      writeVar(writer, new VarDouble(value));
    }
  } else if (typeof value === 'string') {
    const bytes = new TextEncoder().encode(value);
    writer.writeCompressedInt(bytes.length + 2);
    writer.writeByte(VarMarker.String);
    writer.writeBytes(bytes);
    writer.writeByte(0);
  } else if (value instanceof Uint8Array) {
    writer.writeCompressedInt(1 + value.length);
    writer.writeByte(VarMarker.Binary);
    writer.writeBytes(value);
  } else if (Array.isArray(value)) {
    const inner = new ByteWriter();
    inner.writeCompressedInt(value.length);
    for (const item of value) writeVar(inner, item);
    writer.writeCompressedInt(1 + inner.size);
    writer.writeByte(VarMarker.Array);
    writer.writeBytes(inner.toBytes());
  } else {
    // Objects have no stream form in JUCE either: they are written as void.
    writer.writeCompressedInt(0);
  }
}

export function writeTree(writer: ByteWriter, node: EncodableNode | null): void {
  if (node === null) {
    writer.writeString('');
    writer.writeCompressedInt(0);
    writer.writeCompressedInt(0);
    return;
  }
  writer.writeString(node.type);
  const names = Object.keys(node.properties);
  writer.writeCompressedInt(names.length);
  for (const name of names) {
    writer.writeString(name);
    writeVar(writer, node.properties[name]!);
  }
  writer.writeCompressedInt(node.children.length);
  for (const child of node.children) writeTree(writer, child);
}

// ---------------------------------------------------------------- queries

export function findChildById(root: TreeNode | null, id: string): TreeNode | undefined {
  return root?.children.find((c) => c.properties['id'] === id);
}

/** Plain-JSON view of a tree (binary as {base64}, void as null); handy for comparisons and logs. */
export function treeToJson(node: TreeNode): unknown {
  const props: Record<string, unknown> = {};
  for (const key of Object.keys(node.properties)) props[key] = valueToJson(node.properties[key]!);
  return { type: node.type, properties: props, children: node.children.map(treeToJson) };
}

export function valueToJson(value: TreeValue): unknown {
  if (value instanceof Uint8Array) {
    let binary = '';
    for (const b of value) binary += String.fromCharCode(b);
    return { base64: btoa(binary) };
  }
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map(valueToJson);
  return value;
}
