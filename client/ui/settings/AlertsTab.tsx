import { useState } from 'react';
import { localStore } from '../../core';
import { inHost } from '../../core/bridge';
import { useT } from '../../core/i18n';
import { desktopNotificationsOn, pushToTalkMode, setDesktopNotifications, setPushToTalkMode } from '../shell/operations';
import { KeySourceNote } from './KeySourceNote';
import { Divider } from './SettingsDialog';
import { Switch } from './Switch';

type NotifyNote = '' | 'blocked' | 'unsupported';

function notifyNote(): NotifyNote {
  if (typeof Notification === 'undefined') return 'unsupported';
  return Notification.permission === 'denied' ? 'blocked' : '';
}

/** A switch of the local store: "1" when on, absent when off. */
function storedSwitch(key: string, on: boolean): void {
  if (on) localStore.set(key, '1');
  else localStore.remove(key);
}

export function AlertsTab() {
  const t = useT();
  const [notify, setNotify] = useState(desktopNotificationsOn);
  const [note, setNote] = useState<NotifyNote>('');
  const [ptt, setPtt] = useState(pushToTalkMode);
  const [overlay, setOverlay] = useState(() => localStore.get('tmh_overlay') === '1');

  return (
    <>
      <Switch
        name="notifications"
        checked={notify}
        label={t('settings.desktopNotifications')}
        hint={t('settings.desktopNotificationsHint')}
        onChange={(next) =>
          void setDesktopNotifications(next).then((on) => {
            setNotify(on);
            setNote(notifyNote());
          })
        }
      />
      {note === 'blocked' && <p className="text-sm text-danger">{t('settings.notificationsBlocked')}</p>}
      {note === 'unsupported' && <p className="text-sm text-mute">{t('settings.notificationsUnsupported')}</p>}
      {inHost && (
        <>
          <Divider />
          <Switch
            name="pushToTalk"
            checked={ptt}
            label={t('settings.pushToTalk')}
            hint={t('settings.pushToTalkHint')}
            onChange={(next) => {
              setPtt(next);
              setPushToTalkMode(next);
            }}
          />
          <KeySourceNote />
          <Switch
            name="overlay"
            checked={overlay}
            label={t('settings.voiceOverlay')}
            hint={t('settings.voiceOverlayHint')}
            onChange={(next) => {
              // The shell shows or hides the overlay at the next change of the voice state.
              storedSwitch('tmh_overlay', next);
              setOverlay(next);
            }}
          />
        </>
      )}
    </>
  );
}
