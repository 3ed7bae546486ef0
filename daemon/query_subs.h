// The subscriptions answer: the subjects one client session listens to,
// sent in parts of about 20480 bytes, one part per event loop pass.
//
// Every part carries "session" and "user", then as many subjects as fit; the
// last adds "end" 1, and the asker keeps its inbox open until it sees it. A
// part always makes progress: when the names and the next subject do not
// fit in 20480 bytes, that part is made large enough for them, so no subject
// is left out for its length and no part repeats the one before.
//
// Called by the query inbox: SubsReplyCreate at the query, SubsReplyAddListen
// or SubsReplyAddSubject for each listen of the client in its listen order,
// then SubsReplyBuildPart from one 0 ms timer per part, and FreeSubsReply
// after the last part or a failure. The SubsReply owns copies of everything
// it sends, so the client may go away meanwhile. One thread.
#ifndef ZEPHYL_DAEMON_QUERY_SUBS_H
#define ZEPHYL_DAEMON_QUERY_SUBS_H

#include <cstdint>

#include "foundation/sublist.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zptypes.h"

enum { SUBS_REPLY_PART_SIZE = 20480 };

struct SubsReply {
  DynSet subjects;        // owned copies of the subjects (Subj), in listen order
  uint64_t bytes;         // the bytes of those copies
  char *sessionName;      // the name asked about
  char *user;             // the client's "userid", "" when it gave none
  char *replySubject;     // the reply subject text of the query
  void *networkSession;   // the client's network session (not owned)
  uint32_t requester;     // the host that asked, 0 for this host (query_request.h)
  uint32_t destination;   // the host the parts go to, 0 for this host
  int32_t nextIndex;      // the first subject not yet sent
  unsigned char *message; // the part being built
  uint32_t capacity;      // bytes of message
  EvmEventId timer;       // the pending timer of the next part, 0 when none
};

// nullptr when memory runs out. user may be nullptr.
SubsReply *SubsReplyCreate(const char *sessionName, const char *user, const char *replySubject,
                           void *networkSession);

// Adds a copy of subj unless it has no first token or its first token is
// "_INBOX". False only when the copy cannot be made (the subject is then
// skipped).
bool SubsReplyAddSubject(SubsReply *reply, const void *subj);

// SubsReplyAddSubject of the subject rebuilt from a listen's handle in the
// listen tree; false when it cannot be rebuilt or copied.
bool SubsReplyAddListen(SubsReply *reply, const SubListHandle *handle);

enum SubsPart { SUBS_PART_MORE, SUBS_PART_LAST, SUBS_PART_FAILED };

// Builds the next part into reply->message. SUBS_PART_FAILED when no buffer
// for it could be had (nothing to send then).
SubsPart SubsReplyBuildPart(Session *session, SubsReply *reply);

void FreeSubsReply(SubsReply *reply);

#endif
