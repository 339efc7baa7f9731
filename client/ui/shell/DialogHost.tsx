import { CreateChannelDialog } from '../channels/CreateChannelDialog';
import { HelpDialog } from '../help/HelpDialog';
import { SearchDialog } from '../search/SearchDialog';
import { TicketForm } from '../tickets/TicketForm';
import { TicketLogDialog } from '../tickets/TicketLogField';
import { TicketQueue } from '../tickets/TicketQueue';
import { ManageChannelDialog } from '../channels/ManageChannelDialog';
import { InviteDialog } from '../invite/InviteDialog';
import { CreateServerDialog, JoinServerDialog } from '../welcome/ServerDialogs';
import { useShellDialogs } from './dialogs';
import { lazyScreen } from './lazyScreen';

// The two largest screens, fetched when first opened.
const SettingsDialog = lazyScreen(() => import('../settings/SettingsDialog').then((m) => m.SettingsDialog));
const ServerSettingsDialog = lazyScreen(() =>
  import('../serverSettings/ServerSettingsDialog').then((m) => m.ServerSettingsDialog),
);

/** Shows the dialog the top bar or sidebar asked for (those whose screens exist). */
export function DialogHost() {
  const open = useShellDialogs((s) => s.open);
  const close = useShellDialogs((s) => s.close);
  switch (open?.kind) {
    case 'createServer':
      return <CreateServerDialog onClose={close} />;
    case 'joinServer':
      return <JoinServerDialog onClose={close} />;
    case 'userSettings':
      return <SettingsDialog key={open.tab} tab={open.tab} onClose={close} />;
    case 'createChannel':
      return <CreateChannelDialog onClose={close} />;
    case 'search':
      return <SearchDialog onClose={close} />;
    case 'help':
      return <HelpDialog onClose={close} />;
    case 'submitTicket':
      return <TicketForm onClose={close} />;
    case 'ticketQueue':
      return <TicketQueue onClose={close} />;
    case 'ticketLog':
      return <TicketLogDialog onClose={close} />;
    case 'serverSettings':
      return <ServerSettingsDialog onClose={close} />;
    case 'invite':
      return <InviteDialog onClose={close} />;
    case 'manage':
      return <ManageChannelDialog key={open.target.kind + open.target.id} target={open.target} onClose={close} />;
    default:
      return null;
  }
}
