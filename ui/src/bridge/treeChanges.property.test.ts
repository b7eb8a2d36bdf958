// Property tests of the change-blob decoder: generated trees and change sequences encoded
// the way the native ValueTreeSynchroniser writes them, and real native blobs mutated at
// random. Whatever arrives, the decoder either yields a well-formed tree or rejects the blob
// with its own DecodeError, and the tree it was given stays as it was.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { base64ToBytes, bytesToBase64, DecodeError } from './binaryStream';
import { applyChangeBlob, applyDecodedChange, decodeChange, encodeChange, type TreeChange } from './treeChanges';
import {
  type EncodableNode,
  type EncodableValue,
  type TreeNode,
  type TreeValue,
  treeToJson,
  VAR_UNDEFINED,
  VarDouble,
  VarInt64,
} from './valueTree';

// Bounded: the whole file runs in a few seconds in CI.
const RUNS = 300;
// Generous: a loaded CI machine is slow, and a bounded run count already bounds the work.
const TIMEOUT_MS = 120_000;

// ---------------------------------------------------------------- generators

// Identifiers and texts travel NUL-terminated, so they can hold anything but NUL.
const name = fc.string({ unit: 'grapheme', minLength: 1, maxLength: 8 }).filter((s) => !s.includes('\0'));
const text = fc.string({ unit: 'grapheme', maxLength: 12 }).filter((s) => !s.includes('\0'));

const leafValue: fc.Arbitrary<EncodableValue> = fc.oneof(
  fc.constant(null),
  fc.constant(VAR_UNDEFINED),
  fc.boolean(),
  fc.integer({ min: -0x80000000, max: 0x7fffffff }),
  fc.double().map((d) => new VarDouble(d)),
  fc.bigInt({ min: -(2n ** 63n), max: 2n ** 63n - 1n }).map((b) => new VarInt64(b)),
  text,
  fc.uint8Array({ maxLength: 8 }),
);

// Depth-bounded by construction (arrays of arrays at most two deep).
const value: fc.Arbitrary<EncodableValue> = fc.oneof(
  { weight: 4, arbitrary: leafValue },
  { weight: 1, arbitrary: fc.array(fc.oneof(leafValue, fc.array(leafValue, { maxLength: 3 })), { maxLength: 3 }) },
);

function record<T>(entries: [string, T][]): Record<string, T> {
  const out = Object.create(null) as Record<string, T>;
  for (const [k, v] of entries) out[k] = v;
  return out;
}

const properties = fc
  .uniqueArray(fc.tuple(name, value), { maxLength: 4, selector: ([k]) => k })
  .map((entries) => record(entries));

function nodeOfDepth(depth: number): fc.Arbitrary<EncodableNode> {
  return fc.record({
    type: name,
    properties,
    children: depth === 0 ? fc.constant([]) : fc.array(nodeOfDepth(depth - 1), { maxLength: 3 }),
  });
}

const node = nodeOfDepth(3);

/** What the decoder gives back for an encoded value. */
function decodedValue(v: EncodableValue): TreeValue {
  if (v === VAR_UNDEFINED || v === null || v === undefined) return null;
  if (v instanceof VarDouble) return v.value;
  if (v instanceof VarInt64) return Number.isSafeInteger(Number(v.value)) ? Number(v.value) : v.value;
  if (Array.isArray(v)) return v.map(decodedValue);
  return v as TreeValue;
}

/** The reference model: a plain tree built without the decoder. */
function decodedNode(n: EncodableNode): TreeNode {
  const props = Object.create(null) as Record<string, TreeValue>;
  for (const key of Object.keys(n.properties)) props[key] = decodedValue(n.properties[key]!);
  return { type: n.type, properties: props, children: n.children.map(decodedNode) };
}

// ---------------------------------------------------------------- invariants

function isTreeValue(v: unknown): boolean {
  if (v === null || typeof v === 'boolean' || typeof v === 'string' || typeof v === 'bigint') return true;
  if (typeof v === 'number') return true;
  if (v instanceof Uint8Array) return true;
  return Array.isArray(v) && v.every(isTreeValue);
}

