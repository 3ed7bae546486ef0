// Building the answers of the query inbox.
#include "daemon/query_answer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Appends take a pointer to the data, so "end" and "not-active" both point at this one value.
const int32_t kOne = 1;

}  // namespace

// size is the capacity msg was initialized with, not the room left. SubsReplyBuildPart takes a
// failure here as a full part and leaves "end" to a later one.
int32_t QueryAppendEnd(Session *session, ZpMsg *msg, uint32_t size) {
  return zpmsg_Append(session, msg, size, "end", ZPMSG_INT, 4, &kOne);
}

// An upper bound: "end" with 4 bytes of data counts 1 + 4 + 2 + 4 + 4 = 15, and an unnamed string
// of n characters counts 8 + n with its NUL.
uint64_t QueryFieldRoom(const char *name, uint64_t size) {
  // Name length byte, name with its NUL, type, size code, up to 4 length
  // bytes, the data.
  uint64_t nameRoom = name != nullptr ? std::strlen(name) + 1 : 0;
  return 1 + nameRoom + 2 + 4 + size;
}

bool QueryEngineAnswer(Session *session, LumoState *engine, const QueryRequest &request,
                       ZpMsg *msg, uint32_t size) {
  // Done before the switch, so a buffer that cannot be initialized ends the query with the engine
  // unchanged.
  if (zpmsg_Init(session, msg, size) != ZP_OK) return false;
  switch (request.topic) {
    case QUERY_GET_STATS:
      return lumo_GetGlobalStats(engine, msg, size) == 0;
    case QUERY_RESET_STATS:
      lumo_ResetGlobalStats(engine);
      return false;
    case QUERY_SET_TUNE:
      // Out-of-range values are refused by the engine; the answer shows
      // what holds afterwards.
      lumo_SetTuningParams(engine, request.msg);
      return lumo_GetTuningParams(engine, msg, size) == 0;
    case QUERY_GET_TUNE:
      return lumo_GetTuningParams(engine, msg, size) == 0;
    case QUERY_HOST_STATS:
      return lumo_GetHostStats(engine, msg, size, request.address) == 0;
    default:
      return false;
  }
}

int32_t QueryBuildSessions(Session *session, const DynSet *names, ZpMsg **answer,
                           uint64_t *bytes) {
  *answer = nullptr;
  uint64_t size = 16;
  for (int32_t i = 0; i < names->count; ++i) {
    const char *name = reinterpret_cast<const char *>(names->elements[i]);
    size += QueryFieldRoom(nullptr, std::strlen(name) + 1);
  }
  *bytes = size;
  // Message sizes are 32 bits, so a larger sum is treated like a failed allocation; *bytes already
  // tells the caller the size wanted.
  void *msg = size <= UINT32_MAX ? std::malloc(size) : nullptr;
  if (msg == nullptr) return -1;
  int32_t rc = zpmsg_Init(session, msg, static_cast<uint32_t>(size));
  for (int32_t i = 0; rc == ZP_OK && i < names->count; ++i)
    rc = zpmsg_Append(session, msg, static_cast<uint32_t>(size), nullptr, ZPMSG_STRING, 0,
                      reinterpret_cast<const char *>(names->elements[i]));
  if (rc != ZP_OK) {
    std::free(msg);
    return rc;
  }
  *answer = msg;
  return ZP_OK;
}

uint32_t QueryNotActiveSize(const char *name) {
  uint64_t need = 8 + QueryFieldRoom("session", std::strlen(name) + 1) +
                  QueryFieldRoom("not-active", 4) + QueryFieldRoom("end", 4);
  // The sum is 61 plus the name's length, so names of up to 963 characters get the 1024-byte
  // minimum and longer ones get more.
  return static_cast<uint32_t>(std::clamp<uint64_t>(need, QUERY_NOT_ACTIVE_SIZE, UINT32_MAX));
}

int32_t QueryBuildNotActive(Session *session, const char *name, ZpMsg *msg, uint32_t size) {
  int32_t rc = zpmsg_Init(session, msg, size);
  if (rc == ZP_OK) rc = zpmsg_Append(session, msg, size, "session", ZPMSG_STRING, 0, name);
  if (rc == ZP_OK) rc = zpmsg_Append(session, msg, size, "not-active", ZPMSG_INT, 4, &kOne);
  if (rc == ZP_OK) rc = QueryAppendEnd(session, msg, size);
  return rc;
}
