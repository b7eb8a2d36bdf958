import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { base64ToBytes, ByteReader, ByteWriter, bytesToBase64 } from './binaryStream';
import { applyChangeBlob, applyDecodedChange, decodeChange, encodeChange, toBase64Blob } from './treeChanges';
import {
  EncodableNode,
  makeNode,
  readVar,
  TreeNode,
  treeToJson,
  VAR_UNDEFINED,
  VarDouble,
  VarInt64,
  writeVar,
} from './valueTree';

const b64 = (bytes: Uint8Array) => toBase64Blob(bytes);

function sampleTree(): EncodableNode {
  return {
    type: 'AurivoxValueTree',
    properties: {},
    children: [
      { type: 'PARAM', properties: { id: 'p1', value: new VarDouble(0.5) }, children: [] },
      { type: 'PARAM', properties: { id: 'p2', value: new VarDouble(1) }, children: [] },
      {
        type: 'PARAMX',
        properties: { id: 'model_path', value: 'a.pt' },
        children: [{ type: 'INNER', properties: { k: 1 }, children: [] }],
      },
    ],
  };
}

function applyAll(blobs: string[], start: TreeNode | null = null): TreeNode | null {
  let tree = start;
  for (const blob of blobs) {
    const r = applyChangeBlob(tree, blob);
    if (!r.ok) throw new Error(r.error);
    tree = r.tree;
  }
  return tree;
}

const full = () => b64(encodeChange.fullSync(sampleTree()));

describe('compressed ints and strings match the native stream layout', () => {
  it.each([
    [0, [0x00]],
    [1, [0x01, 0x01]],
    [255, [0x01, 0xff]],
    [256, [0x02, 0x00, 0x01]],
    [-5, [0x81, 0x05]],
    [0x7fffffff, [0x04, 0xff, 0xff, 0xff, 0x7f]],
  ])('writeCompressedInt(%i)', (value, bytes) => {
    const w = new ByteWriter();
    w.writeCompressedInt(value);
    expect([...w.toBytes()]).toEqual(bytes);
    expect(new ByteReader(w.toBytes()).readCompressedInt()).toBe(value);
  });

  it('rejects a compressed int whose size byte claims more than four bytes', () => {
    expect(() => new ByteReader(Uint8Array.from([0x05, 1, 2, 3, 4, 5])).readCompressedInt()).toThrow();
  });

  it('writes text as UTF-8 with a terminating NUL', () => {
    const w = new ByteWriter();
    w.writeString('é');
    expect([...w.toBytes()]).toEqual([0xc3, 0xa9, 0x00]);
  });
});

describe('var values', () => {
  const roundTrip = (value: Parameters<typeof writeVar>[1]) => {
    const w = new ByteWriter();
    writeVar(w, value);
    const reader = new ByteReader(w.toBytes());
    const decoded = readVar(reader);
    expect(reader.remaining).toBe(0);
    return { decoded, bytes: [...w.toBytes()] };
  };

  it.each<[string, Parameters<typeof writeVar>[1], unknown]>([
    ['int', -123456, -123456],
    ['int 0', 0, 0],
    ['double', new VarDouble(0.1), 0.1],
    ['integral double', new VarDouble(1), 1],
    ['non-integral number', 2.5, 2.5],
    ['int64 that fits a double', new VarInt64(5_000_000_000), 5_000_000_000],
    ['int64 beyond 2^53 stays exact', new VarInt64(2n ** 62n + 1n), 2n ** 62n + 1n],
    ['negative int64', new VarInt64(-(2n ** 40n)), -(2 ** 40)],
    ['int64 below -2^53 stays exact', new VarInt64(-(2n ** 60n)), -(2n ** 60n)],
    ['true', true, true],
    ['false', false, false],
    ['void', null, null],
    ['undefined reads as void', VAR_UNDEFINED, null],
    ['string', 'h\u00e9llo \u{1f3b8} "q" \\ </script>', 'h\u00e9llo \u{1f3b8} "q" \\ </script>'],
    ['empty string', '', ''],
    ['array, nested', [1, 'two', null, [new VarDouble(3.25)]], [1, 'two', null, [3.25]]],
    ['binary', Uint8Array.from([0, 1, 2, 255, 128]), Uint8Array.from([0, 1, 2, 255, 128])],
  ])('%s', (_name, value, expected) => {
    expect(roundTrip(value).decoded).toEqual(expected);
  });

  it('uses the native type markers and sizes', () => {
    expect(roundTrip(7).bytes).toEqual([0x01, 0x05, 0x01, 7, 0, 0, 0]);
    expect(roundTrip(true).bytes).toEqual([0x01, 0x01, 0x02]);
    expect(roundTrip(false).bytes).toEqual([0x01, 0x01, 0x03]);
    expect(roundTrip(null).bytes).toEqual([0x00]);
    expect(roundTrip('a').bytes).toEqual([0x01, 0x03, 0x05, 0x61, 0x00]);
    expect(roundTrip(new VarDouble(1)).bytes).toEqual([0x01, 0x09, 0x04, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f]);
  });

  it('skips an unknown type marker as void and keeps reading after it', () => {
    const bytes = Uint8Array.from([0x01, 0x03, 0x63, 0xaa, 0xbb, 0x01, 0x01, 0x02]);
    const reader = new ByteReader(bytes);
    expect(readVar(reader)).toBeNull();
    expect(readVar(reader)).toBe(true);
  });

  it('a string without its terminator inside its declared size still reads', () => {
    // Size 3 = marker + "ab", no NUL: the native reader takes the bytes as they are.
    expect(readVar(new ByteReader(Uint8Array.from([0x01, 0x03, 0x05, 0x61, 0x62])))).toBe('ab');
  });
});

