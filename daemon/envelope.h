/* The envelope: the self-describing message in which every message between
 * a client and its daemon, and between daemons, travels ("mtype", "sub",
 * "data", "return"), its builder, its validated reading and the dispatch of
 * envelopes that arrive from the network.
 *
 * Callers: every daemon module that sends (BuildAMessage,
 * SendClientAdvisoryMessage), the client protocol and the network receive
 * path (ReadEnvelope), netsession.cc (HandleNetworkMessage).
 *
 * Ownership: BuildAMessage builds into zpd.globalMsgBuf; the envelope there
 * is valid until the next BuildAMessage. A delivery that walks many
 * receivers with an envelope holds it (EnvelopeHold): a BuildAMessage
 * during the walk then builds into a fresh block, and the held one is freed
 * when the last hold ends. Received envelopes stay their owner's (queue or
 * engine); ReadEnvelope points into them.
 *
 * Untrusted input: ReadEnvelope validates the whole message first (length,
 * fields, nesting) and hands back a field only when it has the right type,
 * a nonzero size, a NUL inside the field (strings) and a well-formed subject
 * (subjValidate); a field that fails counts as absent.
 */
#ifndef ZEPHYL_DAEMON_ENVELOPE_H
#define ZEPHYL_DAEMON_ENVELOPE_H

#include <stdint.h>

struct Client;
struct LumoSession;
struct MsgBuf;

/* The fields the daemon reads from an envelope; NULL when absent. */
struct Envelope {
  const char *mtype;       // "mtype" string
  const void *sub;         // "sub" subject (well formed, possibly without tokens)
  const char *returnText;  // "return" string
  uint32_t length;         // the envelope's own total length
};

/* false when bytes do not hold one well-formed message within received
 * bytes; else true with the fields read. */
bool ReadEnvelope(const void *bytes, uint32_t received, Envelope *out);
/* A NUL-terminated string field of nonzero size of a validated message, or
 * NULL. */
const char *EnvelopeString(const void *message, const char *name);

/* true when a validated envelope carries at its top level a field that only
 * routing daemons add ("ro", "ri", "rq", "rh"): never one from a client. */
bool EnvelopeHasRouteFields(const void *envelope);

/* Builds ("mtype" kind, "sub" subject, "data" message, "return" returnText
 * when not NULL) into zpd.globalMsgBuf: 1, or 0 when the message has no
 * magic or no memory can be had (reported). Never a partial envelope. */
int32_t BuildAMessage(const char *kind, const void *subject, const void *message,
                      const char *returnText);

/* Keeps an envelope readable for a walk over many receivers (see above). */
class EnvelopeHold {
 public:
  explicit EnvelopeHold(const void *envelope);
  ~EnvelopeHold();
  EnvelopeHold(const EnvelopeHold &) = delete;
  EnvelopeHold &operator=(const EnvelopeHold &) = delete;

 private:
  bool held_;
};

/* Wraps the advisory in an "A" envelope and queues it to client, or, with
 * client NULL, to every local client of the session. Neither network nor
 * routing nor internal listens. */
void SendClientAdvisoryMessage(LumoSession *session, Client *client, const void *subject,
                               const void *advisory);
int32_t SendIfClientOfSession(void *closure, int32_t key, void *value);

/* Dispatches one envelope from the network (bytes and capacity in buf). */
void HandleNetworkMessage(LumoSession *session, uint32_t source, uint32_t destination,
                          MsgBuf *buf);

/* Subject helpers of the addressing rule. */
/* Reads token 2 as a host id: true with *address set (network order). */
bool SubjectHostId(const void *subject, uint32_t *address);
/* true for subjects whose first token is _INBOX or _DIRECT. */
bool SubjectIsAddressed(const void *subject);

/* The traces of debsw: prefix, the message printed, a newline, on stdout. */
void TraceMessage(const char *prefix, const void *message);

#endif