function check(condition: boolean, message: string): void {
  // Plain throws: these run thousands of times per test, where expect() would dominate.
  if (!condition) throw new Error(message);
}

/** A tree the page can use: named nodes, null-prototype property records, named properties, valid values. */
function checkWellFormed(n: TreeNode): void {
  check(typeof n.type === 'string' && n.type !== '', `node type ${String(n.type)}`);
  check(Object.getPrototypeOf(n.properties) === null, 'property record with a prototype');
  for (const key of Object.keys(n.properties)) {
    check(key !== '', 'empty property name');
    check(isTreeValue(n.properties[key]), `value of ${key}`);
  }
  check(Array.isArray(n.children), 'children not an array');
  for (const child of n.children) checkWellFormed(child);
}

function checkNoPrototypePollution(): void {
  check(Object.keys(Object.prototype).length === 0, 'Object.prototype polluted');
  check(({} as Record<string, unknown>)['polluted'] === undefined, 'Object.prototype polluted');
}

/** Applies one blob and checks the contract: never throws, a clear reason or a well-formed tree, input untouched. */
function applyChecked(root: TreeNode | null, blob: unknown): TreeNode | null {
  const before = root === null ? null : JSON.stringify(treeToJson(root), bigintAsText);
  let result: ReturnType<typeof applyChangeBlob>;
  try {
    result = applyChangeBlob(root, blob);
  } catch (e) {
    throw new Error(`applyChangeBlob threw: ${String(e)}`);
  }

  const after = root === null ? null : JSON.stringify(treeToJson(root), bigintAsText);
  check(after === before, 'the tree given to applyChangeBlob changed');
  checkNoPrototypePollution();

  if (!result.ok) {
    check(typeof result.error === 'string' && result.error.length > 0, 'rejection without a reason');
    return root;
  }
  checkWellFormed(result.tree);
  return result.tree;
}

function bigintAsText(_key: string, v: unknown): unknown {
  return typeof v === 'bigint' ? `${v}n` : v;
}

/** decodeChange and applyDecodedChange may only throw DecodeError. */
function checkOnlyDecodeErrors(root: TreeNode | null, bytes: Uint8Array): void {
  let change: TreeChange;
  try {
    change = decodeChange(bytes);
  } catch (e) {
    check(e instanceof DecodeError, `decodeChange threw ${String(e)}`);
    return;
  }
  try {
    applyDecodedChange(root, change);
  } catch (e) {
    check(e instanceof DecodeError, `applyDecodedChange threw ${String(e)}`);
  }
}

// ---------------------------------------------------------------- round trips