describe('change kinds', () => {
  it('full sync replaces whatever was there', () => {
    const other = makeNode('Other', { x: 1 });
    const tree = applyAll([full()], other)!;
    expect(treeToJson(tree)).toEqual({
      type: 'AurivoxValueTree',
      properties: {},
      children: [
        { type: 'PARAM', properties: { id: 'p1', value: 0.5 }, children: [] },
        { type: 'PARAM', properties: { id: 'p2', value: 1 }, children: [] },
        {
          type: 'PARAMX',
          properties: { id: 'model_path', value: 'a.pt' },
          children: [{ type: 'INNER', properties: { k: 1 }, children: [] }],
        },
      ],
    });
  });

  it('property change updates in place and keeps property order', () => {
    const tree = applyAll([full(), b64(encodeChange.propertyChanged([0], 'id', 'first'))])!;
    expect(Object.keys(tree.children[0]!.properties)).toEqual(['id', 'value']);
    expect(tree.children[0]!.properties.id).toBe('first');
  });

  it('a new property goes last; a nested path reaches grandchildren', () => {
    const tree = applyAll([
      full(),
      b64(encodeChange.propertyChanged([2, 0], 'k', new VarDouble(2.5))),
      b64(encodeChange.propertyChanged([2, 0], 'z', 'new')),
    ])!;
    expect(tree.children[2]!.children[0]!.properties).toEqual({ k: 2.5, z: 'new' });
    expect(Object.keys(tree.children[2]!.children[0]!.properties)).toEqual(['k', 'z']);
  });

  it('property removal; removing a missing property is harmless', () => {
    const tree = applyAll([
      full(),
      b64(encodeChange.propertyRemoved([1], 'value')),
      b64(encodeChange.propertyRemoved([1], 'never-there')),
    ])!;
    expect(tree.children[1]!.properties).toEqual({ id: 'p2' });
  });

  it.each([
    ['at the front', 0, ['new', 'p1', 'p2', 'model_path']],
    ['in the middle', 1, ['p1', 'new', 'p2', 'model_path']],
    ['at the end', 3, ['p1', 'p2', 'model_path', 'new']],
    ['past the end (appended)', 99, ['p1', 'p2', 'model_path', 'new']],
    ['at a negative index (appended)', -1, ['p1', 'p2', 'model_path', 'new']],
  ])('child added %s', (_name, index, ids) => {
    const child: EncodableNode = { type: 'PARAMX', properties: { id: 'new' }, children: [] };
    const tree = applyAll([full(), b64(encodeChange.childAdded([], index, child))])!;
    expect(tree.children.map((c) => c.properties.id)).toEqual(ids);
  });

  it('child removed', () => {
    const tree = applyAll([full(), b64(encodeChange.childRemoved([], 1))])!;
    expect(tree.children.map((c) => c.properties.id)).toEqual(['p1', 'model_path']);
  });

  it.each([
    [0, 2, ['p2', 'model_path', 'p1']],
    [2, 0, ['model_path', 'p1', 'p2']],
    [1, 1, ['p1', 'p2', 'model_path']],
  ])('child moved %i -> %i', (from, to, ids) => {
    const tree = applyAll([full(), b64(encodeChange.childMoved([], from, to))])!;
    expect(tree.children.map((c) => c.properties.id)).toEqual(ids);
  });

  it('the page-write pattern (set, remove, append) moves a hidden child to the end', () => {
    const tree = applyAll([
      full(),
      b64(encodeChange.propertyChanged([0], 'value', 'x')),
      b64(encodeChange.childRemoved([], 0)),
      b64(
        encodeChange.childAdded([], 2, { type: 'PARAM', properties: { id: 'p1', value: 'x' }, children: [] }),
      ),
    ])!;
    expect(tree.children.map((c) => c.properties.id)).toEqual(['p2', 'model_path', 'p1']);
  });

  it('leaves the previous tree untouched (changes copy the path)', () => {
    const before = applyAll([full()])!;
    const after = applyAll([b64(encodeChange.propertyChanged([0], 'value', new VarDouble(0.9)))], before)!;
    expect(before.children[0]!.properties.value).toBe(0.5);
    expect(after.children[0]!.properties.value).toBe(0.9);
    expect(after.children[1]).toBe(before.children[1]);
  });
});

