// What the daemon's fuzz targets share: the process-wide state as start-up
// makes it, a network session of this host without a socket (its engine on
// a clock that never fires), and the input's framing.
#ifndef ZEPHYL_FUZZ_DAEMON_FUZZ_H
#define ZEPHYL_FUZZ_DAEMON_FUZZ_H

#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>

#include "daemon/distribute.h"
#include "daemon/netsession.h"
#include "daemon/query.h"
#include "daemon/zpd.h"
#include "foundation/zppkt.h"
#include "zephyl/zpevm.h"

namespace daemonfuzz {

inline int32_t arm(void *, uintptr_t *id, uint32_t, LumoTimer *) {
  static uintptr_t next = 1;
  *id = next++;
  return 0;
}
inline int32_t rearm(void *, uintptr_t, uint32_t) { return 0; }
inline int32_t cancel(void *, uintptr_t) { return 0; }
inline uint32_t seconds(void *) { return 1700000000; }
const LumoClock kStillClock = {arm, rearm, cancel, seconds};

const uint32_t kOwnAddress = htonl(0x0A000001);   // 10.0.0.1
const uint32_t kPeerAddress = htonl(0x0A000002);  // 10.0.0.2

// The daemon state and the one session, made once; the engine is renewed
// for every input, so that what one input sent is not kept for the next.
inline LumoSession *session() {
  static LumoSession *s = [] {
    zpd.progname = "fuzz";
    zpevm_Make(&zpd.session->evmContext);
    zpd.globalMsgBuf = {malloc(2000), 2000, 1};
    zpd.portDictionary = idictCreate(0);
    return MakeLumoSessionWithoutSocket(kOwnAddress, htonl(0x0A0000FF), htonl(0xFFFFFF00),
                                        htons(7651), &kStillClock, nullptr);
  }();
  return s;
}

inline void renewEngine(LumoSession *s) {
  CancelQueryReplies(s);  // as the daemon does before it destroys an engine
  lumo_destroy(s->engine);
  s->engine = lumo_init_with_clock(kOwnAddress, 1, zpd.session, LumoSendCallback,
                                   LumoReceiveCallback, s, LumoErrorCallback, &kStillClock,
                                   nullptr);
  CancelDeferredDistributions(s);
}

// The input is a list of records: selector (1 byte), length (2 bytes,
// big-endian), that many bytes (fewer at the end of the input).
template <typename Proc>
void forEachRecord(const uint8_t *data, size_t size, Proc proc) {
  while (size >= 3) {
    uint8_t selector = data[0];
    size_t length = zp_get_u16(data + 1);
    data += 3;
    size -= 3;
    if (length > size) length = size;
    proc(selector, data, length);
    data += length;
    size -= length;
  }
}

}  // namespace daemonfuzz

#endif
