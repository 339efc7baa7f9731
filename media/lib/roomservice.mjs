// The room service API of the media server (Twirp over HTTP, JSON bodies): what the reference
// server calls when someone's rights change — remove a participant, change what it may publish or
// hear, list a room, close a room. Every call carries a short-lived token signed with the API
// secret that grants administration of exactly the room it names.
import * as P from '@livekit/protocol';

export const TWIRP_PREFIX = '/twirp/livekit.RoomService/';
/** Every request body here is a few hundred bytes; anything near this is not a real client. */
const MAX_BODY = 64 * 1024;
const BODY_TIMEOUT_MS = 5000;
export const MAX_METADATA = 4096;
export const MAX_NAME = 128;

export class TwirpError extends Error {
  constructor(status, code, msg) {
    super(msg);
    this.status = status;
    this.code = code;
  }
}

const invalid = (msg) => new TwirpError(400, 'invalid_argument', msg);
const notFound = (msg) => new TwirpError(404, 'not_found', msg);

/** Named handlers: request type, the grant the token must carry, and what the call does. */
const METHODS = {
  RemoveParticipant: {
    type: P.RoomParticipantIdentity,
    grant: 'admin',
    run(server, req) {
      const p = server.findParticipant(req.room, req.identity);
      if (!p) throw notFound('participant not found');
      if (req.revokeTokenTs > 0n) server.revokeTokens(req.room, req.identity, Number(req.revokeTokenTs));
      server.removeParticipant(p, P.DisconnectReason.PARTICIPANT_REMOVED, 'removed by the room service');
      return new P.RemoveParticipantResponse();
    },
  },
  UpdateParticipant: {
    type: P.UpdateParticipantRequest,
    grant: 'admin',
    run(server, req) {
      if (req.metadata.length > MAX_METADATA) throw invalid('metadata too long');
      if (req.name.length > MAX_NAME) throw invalid('name too long');
      const p = server.findParticipant(req.room, req.identity);
      if (!p) throw notFound('participant not found');
      server.updateParticipant(p, { metadata: req.metadata, name: req.name, permission: req.permission });
      return p.info();
    },
  },
  ListParticipants: {
    type: P.ListParticipantsRequest,
    grant: 'admin',
    run(server, req) {
      const room = server.rooms.get(req.room);
      return new P.ListParticipantsResponse({ participants: room ? [...room.participants.values()].map((p) => p.info()) : [] });
    },
  },
  DeleteRoom: {
    type: P.DeleteRoomRequest,
    grant: 'create',
    run(server, req) {
      server.deleteRoom(req.room);
      return new P.DeleteRoomResponse();
    },
  },
};

function readBody(req) {
  return new Promise((ok, fail) => {
    const chunks = [];
    let size = 0;
    const timer = setTimeout(() => fail(new TwirpError(408, 'deadline_exceeded', 'request body too slow')), BODY_TIMEOUT_MS);
    req.on('data', (c) => {
      if (size > MAX_BODY) return;
      size += c.length;
      if (size > MAX_BODY) {
        clearTimeout(timer);
        fail(new TwirpError(413, 'invalid_argument', 'request body too large'));
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => {
      clearTimeout(timer);
      ok(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', (e) => {
      clearTimeout(timer);
      fail(e);
    });
  });
}

/**
 * Whether verified token claims allow a call on `room`: administration of that very room (a token
 * for another room, or for none, is refused); closing a room also accepts the room creation right
 * the server SDK asks for.
 */
function allowed(grant, video, room) {
  if (!video || !room) return false;
  if (video.roomAdmin === true && video.room === room) return true;
  return grant === 'create' && video.roomCreate === true;
}

/** Answers one request under TWIRP_PREFIX; never throws. */
export async function handleTwirp(server, req, res, pathname) {
  const reply = (status, body) => {
    if (res.headersSent || res.destroyed) return;
    // A refused request whose body is still arriving ends its connection with the answer.
    if (!req.complete) res.shouldKeepAlive = false;
    res.writeHead(status, { 'content-type': 'application/json', 'x-content-type-options': 'nosniff' });
    res.end(JSON.stringify(body));
  };
  try {
    const method = Object.hasOwn(METHODS, pathname.slice(TWIRP_PREFIX.length)) ? METHODS[pathname.slice(TWIRP_PREFIX.length)] : null;
    if (!method) throw new TwirpError(404, 'bad_route', 'no such method');
    if (req.method !== 'POST') throw new TwirpError(405, 'bad_route', 'POST only');
    const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (type !== 'application/json') throw new TwirpError(415, 'bad_route', 'JSON bodies only');
    const token = bearer(req);
    if (!token) throw new TwirpError(401, 'unauthenticated', 'no token');
    let claims;
    try {
      claims = await server.verifier.verify(token);
    } catch {
      throw new TwirpError(401, 'unauthenticated', 'invalid token');
    }
    const text = await readBody(req);
    let request;
    try {
      request = method.type.fromJson(JSON.parse(text), { ignoreUnknownFields: true });
    } catch {
      throw new TwirpError(400, 'malformed', 'the body is not a valid request');
    }
    if (!request.room) throw invalid('room is required');
    if (!allowed(method.grant, claims.video, request.room)) throw new TwirpError(403, 'permission_denied', 'permission denied');
    reply(200, method.run(server, request).toJson());
  } catch (e) {
    if (e instanceof TwirpError) reply(e.status, { code: e.code, msg: e.message });
    else {
      server.log('room service call failed:', e?.message ?? e);
      reply(500, { code: 'internal', msg: 'internal error' });
    }
  }
}

export function bearer(req) {
  const h = String(req.headers.authorization || '');
  const m = /^Bearer\s+(\S+)$/i.exec(h);
  return m ? m[1] : '';
}
