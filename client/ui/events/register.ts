// The events screen fills the two slots other screens keep for it: the sign-up card under an
// event's message and the scheduling dialog of the chat stage.
import { createElement } from 'react';
import { setEventCardRenderer } from '../message/MessageItem';
import { setEventScheduler } from '../stage/ChatStage';
import { EventCard } from './EventCard';
import { readEventEmbed } from './rsvp';
import { ScheduleDialog } from './ScheduleDialog';

export function registerEventScreens(): void {
  setEventCardRenderer({
    render: (eventId, embed) => createElement(EventCard, { key: eventId, eventId, details: readEventEmbed(embed) }),
    reads: (embed) => readEventEmbed(embed) !== null,
  });
  setEventScheduler((serverId, onClose) => createElement(ScheduleDialog, { serverId, onClose }));
}
