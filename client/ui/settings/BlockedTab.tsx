import { useEffect } from 'react';
import { reloadBlocks, useBlockStore } from '../../core';
import { useT } from '../../core/i18n';
import { Avatar } from '../common/Avatar';
import { BlockButton } from '../common/BlockButton';
import { Hint } from './SettingsDialog';

/** The people the user has blocked, each with its unblock button. */
export function BlockedTab() {
  const t = useT();
  const list = useBlockStore((s) => s.list);
  useEffect(() => {
    void reloadBlocks();
  }, []);
  return (
    <>
      <h3 className="font-display text-base font-semibold">{t('blocks.title')}</h3>
      <Hint>{t('blocks.hint')}</Hint>
      {list.length === 0 ? (
        <p data-blocked-empty="" className="text-sm text-mute">{t('blocks.empty')}</p>
      ) : (
        <ul className="space-y-1.5" data-blocked-list="">
          {list.map((b) => (
            <li key={b.user_id} data-blocked-user={b.user_id} className="flex items-center gap-2 rounded-lg border border-line px-2 py-1.5">
              <Avatar name={b.display_name} url={b.avatar_url} size={28} showStatus={false} />
              <span className="min-w-0 flex-1 truncate text-sm">
                {b.display_name} <span className="text-mute">@{b.username}</span>
              </span>
              <span className="w-28 shrink-0">
                <BlockButton userId={b.user_id} name={b.display_name} />
              </span>
            </li>
          ))}
        </ul>
      )}
    </>
  );
}
