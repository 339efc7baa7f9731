// Drag-and-drop reordering of the channel tree: turns one drop into the rows sent to the server.
import type { ChannelGroup } from '../../core';

export const UNCATEGORISED = '_uncat';
export type DragItem = { type: 'channel' | 'category'; id: string };
export type DropTarget = { type: 'channel' | 'category'; id: string };
export type ChannelRow = { id: string; category_id: string | null; position: number };
export type CategoryRow = { id: string; position: number };
export type ReorderPlan = { kind: 'channels'; channels: ChannelRow[] } | { kind: 'categories'; categories: CategoryRow[] };

/**
 * Moves a channel before `beforeChannelId`, or, without one, to the end of `categoryId`
 * (null = uncategorised). Positions are renumbered from 0 within every category.
 */
export function moveChannel(
  groups: ChannelGroup[],
  draggedId: string,
  target: { beforeChannelId: string } | { categoryId: string | null },
): ChannelRow[] {
  const list = groups.flatMap((g) =>
    g.channels.map((c) => ({ id: c.id, category: g.id === UNCATEGORISED ? null : g.id })),
  );
  const from = list.findIndex((c) => c.id === draggedId);
  if (from < 0) return [];
  const [moved] = list.splice(from, 1);
  if ('beforeChannelId' in target) {
    const at = list.findIndex((c) => c.id === target.beforeChannelId);
    if (at < 0) list.push(moved!);
    else list.splice(at, 0, { ...moved!, category: list[at]!.category });
  } else {
    moved!.category = target.categoryId;
    let last = -1;
    list.forEach((c, i) => {
      if (c.category === target.categoryId) last = i;
    });
    list.splice(last + 1, 0, moved!);
  }
  const next = new Map<string | null, number>();
  return list.map((c) => {
    const position = next.get(c.category) ?? 0;
    next.set(c.category, position + 1);
    return { id: c.id, category_id: c.category, position };
  });
}

/** Moves a category before another; the uncategorised group is never a category. */
export function moveCategory(groups: ChannelGroup[], draggedId: string, beforeId: string): CategoryRow[] {
  const ids = groups.filter((g) => g.id !== UNCATEGORISED && g.id !== draggedId).map((g) => g.id);
  const at = ids.indexOf(beforeId);
  if (at < 0) ids.push(draggedId);
  else ids.splice(at, 0, draggedId);
  return ids.map((id, position) => ({ id, position }));
}

/** What a drop means, or null when it means nothing (and so nothing is sent). */
export function planDrop(groups: ChannelGroup[], drag: DragItem, drop: DropTarget): ReorderPlan | null {
  if (drag.type === drop.type && drag.id === drop.id) return null; // dropped where it was picked up
  if (drop.type === 'category') {
    if (drag.type === 'category') {
      if (drop.id === UNCATEGORISED) return null;
      return { kind: 'categories', categories: moveCategory(groups, drag.id, drop.id) };
    }
    const categoryId = drop.id === UNCATEGORISED ? null : drop.id;
    return { kind: 'channels', channels: moveChannel(groups, drag.id, { categoryId }) };
  }
  if (drag.type === 'category') return null;
  return { kind: 'channels', channels: moveChannel(groups, drag.id, { beforeChannelId: drop.id }) };
}
