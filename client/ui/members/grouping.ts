import type { MemberEntry } from '../../core';

export interface MemberGroup {
  /** the hoisted role's id, "_owner" or "_none" */
  key: string;
  name: string;
  position: number;
  members: MemberEntry[];
}

/** Keeps the members whose name contains the trimmed filter text, ignoring case. */
export function filterMembers(members: readonly MemberEntry[], text: string): MemberEntry[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...members];
  return members.filter((m) => m.name.toLowerCase().includes(q));
}

/**
 * Groups the member list: a hoisted role wins, then the founder's own group, then everybody else
 * under the members caption. Groups run from the highest position down; names sort by the locale.
 */
export function groupMembers(
  members: readonly MemberEntry[],
  labels: { owner: string; members: string },
  locale?: string,
): MemberGroup[] {
  const groups = new Map<string, MemberGroup>();
  const put = (key: string, name: string, position: number, m: MemberEntry) => {
    let g = groups.get(key);
    if (!g) groups.set(key, (g = { key, name, position, members: [] }));
    g.members.push(m);
  };
  for (const m of members) {
    if (m.hoistRole) put(m.hoistRole.id, m.hoistRole.name, m.hoistRole.position, m);
    else if (m.role === 'founder') put('_owner', labels.owner, Number.MAX_SAFE_INTEGER, m);
    else put('_none', labels.members, -1, m);
  }
  const collator = new Intl.Collator(locale);
  const list = [...groups.values()];
  for (const g of list) g.members.sort((a, b) => collator.compare(a.name, b.name));
  return list.sort((a, b) => b.position - a.position);
}

/** Where the context menu opens: at the pointer, kept inside the window. */
export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return { left: Math.max(0, Math.min(x, width - 240)), top: Math.max(0, Math.min(y, height - 380)) };
}
