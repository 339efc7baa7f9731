/** The unread badge text: nothing at 0, the number up to 99, then "99+". */
export function badgeText(total: number): string {
  if (!(total > 0)) return '';
  return total > 99 ? '99+' : String(total);
}
export const unreadTotal = (unread: Record<string, number>) => Object.values(unread).reduce((a, b) => a + b, 0);
