// Building, holding and reading envelopes (see envelope.h).
#include "daemon/envelope.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "daemon/client.h"
#include "daemon/netsession.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "link/inetaddr.h"
#include "msg/zpfield.h"
#include "zephyl/zpmsg.h"

namespace {

// Room beside the carried message for the envelope's own fields.
constexpr uint32_t kEnvelopeMargin = 1500;

// Deliveries walking an envelope in zpd.globalMsgBuf, and the blocks that
// BuildAMessage replaced meanwhile; freed when the last hold ends.
int theHolds = 0;
std::vector<void *> theRetiredBlocks;

// The most one field can take: name length byte, name and NUL, type, code,
// a 4-byte length word, the value.
uint64_t fieldBound(const char *name, uint64_t valueSize) {
  // For "mtype" with the kind "A" this gives 1 + 5 + 1 + 2 + 4 + 2 = 15, the value counting its
  // NUL. The sum is 64-bit, so a large carried length does not wrap.
  return 1 + strlen(name) + 1 + 2 + 4 + valueSize;
}

const void *validSubject(const void *message, const char *name) {
  uint32_t type = 0, size = 0;
  void *data = nullptr;
  if (zpmsg_Get(zpd.session, message, name, &type, &size, &data) != ZP_OK) return nullptr;
  // The type is checked before the bytes are read as a subject, and subjValidate gets the field's
  // size as its limit. Callers see one result, nullptr, for a missing, mistyped, empty or
  // malformed field.
  if (type != ZPMSG_SUBJECT || size == 0 || subjValidate(data, size) < 0) return nullptr;
  return data;
}

}  // namespace

const char *EnvelopeString(const void *message, const char *name) {
  return zpFieldText(zpd.session, message, name);
}

// On false, out is all zeros and nulls. True vouches only for the message's form: mtype, sub and
// returnText may each still be null and need a test before use.
bool ReadEnvelope(const void *bytes, uint32_t received, Envelope *out) {
  memset(out, 0, sizeof *out);
  if (bytes == nullptr || zpmsg_Validate(bytes, received) != ZP_OK) return false;
  zpmsg_Length(zpd.session, bytes, &out->length);
  out->mtype = EnvelopeString(bytes, "mtype");
  out->sub = validSubject(bytes, "sub");
  out->returnText = EnvelopeString(bytes, "return");
  return true;
}

bool EnvelopeHasRouteFields(const void *envelope) {
  int32_t found = 0;
  zpmsg_Apply(
      zpd.session, envelope, nullptr,
      [](Session *, const char *name, uint32_t, uint32_t, void *, void *) -> int32_t {
        // Matches exactly two characters, so "rq" counts while "return" and "r" do not. The test
        // of name[1] against 0 is needed because strchr also finds the terminating NUL, which
        // would let "r" through to a read past its end.
        return name != nullptr && name[0] == 'r' && name[1] != 0 &&
               strchr("oiqh", name[1]) != nullptr && name[2] == 0;
      },
      nullptr, &found);
  return found != 0;
}