describe('malformed or out-of-sync blobs are rejected without touching the tree', () => {
  const base = applyAll([full()])!;

  it.each<[string, string | unknown]>([
    ['empty blob', ''],
    ['not base64', '!!!not base64!!!'],
    ['not a string', 42],
    ['unknown change type 0', bytesToBase64(Uint8Array.from([0]))],
    ['unknown change type 7', bytesToBase64(Uint8Array.from([7, 0]))],
    ['full sync with an empty type', bytesToBase64(Uint8Array.from([2, 0, 0, 0]))],
    ['path index out of range', b64(encodeChange.propertyChanged([9], 'value', 1))],
    ['nested path past a leaf', b64(encodeChange.propertyChanged([0, 0], 'value', 1))],
    ['negative path length', bytesToBase64(Uint8Array.from([1, 0x81, 0x01]))],
    ['remove index out of range', b64(encodeChange.childRemoved([], 3))],
    ['remove negative index', b64(encodeChange.childRemoved([], -1))],
    ['move source out of range', b64(encodeChange.childMoved([], 5, 0))],
    ['move target out of range', b64(encodeChange.childMoved([], 0, 3))],
    ['empty property name', b64(encodeChange.propertyChanged([], '', 1))],
    ['added child that is not a tree', bytesToBase64(Uint8Array.from([3, 0, 0, 0, 0, 0]))],
    ['huge property count', bytesToBase64(Uint8Array.from([2, 0x41, 0, 0x04, 0xff, 0xff, 0xff, 0x7f]))],
    ['huge child count', bytesToBase64(Uint8Array.from([2, 0x41, 0, 0x00, 0x04, 0xff, 0xff, 0xff, 0x7f]))],
    ['huge array count', b64(Uint8Array.from([1, 0, 0x61, 0, 0x01, 0x05, 0x07, 0x04, 0xff, 0xff, 0xff, 0x7f]))],
  ])('%s', (_name, blob) => {
    const r = applyChangeBlob(base, blob);
    expect(r.ok).toBe(false);
  });

  it('a delta before any full state is rejected', () => {
    expect(applyChangeBlob(null, b64(encodeChange.propertyChanged([], 'x', 1))).ok).toBe(false);
  });

  it('every truncation of a valid blob is rejected', () => {
    const blobs = [
      encodeChange.fullSync(sampleTree()),
      encodeChange.propertyChanged([2, 0], 'value', ['a', new VarDouble(1), Uint8Array.from([1, 2])]),
      encodeChange.childAdded([2], 0, sampleTree()),
      encodeChange.childMoved([], 0, 2),
      encodeChange.propertyChanged([0], 'v', new VarInt64(7)),
    ];
    for (const bytes of blobs) {
      expect(applyChangeBlob(base, bytesToBase64(bytes)).ok).toBe(true);
      for (let n = 0; n < bytes.length; n++) {
        const r = applyChangeBlob(base, bytesToBase64(bytes.subarray(0, n)));
        expect(r.ok, `prefix of ${n}/${bytes.length} bytes`).toBe(false);
      }
    }
  });

  it('deep nesting is refused instead of overflowing the stack', () => {
    let nested: Parameters<typeof writeVar>[1] = 1;
    for (let i = 0; i < 5000; i++) nested = [nested];
    const w = new ByteWriter();
    w.writeByte(1);
    w.writeCompressedInt(0);
    w.writeString('v');
    writeVar(w, nested);
    expect(applyChangeBlob(base, bytesToBase64(w.toBytes())).ok).toBe(false);
  });

  it('random bytes never throw and always finish', () => {
    let seed = 12345;
    const rand = () => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed;
    };
    for (let i = 0; i < 3000; i++) {
      const len = rand() % 40;
      const bytes = new Uint8Array(len);
      for (let j = 0; j < len; j++) bytes[j] = rand() & 0xff;
      if (len > 0) bytes[0] = (rand() % 8) as number;
      expect(() => applyChangeBlob(base, bytesToBase64(bytes))).not.toThrow();
    }
  });
});

