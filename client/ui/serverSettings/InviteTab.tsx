import { useState } from 'react';
import { createInvite } from '../../core';
import { useT } from '../../core/i18n';
import { CopyField } from '../admin/CopyField';
import { NeonButton } from '../common/NeonButton';
import { inviteLink } from '../invite/InviteDialog';
import type { TabProps } from './ServerSettingsDialog';

/** A quick invite link with no expiry and no use limit. */
export function InviteTab({ server }: TabProps) {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [link, setLink] = useState('');
  return (
    <div className="space-y-3">
      <p className="text-sm text-mute">{t('serverSettings.inviteIntro')}</p>
      {link ? (
        <CopyField name="inviteLink" value={link} />
      ) : (
        <NeonButton
          disabled={busy}
          onClick={() => {
            setBusy(true);
            createInvite(server.id)
              .then((code) => setLink(inviteLink(code)))
              .catch(() => {})
              .finally(() => setBusy(false));
          }}
        >
          {busy ? t('serverSettings.inviteGenerating') : t('serverSettings.inviteCreate')}
        </NeonButton>
      )}
    </div>
  );
}
