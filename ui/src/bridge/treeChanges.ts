// Decoding and applying the change blobs of juce::ValueTreeSynchroniser, plus the
// matching encoder (used by the development mock and by tests to produce blobs exactly
// as the native side does).
//
// Blob layout: one byte change type; for everything but a full sync, a compressed-int
// path length and the child indices from the root down; then the type's payload.

import { base64ToBytes, ByteReader, ByteWriter, bytesToBase64, DecodeError } from './binaryStream';
import {
  EncodableNode,
  EncodableValue,
  readTree,
  readVar,
  TreeNode,
  TreeValue,
  writeTree,
  writeVar,
} from './valueTree';

export const ChangeType = {
  propertyChanged: 1,
  fullSync: 2,
  childAdded: 3,
  childRemoved: 4,
  childMoved: 5,
  propertyRemoved: 6,
} as const;

export type TreeChange =
  | { kind: 'fullSync'; tree: TreeNode }
  | { kind: 'propertyChanged'; path: number[]; name: string; value: TreeValue }
  | { kind: 'propertyRemoved'; path: number[]; name: string }
  | { kind: 'childAdded'; path: number[]; index: number; child: TreeNode }
  | { kind: 'childRemoved'; path: number[]; index: number }
  | { kind: 'childMoved'; path: number[]; oldIndex: number; newIndex: number };

export type ApplyResult =
  | { ok: true; tree: TreeNode; kind: TreeChange['kind'] }
  | { ok: false; error: string };

function readPath(reader: ByteReader): number[] {
  const levels = reader.readCompressedInt();
  if (levels < 0 || levels >= 65536 || levels > reader.remaining) {
    throw new DecodeError(`bad path length ${levels}`);
  }
  const path: number[] = [];
  for (let i = 0; i < levels; i++) path.push(reader.readCompressedInt());
  return path;
}

/** Parses one blob. Throws DecodeError on anything that is not a well-formed change. */
export function decodeChange(bytes: Uint8Array): TreeChange {
  const reader = new ByteReader(bytes);
  const type = reader.readByte();

  if (type === ChangeType.fullSync) {
    const tree = readTree(reader);
    if (tree === null) throw new DecodeError('full sync without a tree');
    return { kind: 'fullSync', tree };
  }

  switch (type) {
    case ChangeType.propertyChanged: {
      const path = readPath(reader);
      const name = reader.readString();
      if (name === '') throw new DecodeError('empty property name');
      return { kind: 'propertyChanged', path, name, value: readVar(reader) };
    }
    case ChangeType.propertyRemoved: {
      const path = readPath(reader);
      const name = reader.readString();
      if (name === '') throw new DecodeError('empty property name');
      return { kind: 'propertyRemoved', path, name };
    }
    case ChangeType.childAdded: {
      const path = readPath(reader);
      const index = reader.readCompressedInt();
      const child = readTree(reader);
      if (child === null) throw new DecodeError('added child is not a valid tree');
      return { kind: 'childAdded', path, index, child };
    }
    case ChangeType.childRemoved: {
      const path = readPath(reader);
      return { kind: 'childRemoved', path, index: reader.readCompressedInt() };
    }
    case ChangeType.childMoved: {
      const path = readPath(reader);
      const oldIndex = reader.readCompressedInt();
      const newIndex = reader.readCompressedInt();
      return { kind: 'childMoved', path, oldIndex, newIndex };
    }
    default:
      throw new DecodeError(`unknown change type ${type}`);
  }
}

function inRange(index: number, size: number): boolean {
  return Number.isInteger(index) && index >= 0 && index < size;
}

// Copies the nodes along `path` and hands the addressed node to `edit`.
function updateAt(node: TreeNode, path: number[], depth: number, edit: (n: TreeNode) => TreeNode): TreeNode {
  if (depth === path.length) return edit(node);
  const index = path[depth]!;
  if (!inRange(index, node.children.length)) {
    throw new DecodeError(`path index ${index} out of range (${node.children.length} children)`);
  }
  const children = node.children.slice();
  children[index] = updateAt(children[index]!, path, depth + 1, edit);
  return { type: node.type, properties: node.properties, children };
}

