import type { Category, Channel, ChannelFields } from '../../core';

export interface TemplateChannel {
  name: string;
  kind: 'text' | 'voice';
  announcement?: boolean;
  priority?: boolean;
}

export interface ServerTemplate {
  id: string;
  name: string;
  description: string;
  categories: { name: string; channels: TemplateChannel[] }[];
}

const text = (...names: string[]): TemplateChannel[] => names.map((name) => ({ name, kind: 'text' }));
const voice = (...names: string[]): TemplateChannel[] => names.map((name) => ({ name, kind: 'voice' }));
const announcements: TemplateChannel = { name: 'announcements', kind: 'text', announcement: true };

export const SERVER_TEMPLATES: readonly ServerTemplate[] = [
  {
    id: 'basic-guild',
    name: 'Basic Guild',
    description:
      'Announcements, general chat, an events space, and a handful of voice rooms — everything a guild needs on day one. A great default to start from and grow.',
    categories: [
      { name: '📣 Information', channels: [announcements, ...text('rules', 'welcome')] },
      { name: '💬 General', channels: text('general', 'off-topic', 'memes', 'bot-commands') },
      { name: '⚔️ Events', channels: text('events', 'raids', 'strategy') },
      { name: '🔊 Voice', channels: voice('Lobby', 'Squad 1', 'Squad 2', 'AFK') },
    ],
  },
  {
    id: 'enterprise',
    name: 'Enterprise / Large Community',
    description:
      'Everything in Basic Guild plus dedicated leadership and operations spaces, a help desk, and a deeper voice layout — including a priority-speaker Command channel for raid leads.',
    categories: [
      { name: '📣 Information', channels: [announcements, ...text('guidelines', 'status')] },
      { name: '💬 Community', channels: text('general', 'introductions', 'off-topic', 'help-desk', 'bots') },
      { name: '🛡️ Leadership', channels: text('officers', 'operations', 'recruitment', 'diplomacy') },
      { name: '⚔️ Operations', channels: text('events', 'raids', 'logs', 'after-action') },
      {
        name: '🔊 Voice',
        channels: [
          ...voice('Lobby', 'Meeting Room', 'Ops 1', 'Ops 2', 'Ops 3'),
          { name: 'Command', kind: 'voice', priority: true },
          ...voice('AFK'),
        ],
      },
    ],
  },
];

export function templateCounts(t: ServerTemplate): { categories: number; channels: number } {
  return { categories: t.categories.length, channels: t.categories.reduce((n, c) => n + c.channels.length, 0) };
}

export interface TemplateApi {
  listCategories(serverId: string): Promise<Category[]>;
  listChannels(serverId: string): Promise<Channel[]>;
  createCategory(serverId: string, name: string): Promise<Category>;
  createChannel(serverId: string, fields: ChannelFields): Promise<Channel>;
}

export interface TemplateResult {
  categories: number;
  channels: number;
  skipped: number;
}

/**
 * Adds what the template has and the server lacks: categories are matched by exact name, channels
 * by name ignoring case, anywhere on the server. Nothing is renamed, moved or deleted.
 */
export async function applyTemplate(api: TemplateApi, serverId: string, template: ServerTemplate): Promise<TemplateResult> {
  const [categories, channels] = await Promise.all([
    api.listCategories(serverId).catch((): Category[] => []),
    api.listChannels(serverId).catch((): Channel[] => []),
  ]);
  const categoryIds = new Map(categories.map((c) => [c.name, c.id]));
  const channelNames = new Set(channels.map((c) => c.name.toLowerCase()));
  const result: TemplateResult = { categories: 0, channels: 0, skipped: 0 };
  for (const cat of template.categories) {
    let categoryId = categoryIds.get(cat.name) ?? null;
    if (categoryId === null) {
      try {
        categoryId = (await api.createCategory(serverId, cat.name)).id;
        categoryIds.set(cat.name, categoryId);
        result.categories++;
      } catch {
        categoryId = null; // its channels go in without a category
      }
    }
    for (const ch of cat.channels) {
      if (channelNames.has(ch.name.toLowerCase())) {
        result.skipped++;
        continue;
      }
      const fields: ChannelFields = { name: ch.name, kind: ch.kind, category_id: categoryId };
      if (ch.announcement) fields.announcement = true;
      if (ch.priority) fields.priority = true;
      try {
        await api.createChannel(serverId, fields);
        channelNames.add(ch.name.toLowerCase());
        result.channels++;
      } catch {
        result.skipped++;
      }
    }
  }
  return result;
}
