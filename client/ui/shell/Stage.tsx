import { Hash, Megaphone, Volume2 } from 'lucide-react';
import { useChannelStore, useServerStore } from '../../core';

/** The middle of the frame; the chat stage proper draws into it. */
export function Stage() {
  const channel = useChannelStore((s) => {
    for (const g of s.groups) for (const c of g.channels) if (c.id === s.activeChannelId) return c;
    return null;
  });
  const bg = useServerStore((s) => s.servers.find((x) => x.active)?.chatBgUrl);
  const Icon = channel?.kind === 'announcement' ? Megaphone : channel?.kind === 'voice' ? Volume2 : Hash;
  return (
    <section data-region="stage" className="flex min-w-0 flex-1 flex-col">
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line bg-card/60 px-4">
        {channel && (
          <>
            <Icon size={18} className="text-mute" />
            <h2 data-testid="stage-channel" className="truncate font-semibold text-ink">
              {channel.name}
            </h2>
          </>
        )}
      </header>
      <div
        className="min-h-0 flex-1 bg-cover bg-center"
        style={{
          backgroundImage: `linear-gradient(rgb(var(--c-obsidian) / 0.55), rgb(var(--c-obsidian) / 0.55)), url('${bg && /^(https?:)?\/[^'"()\\\s]*$/.test(bg) ? bg : '/assets/chat-bg.jpg'}')`,
        }}
      />
    </section>
  );
}