// ---------------------------------------------------------------- recorded blobs

interface FixtureCase {
  name: string;
  blobs: string[];
  expected: unknown;
}

const fixtureDir = resolve(__dirname, '__fixtures__');
const fixtureFiles = ['sample-change-blobs.json', 'native-change-blobs.json'].filter((f) =>
  existsSync(resolve(fixtureDir, f)),
);

describe.each(fixtureFiles)('recorded native blobs: %s', (file) => {
  const cases = JSON.parse(readFileSync(resolve(fixtureDir, file), 'utf8')) as FixtureCase[];

  it('has cases', () => {
    expect(cases.length).toBeGreaterThan(0);
  });

  it.each(cases.map((c) => [c.name, c] as const))('%s', (_name, c) => {
    const tree = applyAll(c.blobs);
    expect(tree).not.toBeNull();
    expect(treeToJson(tree!)).toEqual(c.expected);
  });
});

describe('the encoder reproduces native blobs byte for byte', () => {
  const cases = JSON.parse(readFileSync(resolve(fixtureDir, 'sample-change-blobs.json'), 'utf8')) as FixtureCase[];
  const byName = (name: string) => cases.find((c) => c.name.startsWith(name))!;

  it('property changes of every value type', () => {
    const c = byName('every value type');
    const expected = [
      encodeChange.propertyChanged([8], 'int', -123456),
      encodeChange.propertyChanged([8], 'int64', new VarInt64(5_000_000_000)),
      encodeChange.propertyChanged([8], 'double', new VarDouble(0.1)),
      encodeChange.propertyChanged([8], 'tiny', new VarDouble(1e-300)),
      encodeChange.propertyChanged([8], 'yes', true),
      encodeChange.propertyChanged([8], 'no', false),
      encodeChange.propertyChanged([8], 'void', null),
      encodeChange.propertyChanged([8], 'text', 'h\u00e9llo \u{1f3b8} "q" \\ </script>'),
      encodeChange.propertyChanged([8], 'empty', ''),
      encodeChange.propertyChanged([8], 'array', [1, 'two', null, [new VarDouble(3.25)]]),
      encodeChange.propertyChanged([8], 'binary', Uint8Array.from([0, 1, 2, 255, 128])),
      encodeChange.propertyChanged([8], 'undefined', VAR_UNDEFINED),
    ].map(b64);
    expect(c.blobs.slice(1)).toEqual(expected);
  });

  it('the hidden-value write: property, removal, append', () => {
    const c = byName('page writes a hidden value');
    const decodedAdd = decodeChange(base64ToBytes(c.blobs[3]!));
    expect(decodedAdd.kind).toBe('childAdded');
    expect(c.blobs.slice(1, 3)).toEqual([
      b64(encodeChange.propertyChanged([13], 'value', 'tube_drive.pt')),
      b64(encodeChange.childRemoved([], 13)),
    ]);
    expect(c.blobs[3]).toBe(
      b64(
        encodeChange.childAdded([], 15, {
          type: 'PARAMX',
          properties: { id: 'model_path', value: 'tube_drive.pt' },
          children: [],
        }),
      ),
    );
  });

  it('a full sync of the fresh plug-in tree', () => {
    const c = byName('full state of a fresh plug-in tree');
    const decoded = decodeChange(base64ToBytes(c.blobs[0]!));
    expect(decoded.kind).toBe('fullSync');
    const params = ['dry_gain', 'input_gain', 'output_gain', 'p1', 'p2', 'p3', 'p4', 'wet_gain'];
    const values = [0.5, 0, 0, 0.5, 0.5, 0.5, 0.5, 1];
    const tree: EncodableNode = {
      type: 'AurivoxValueTree',
      properties: {},
      children: [
        ...params.map((id, i) => ({ type: 'PARAM', properties: { id, value: new VarDouble(values[i]!) }, children: [] })),
        ...(
          [
            ['plugin_version', 'PARAMP', '1.6.1'],
            ['sdk_version', 'PARAMP', '0.2.3'],
            ['instance_id', 'PARAMX', 1804289383],
            ['model_id', 'PARAMX', 0],
            ['preset_id', 'PARAMX', 0],
            ['model_path', 'PARAMX', ''],
            ['is_model_loading', 'PARAMP', false],
            ['model_metadata', 'PARAMP', ''],
          ] as const
        ).map(([id, type, value]) => ({ type, properties: { id, value }, children: [] })),
      ],
    };
    expect(c.blobs[0]).toBe(b64(encodeChange.fullSync(tree)));
    // And it decodes to what applyDecodedChange hands the page.
    expect(treeToJson(applyDecodedChange(null, decoded))).toEqual(c.expected);
  });
});