function withProperty(node: TreeNode, name: string, value: TreeValue | undefined): TreeNode {
  const properties = Object.create(null) as Record<string, TreeValue>;
  let seen = false;
  // Keeps JUCE's NamedValueSet order: an existing name stays in place, a new one goes last.
  for (const key of Object.keys(node.properties)) {
    if (key === name) {
      seen = true;
      if (value !== undefined) properties[key] = value;
    } else {
      properties[key] = node.properties[key]!;
    }
  }
  if (!seen && value !== undefined) properties[name] = value;
  return { type: node.type, properties, children: node.children };
}

/**
 * Applies a decoded change with the checks of ValueTreeSynchroniser::applyChange.
 * Throws DecodeError when the change does not fit the tree (out-of-sync or corrupt).
 */
export function applyDecodedChange(root: TreeNode | null, change: TreeChange): TreeNode {
  if (change.kind === 'fullSync') return change.tree;
  if (root === null) throw new DecodeError('change before any full state');

  return updateAt(root, change.path, 0, (node) => {
    switch (change.kind) {
      case 'propertyChanged':
        return withProperty(node, change.name, change.value);
      case 'propertyRemoved':
        return withProperty(node, change.name, undefined);
      case 'childAdded': {
        const children = node.children.slice();
        // ReferenceCountedArray::insert appends for any index outside 0..size-1.
        if (inRange(change.index, children.length)) children.splice(change.index, 0, change.child);
        else children.push(change.child);
        return { type: node.type, properties: node.properties, children };
      }
      case 'childRemoved': {
        if (!inRange(change.index, node.children.length)) {
          throw new DecodeError(`remove index ${change.index} out of range`);
        }
        const children = node.children.slice();
        children.splice(change.index, 1);
        return { type: node.type, properties: node.properties, children };
      }
      case 'childMoved': {
        const size = node.children.length;
        if (!inRange(change.oldIndex, size) || !inRange(change.newIndex, size)) {
          throw new DecodeError(`move ${change.oldIndex}->${change.newIndex} out of range`);
        }
        const children = node.children.slice();
        const [moved] = children.splice(change.oldIndex, 1);
        children.splice(change.newIndex, 0, moved!);
        return { type: node.type, properties: node.properties, children };
      }
    }
  });
}

/**
 * Decodes and applies one base64 blob. Never throws: a blob that cannot be decoded or
 * does not fit the current tree leaves the tree as it was and reports why.
 */
export function applyChangeBlob(root: TreeNode | null, blob: unknown): ApplyResult {
  try {
    if (typeof blob !== 'string') throw new DecodeError('blob is not a string');
    const change = decodeChange(base64ToBytes(blob));
    return { ok: true, tree: applyDecodedChange(root, change), kind: change.kind };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

// ---------------------------------------------------------------- encoding

function header(type: number, path: readonly number[]): ByteWriter {
  const w = new ByteWriter();
  w.writeByte(type);
  w.writeCompressedInt(path.length);
  for (const index of path) w.writeCompressedInt(index);
  return w;
}

export const encodeChange = {
  fullSync(tree: EncodableNode): Uint8Array {
    const w = new ByteWriter();
    w.writeByte(ChangeType.fullSync);
    writeTree(w, tree);
    return w.toBytes();
  },
  propertyChanged(path: readonly number[], name: string, value: EncodableValue): Uint8Array {
    const w = header(ChangeType.propertyChanged, path);
    w.writeString(name);
    writeVar(w, value);
    return w.toBytes();
  },
  propertyRemoved(path: readonly number[], name: string): Uint8Array {
    const w = header(ChangeType.propertyRemoved, path);
    w.writeString(name);
    return w.toBytes();
  },
  childAdded(path: readonly number[], index: number, child: EncodableNode): Uint8Array {
    const w = header(ChangeType.childAdded, path);
    w.writeCompressedInt(index);
    writeTree(w, child);
    return w.toBytes();
  },
  childRemoved(path: readonly number[], index: number): Uint8Array {
    const w = header(ChangeType.childRemoved, path);
    w.writeCompressedInt(index);
    return w.toBytes();
  },
  childMoved(path: readonly number[], oldIndex: number, newIndex: number): Uint8Array {
    const w = header(ChangeType.childMoved, path);
    w.writeCompressedInt(oldIndex);
    w.writeCompressedInt(newIndex);
    return w.toBytes();
  },
};

export function toBase64Blob(bytes: Uint8Array): string {
  return bytesToBase64(bytes);
}
