import type { Category, Channel, ChannelFields } from '../../core';
import type { MessageKey, Translate } from '../../core/i18n';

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

// In the table, a template's name and description, its category names and its voice rooms' names
// are catalogue keys: the layout is made in the language of the admin who applies it. Text
// channels keep their short lower-case names, which read as names rather than words.
const text = (...names: string[]): TemplateChannel[] => names.map((name) => ({ name, kind: 'text' }));
const voice = (...keys: MessageKey[]): TemplateChannel[] => keys.map((name) => ({ name, kind: 'voice' }));
const announcements: TemplateChannel = { name: 'announcements', kind: 'text', announcement: true };

export const SERVER_TEMPLATES: readonly ServerTemplate[] = [
  {
    id: 'basic-guild',
    name: 'template.basicName',
    description: 'template.basicDescription',
    categories: [
      { name: '📣 template.catInformation', channels: [announcements, ...text('rules', 'welcome')] },
      { name: '💬 template.catGeneral', channels: text('general', 'off-topic', 'memes', 'bot-commands') },
      { name: '⚔️ template.catEvents', channels: text('events', 'raids', 'strategy') },
      { name: '🔊 template.catVoice', channels: voice('template.lobby', 'template.squad1', 'template.squad2', 'template.afk') },
    ],
  },
  {
    id: 'enterprise',
    name: 'template.enterpriseName',
    description: 'template.enterpriseDescription',
    categories: [
      { name: '📣 template.catInformation', channels: [announcements, ...text('guidelines', 'status')] },
      { name: '💬 template.catCommunity', channels: text('general', 'introductions', 'off-topic', 'help-desk', 'bots') },
      { name: '🛡️ template.catLeadership', channels: text('officers', 'operations', 'recruitment', 'diplomacy') },
      { name: '⚔️ template.catOperations', channels: text('events', 'raids', 'logs', 'after-action') },
      {
        name: '🔊 template.catVoice',
        channels: [
          ...voice('template.lobby', 'template.meetingRoom', 'template.ops1', 'template.ops2', 'template.ops3'),
          { name: 'template.command', kind: 'voice', priority: true },
          ...voice('template.afk'),
        ],
      },
    ],
  },
];

/** The template in the reader's words: "📣 template.catInformation" becomes "📣 Information". */
export function localiseTemplate(template: ServerTemplate, t: Translate): ServerTemplate {
  const words = (name: string) => name.replace(/template\.\w+/, (key) => t(key));
  return {
    ...template,
    name: t(template.name),
    description: t(template.description),
    categories: template.categories.map((c) => ({
      name: words(c.name),
      channels: c.channels.map((ch) => (ch.kind === 'voice' ? { ...ch, name: words(ch.name) } : ch)),
    })),
  };
}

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