describe('generated trees and changes round-trip through the native encoding', () => {
  it('a full sync of any tree decodes to that tree', () => {
    fc.assert(
      fc.property(node, (tree) => {
        const decoded = applyChecked(null, bytesToBase64(encodeChange.fullSync(tree)));
        expect(decoded).not.toBeNull();
        expect(treeToJson(decoded!)).toEqual(treeToJson(decodedNode(tree)));
      }),
      { numRuns: RUNS },
    );
  }, TIMEOUT_MS);

  // An abstract step, resolved against the current tree so that it always addresses something real.
  const step = fc.oneof(
    fc.record({ kind: fc.constant('set' as const), at: fc.nat(), name, value }),
    fc.record({ kind: fc.constant('remove property' as const), at: fc.nat(), pick: fc.nat() }),
    fc.record({ kind: fc.constant('add' as const), at: fc.nat(), index: fc.integer({ min: -2, max: 6 }), child: node }),
    fc.record({ kind: fc.constant('remove child' as const), at: fc.nat(), pick: fc.nat() }),
    fc.record({ kind: fc.constant('move' as const), at: fc.nat(), from: fc.nat(), to: fc.nat() }),
  );

  function allPaths(n: TreeNode, prefix: number[] = []): number[][] {
    return [prefix, ...n.children.flatMap((c, i) => allPaths(c, [...prefix, i]))];
  }

  function nodeAt(n: TreeNode, path: number[]): TreeNode {
    return path.reduce((cur, i) => cur.children[i]!, n);
  }

  // A deep copy that keeps the null-prototype property records, so "__proto__" stays a plain name.
  function cloneNode(n: TreeNode): TreeNode {
    const props = Object.create(null) as Record<string, TreeValue>;
    for (const key of Object.keys(n.properties)) props[key] = n.properties[key]!;
    return { type: n.type, properties: props, children: n.children.map(cloneNode) };
  }

  /** The model's own edit of a mutable deep copy. */
  function edit(root: TreeNode, path: number[], change: (n: { properties: Record<string, TreeValue>; children: TreeNode[] }) => void): TreeNode {
    const copy = cloneNode(root);
    change(nodeAt(copy, path) as unknown as { properties: Record<string, TreeValue>; children: TreeNode[] });
    return copy;
  }

  it('sequences of changes applied by the decoder match a plain model', () => {
    fc.assert(
      fc.property(node, fc.array(step, { maxLength: 12 }), (start, steps) => {
        let model = decodedNode(start);
        let tree = applyChecked(null, bytesToBase64(encodeChange.fullSync(start)))!;

        for (const s of steps) {
          const paths = allPaths(model);
          const path = paths[s.at % paths.length]!;
          const target = nodeAt(model, path);
          let blob: Uint8Array;

          switch (s.kind) {
            case 'set': {
              blob = encodeChange.propertyChanged(path, s.name, s.value);
              const v = decodedValue(s.value);
              model = edit(model, path, (n) => {
                // A new name goes last, an existing one keeps its place (JUCE's NamedValueSet).
                n.properties[s.name] = v;
              });
              break;
            }
            case 'remove property': {
              const names = Object.keys(target.properties);
              const victim = names.length > 0 ? names[s.pick % names.length]! : 'absent';
              blob = encodeChange.propertyRemoved(path, victim);
              model = edit(model, path, (n) => {
                delete n.properties[victim];
              });
              break;
            }
            case 'add': {
              blob = encodeChange.childAdded(path, s.index, s.child);
              const child = decodedNode(s.child);
              model = edit(model, path, (n) => {
                if (s.index >= 0 && s.index < n.children.length) n.children.splice(s.index, 0, child);
                else n.children.push(child);
              });
              break;
            }
            case 'remove child': {
              if (target.children.length === 0) continue;
              const index = s.pick % target.children.length;
              blob = encodeChange.childRemoved(path, index);
              model = edit(model, path, (n) => {
                n.children.splice(index, 1);
              });
              break;
            }
            case 'move': {
              const size = target.children.length;
              if (size === 0) continue;
              const from = s.from % size;
              const to = s.to % size;
              blob = encodeChange.childMoved(path, from, to);
              model = edit(model, path, (n) => {
                const [moved] = n.children.splice(from, 1);
                n.children.splice(to, 0, moved!);
              });
              break;
            }
          }

          const result = applyChangeBlob(tree, bytesToBase64(blob));
          expect(result.ok, result.ok ? '' : result.error).toBe(true);
          if (!result.ok) return;
          tree = result.tree;
          checkWellFormed(tree);
          expect(treeToJson(tree)).toEqual(treeToJson(model));
        }
      }),
      { numRuns: RUNS },
    );
  }, TIMEOUT_MS);
});

// ---------------------------------------------------------------- hostile input

interface FixtureCase {
  name: string;
  blobs: string[];
}

// Real blobs captured from the native synchroniser (the same fixture the decoder's unit tests use).
const recorded = JSON.parse(
  readFileSync(resolve(__dirname, '__fixtures__', 'sample-change-blobs.json'), 'utf8'),
) as FixtureCase[];

type Mutation =
  | { op: 'flip'; at: number; bit: number }
  | { op: 'set'; at: number; byte: number }
  | { op: 'insert'; at: number; bytes: Uint8Array }
  | { op: 'delete'; at: number; count: number }
  | { op: 'truncate'; at: number };

