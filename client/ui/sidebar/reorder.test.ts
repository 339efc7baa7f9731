import { describe, expect, it } from 'vitest';
import type { ChannelEntry, ChannelGroup } from '../../core';
import { moveCategory, moveChannel, planDrop } from './reorder';

const ch = (id: string, categoryId: string | null, position: number): ChannelEntry => ({
  id,
  name: id,
  kind: 'text',
  e2ee: false,
  position,
  categoryId,
  roleIds: [],
});
// Display order: uncategorised [a, b]; category X [x1, x2]; category Y [y1]; category Z (empty).
const groups: ChannelGroup[] = [
  { id: '_uncat', label: 'Channels', position: -1, roleIds: [], channels: [ch('a', null, 0), ch('b', null, 1)] },
  { id: 'X', label: 'X', position: 0, roleIds: [], channels: [ch('x1', 'X', 0), ch('x2', 'X', 1)] },
  { id: 'Y', label: 'Y', position: 1, roleIds: [], channels: [ch('y1', 'Y', 0)] },
  { id: 'Z', label: 'Z', position: 2, roleIds: [], channels: [] },
];
const rows = (r: { id: string; category_id: string | null; position: number }[]) =>
  r.map((x) => `${x.id}:${x.category_id ?? '-'}:${x.position}`).join(' ');

describe('moving a channel', () => {
  it.each([
    ['onto a category header lands at its end', 'a', { categoryId: 'X' }, 'b:-:0 x1:X:0 x2:X:1 a:X:2 y1:Y:0'],
    ['onto an empty category goes to the front of the list', 'x1', { categoryId: 'Z' }, 'x1:Z:0 a:-:0 b:-:1 x2:X:0 y1:Y:0'],
    ['onto the uncategorised header', 'y1', { categoryId: null }, 'a:-:0 b:-:1 y1:-:2 x1:X:0 x2:X:1'],
    ['before a row takes that row’s category', 'a', { beforeChannelId: 'x2' }, 'b:-:0 x1:X:0 a:X:1 x2:X:2 y1:Y:0'],
    ['before the first row of its own category', 'x2', { beforeChannelId: 'x1' }, 'a:-:0 b:-:1 x2:X:0 x1:X:1 y1:Y:0'],
    ['before a row that no longer exists goes to the end', 'a', { beforeChannelId: 'gone' }, 'b:-:0 x1:X:0 x2:X:1 y1:Y:0 a:-:1'],
  ] as const)('%s', (_, id, target, expected) => {
    expect(rows(moveChannel(groups, id, target))).toBe(expected);
  });

  it('covers every channel, numbering each category from 0', () => {
    const out = moveChannel(groups, 'b', { categoryId: 'Y' });
    expect(out).toHaveLength(5);
    const byCat = new Map<string | null, number[]>();
    for (const r of out) byCat.set(r.category_id, [...(byCat.get(r.category_id) ?? []), r.position]);
    for (const positions of byCat.values()) expect(positions).toEqual(positions.map((_, i) => i));
  });
});

describe('moving a category', () => {
  it('goes before the target and numbers from 0', () => {
    expect(moveCategory(groups, 'Z', 'X')).toEqual([
      { id: 'Z', position: 0 },
      { id: 'X', position: 1 },
      { id: 'Y', position: 2 },
    ]);
  });
  it('goes to the end when the target is unknown', () => {
    expect(moveCategory(groups, 'X', 'nope').map((c) => c.id)).toEqual(['Y', 'Z', 'X']);
  });
});

describe('what a drop means', () => {
  it.each([
    ['category on the uncategorised header', { type: 'category', id: 'X' }, { type: 'category', id: '_uncat' }, null],
    ['category on a channel row', { type: 'category', id: 'X' }, { type: 'channel', id: 'a' }, null],
    ['channel on itself', { type: 'channel', id: 'a' }, { type: 'channel', id: 'a' }, null],
    ['category on itself', { type: 'category', id: 'Y' }, { type: 'category', id: 'Y' }, null],
    ['category on a category', { type: 'category', id: 'Y' }, { type: 'category', id: 'X' }, 'categories'],
    ['channel on a category', { type: 'channel', id: 'a' }, { type: 'category', id: 'Y' }, 'channels'],
    ['channel on a channel', { type: 'channel', id: 'y1' }, { type: 'channel', id: 'a' }, 'channels'],
  ] as const)('%s', (_, drag, drop, kind) => {
    expect(planDrop(groups, drag, drop)?.kind ?? null).toBe(kind);
  });
});