// The result stays in zpd.globalMsgBuf, and its block is reused by later calls while it is large
// enough and no hold is active. A caller that needs the envelope across another build must hold it
// or copy it.
int32_t BuildAMessage(const char *kind, const void *subject, const void *message,
                      const char *returnText) {
  uint32_t carried = 0;
  if (zpmsg_Length(zpd.session, message, &carried) != ZP_OK) return 0;
  uint64_t bound = ZPMSG_HEADER_SIZE + fieldBound("mtype", strlen(kind) + 1) +
                   fieldBound("sub", (uint32_t)subjLength(subject)) + fieldBound("data", carried);
  if (returnText != nullptr) bound += fieldBound("return", strlen(returnText) + 1);
  uint64_t needed = (uint64_t)carried + kEnvelopeMargin;
  // The larger estimate wins. The margin covers short fields; a return text of 2000 characters
  // alone takes 2015 bytes, more than the 1500 allowed, and then the exact bound decides. Sizes
  // beyond 32 bits are refused below, as capacity could not hold them.
  if (bound > needed) needed = bound;
  MsgBuf &buf = zpd.globalMsgBuf;
  if (needed > UINT32_MAX) return 0;
  if (theHolds > 0 && buf.data != nullptr) {
    // A delivery still reads the envelope there: build in a new block.
    theRetiredBlocks.push_back(buf.data);
    // Clearing the pointer forces the allocation below and keeps its free away from the retired
    // block. Every build during a hold retires the current block, even one made since the hold
    // began.
    buf.data = nullptr;
    buf.capacity = 0;
  }
  if (needed > buf.capacity || buf.data == nullptr) {
    free(buf.data);
    // Capacity drops to 0 along with the freed block, so a failed malloc leaves an empty buffer
    // that the next call can fill.
    buf.capacity = 0;
    buf.data = malloc((size_t)needed);
    if (buf.data == nullptr) {
      derror(zpd.session, "%s: Failed to allocate %ld bytes for a %s message.\n", getProgName(),
             (long)needed, kind);
      return 0;
    }
    buf.capacity = (uint32_t)needed;
    buf.owned = 1;
  }
  Session *s = zpd.session;
  void *e = buf.data;
  if (zpmsg_Init(s, e, buf.capacity) != ZP_OK ||
      zpmsg_Append(s, e, buf.capacity, "mtype", ZPMSG_STRING, 0, kind) != ZP_OK ||
      zpmsg_Append(s, e, buf.capacity, "sub", ZPMSG_SUBJECT, 0, subject) != ZP_OK ||
      zpmsg_Append(s, e, buf.capacity, "data", ZPMSG_MSG, 0, message) != ZP_OK ||
      (returnText != nullptr &&
       zpmsg_Append(s, e, buf.capacity, "return", ZPMSG_STRING, 0, returnText) != ZP_OK)) {
    zpmsg_Init(s, e, buf.capacity);  // never a partial envelope
    return 0;
  }
  if (zpd.debsw & ZPD_TRACE_ENVELOPES) TraceMessage("D -> ", e);
  return 1;
}

// Only an envelope in the global buffer counts, since BuildAMessage replaces no other. The null
// test keeps a null envelope from matching a buffer that has no block yet. The hold must begin
// before anything that might build another envelope.
EnvelopeHold::EnvelopeHold(const void *envelope)
    : held_(envelope != nullptr && envelope == zpd.globalMsgBuf.data) {
  if (held_) ++theHolds;
}

EnvelopeHold::~EnvelopeHold() {
  // Holds nest: when an inner one ends, the outer walk may still be reading a retired block, so
  // blocks are freed only as the count reaches 0. The current block is not in the list and stays
  // for reuse.
  if (!held_ || --theHolds > 0) return;
  for (void *block : theRetiredBlocks) free(block);
  theRetiredBlocks.clear();
}

namespace {

struct SessionEnvelope {
  LumoSession *session;
  const void *envelope;
};

}  // namespace

int32_t SendIfClientOfSession(void *closure, int32_t, void *value) {
  auto *target = static_cast<SessionEnvelope *>(closure);
  Client *client = static_cast<Client *>(value);
  if (client->networkSession == target->session) SendToClient(client, target->envelope);
  return 0;
}

// Sends nothing when the envelope cannot be built. With a null client, the walk of
// session->clients goes through SendIfClientOfSession, which passes over clients whose
// networkSession is a different one.
void SendClientAdvisoryMessage(LumoSession *session, Client *client, const void *subject,
                               const void *advisory) {
  if (!BuildAMessage("A", subject, advisory, nullptr)) return;
  const void *envelope = zpd.globalMsgBuf.data;
  EnvelopeHold hold(envelope);
  if (client != nullptr) {
    SendToClient(client, envelope);
    return;
  }
  SessionEnvelope target{session, envelope};
  idictForAll(session->clients, SendIfClientOfSession, &target, 0);
}

// False covers both a subject without a second token and a token that does not parse as a host id;
// address is meaningful only on true.
bool SubjectHostId(const void *subject, uint32_t *address) {
  const char *token = subjFindToken(subject, 2);
  return token != nullptr && _zp_inetParseHostId(token, address) == 0;
}

bool SubjectIsAddressed(const void *subject) {
  return subjTokenIs(subject, 1, "_INBOX") || subjTokenIs(subject, 1, "_DIRECT");
}

void TraceMessage(const char *prefix, const void *message) {
  fputs(prefix, stdout);
  zpmsg_Print(zpd.session, message, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}
