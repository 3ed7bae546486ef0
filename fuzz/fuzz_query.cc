// Feeds arbitrary bytes as the "data" of what reaches a daemon's internal
// listens from the network: a query to its inbox (read, answered from an
// engine, the subscriptions answer built in parts) or a host advisory (into
// a remote host table whose timers then all fire). The first byte chooses.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "daemon/hosts_table.h"
#include "daemon/query_answer.h"
#include "daemon/query_request.h"
#include "daemon/query_subs.h"
#include "foundation/subject.h"
#include "lumo/lumo.h"

namespace {

Session session{};

// A clock that never fires: the engine's timers are not under test here.
int32_t Arm(void *, uintptr_t *id, uint32_t, LumoTimer *) {
  static uintptr_t next = 1;
  *id = next++;
  return 0;
}
int32_t Rearm(void *, uintptr_t, uint32_t) { return 0; }
int32_t Cancel(void *, uintptr_t) { return 0; }
uint32_t Seconds(void *) { return 1000; }
const LumoClock kClock = {Arm, Rearm, Cancel, Seconds};
int32_t Send(LumoState *, uint32_t, const void *, int32_t) { return 0; }

LumoState *Engine() {
  static LumoState *engine = lumo_init_with_clock(0x0100000a, 1, &session, Send, nullptr, nullptr,
                                                  nullptr, &kClock, nullptr);
  return engine;
}

class Port : public HostsPort {
 public:
  void publish(const void *subject, const ZpMsg *advisory, int, uint32_t) override {
    if (subjValidate(subject, HOST_ADV_SUBJ_SIZE) < 0) abort();
    if (zpmsg_Validate(advisory, HOST_ADV_SIZE) != ZP_OK) abort();
  }
  uint32_t now() override { return 5000; }
  int32_t addTimer(EvmEventId *id, uint32_t, bool repeating, EvmProc proc, void *closure) override {
    *id = next_++;
    timers_[*id] = {repeating, proc, closure};
    return 0;
  }
  int32_t resetTimer(EvmEventId id, uint32_t) override { return timers_.count(id) ? 0 : 2; }
  void removeTimer(EvmEventId id) override { timers_.erase(id); }
  // Fires every one-shot timer once.
  void FireAll() {
    std::vector<EvmEventId> ids;
    for (auto &[id, t] : timers_)
      if (!t.repeating) ids.push_back(id);
    for (EvmEventId id : ids) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      Timer t = it->second;
      timers_.erase(it);
      t.proc(&session, t.closure, ZPEVM_TIMER, id);
    }
  }
  size_t live() const { return timers_.size(); }

 private:
  struct Timer {
    bool repeating;
    EvmProc proc;
    void *closure;
  };
  std::map<EvmEventId, Timer> timers_;
  EvmEventId next_ = 1;
};

void Query(const std::vector<uint8_t> &bytes) {
  QueryRequest request;
  QueryTopic topic =
      QueryParse(&session, ZPMSG_MSG, static_cast<uint32_t>(bytes.size()), bytes.data(), &request);
  if (topic == QUERY_NONE) return;
  uint8_t answer[QUERY_ANSWER_SIZE];
  if (QueryEngineAnswer(&session, Engine(), request, answer, sizeof answer) &&
      zpmsg_Validate(answer, sizeof answer) != ZP_OK)
    abort();
  if (topic != QUERY_SUBSCRIPTIONS) return;
  std::vector<uint8_t> notActive(QueryNotActiveSize(request.session));
  if (QueryBuildNotActive(&session, request.session, notActive.data(),
                          static_cast<uint32_t>(notActive.size())) != ZP_OK)
    abort();
  SubsReply *reply = SubsReplyCreate(request.session, request.session, "_INBOX.0A000002.1", nullptr);
  if (reply == nullptr) return;
  uint8_t subj[64];
  for (int i = 0; i < 40; ++i) {
    subjFromString(subj, sizeof subj, "A.B.C.D.E.F", '.');
    SubsReplyAddSubject(reply, subj);
  }
  // Every part makes progress, so the parts are at most one per subject
  // and one for "end".
  for (int parts = 0;; ++parts) {
    if (parts > 41) abort();
    SubsPart part = SubsReplyBuildPart(&session, reply);
    if (part == SUBS_PART_FAILED) abort();
    if (zpmsg_Validate(reply->message, reply->capacity) != ZP_OK) abort();
    if (part == SUBS_PART_LAST) break;
  }
  FreeSubsReply(reply);
}

void Advisory(HostAdvKind kind, const std::vector<uint8_t> &bytes) {
  Port port;
  HostTable *table = HostTable::Create(&port, &session, 0x0100000a, 0x0000000a);
  if (table == nullptr) return;
  table->SendHostStartMessage();
  // The sender named by the advisory itself, so that the accepted paths run.
  uint32_t source = 0;
  uint32_t type, size;
  void *value;
  if (zpmsg_Validate(bytes.data(), bytes.size()) == ZP_OK &&
      zpmsg_Get(&session, bytes.data(), "hostaddr", &type, &size, &value) == ZP_OK && size == 4)
    std::memcpy(&source, value, 4);
  for (int i = 0; i < 2; ++i)
    table->Heard(kind, source, ZPMSG_MSG, static_cast<uint32_t>(bytes.size()), bytes.data());
  port.FireAll();
  if (idictNumItems(table->remoteHosts()) != 0) abort();  // every host timed out
  delete table;
  if (port.live() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // A copy of exactly the bytes, so any read past them is caught.
  std::vector<uint8_t> bytes(data + 1, data + size);
  switch (data[0] % 4) {
    case 0: Query(bytes); break;
    case 1: Advisory(HOST_ADV_START, bytes); break;
    case 2: Advisory(HOST_ADV_STATUS, bytes); break;
    default: Advisory(HOST_ADV_STOP, bytes); break;
  }
  return 0;
}