const mutation: fc.Arbitrary<Mutation> = fc.oneof(
  fc.record({ op: fc.constant('flip' as const), at: fc.nat(), bit: fc.integer({ min: 0, max: 7 }) }),
  fc.record({ op: fc.constant('set' as const), at: fc.nat(), byte: fc.constantFrom(0, 1, 0x7f, 0x80, 0x84, 0xff, 2, 5, 9) }),
  fc.record({ op: fc.constant('insert' as const), at: fc.nat(), bytes: fc.uint8Array({ minLength: 1, maxLength: 6 }) }),
  fc.record({ op: fc.constant('delete' as const), at: fc.nat(), count: fc.integer({ min: 1, max: 8 }) }),
  fc.record({ op: fc.constant('truncate' as const), at: fc.nat() }),
);

function mutate(bytes: Uint8Array, mutations: Mutation[]): Uint8Array {
  let out = Array.from(bytes);
  for (const m of mutations) {
    const at = out.length === 0 ? 0 : m.at % (out.length + 1);
    switch (m.op) {
      case 'flip':
        if (at < out.length) out[at]! ^= 1 << m.bit;
        break;
      case 'set':
        if (at < out.length) out[at] = m.byte;
        break;
      case 'insert':
        out.splice(at, 0, ...m.bytes);
        break;
      case 'delete':
        out.splice(at, m.count);
        break;
      case 'truncate':
        out = out.slice(0, at);
        break;
    }
  }
  return Uint8Array.from(out);
}

describe('mutated and arbitrary blobs never throw, hang or corrupt the tree', () => {
  it('has recorded native blobs to start from', () => {
    expect(recorded.length).toBeGreaterThan(0);
  });

  it('a mutated native blob in the middle of a recorded sequence', () => {
    const cases = recorded.filter((c) => c.blobs.length > 0);
    fc.assert(
      fc.property(
        fc.integer({ min: 0, max: cases.length - 1 }),
        fc.nat(),
        fc.array(mutation, { minLength: 1, maxLength: 4 }),
        (caseIndex, blobPick, mutations) => {
          const blobs = cases[caseIndex]!.blobs;
          const victim = blobPick % blobs.length;
          let tree: TreeNode | null = null;
          for (let i = 0; i < victim; i++) tree = applyChecked(tree, blobs[i]);

          const bytes = mutate(base64ToBytes(blobs[victim]!), mutations);
          checkOnlyDecodeErrors(tree, bytes);
          tree = applyChecked(tree, bytesToBase64(bytes));

          // Whatever that blob did, the rest of the sequence still applies or is refused cleanly.
          for (let i = victim + 1; i < blobs.length; i++) tree = applyChecked(tree, blobs[i]);
        },
      ),
      { numRuns: RUNS * 2 },
    );
  }, TIMEOUT_MS);

  it('arbitrary bytes, with a known change type in front or not', () => {
    const base = applyChecked(null, recorded[0]!.blobs[0]!)!;
    fc.assert(
      fc.property(
        fc.option(fc.integer({ min: 0, max: 7 }), { nil: undefined }),
        fc.uint8Array({ maxLength: 64 }),
        (type, rest) => {
          const bytes = type === undefined ? rest : Uint8Array.from([type, ...rest]);
          checkOnlyDecodeErrors(base, bytes);
          checkOnlyDecodeErrors(null, bytes);
          applyChecked(base, bytesToBase64(bytes));
          applyChecked(null, bytesToBase64(bytes));
        },
      ),
      { numRuns: RUNS * 2 },
    );
  }, TIMEOUT_MS);

  it('anything that is not a base64 text', () => {
    const base = applyChecked(null, recorded[0]!.blobs[0]!)!;
    fc.assert(
      fc.property(fc.oneof(fc.string({ maxLength: 40 }), fc.anything()), (blob) => {
        applyChecked(base, blob);
      }),
      { numRuns: RUNS },
    );
  }, TIMEOUT_MS);
});
