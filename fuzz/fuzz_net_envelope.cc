// Messages another daemon's engine delivers, into the network dispatch of
// one session that has a local client listening to everything and its
// internal client's host and inbox listens. Each record of the input is one
// delivered message; selector bit 0: from 10.0.0.2 or 10.0.0.3; bit 1:
// broadcast or point-to-point to this host.

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "daemon/client.h"
#include "daemon_fuzz.h"
#include "foundation/subject.h"

using namespace daemonfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LumoSession *s = session();
  if (s == nullptr) return 0;
  renewEngine(s);
  Client *listener = NewClient(zpd.session, nullptr);
  listener->networkSession = s;
  idictSet(s->clients, clientKey(listener), listener);
  unsigned char everything[16];
  for (const char *text : {">", "_ZP.>", "_INBOX.>"}) {
    if (subjFromString(everything, sizeof everything, text, '.') > 0)
      AddClientListen(s, everything, listener);
  }
  forEachRecord(data, size, [&](uint8_t selector, const uint8_t *bytes, size_t length) {
    std::vector<uint8_t> copy(bytes, bytes + length);  // the engine's bytes, exactly as long
    uint32_t source = (selector & 1) ? htonl(0x0A000003) : kPeerAddress;
    uint32_t destination = (selector & 2) ? kOwnAddress : 0;
    LumoReceiveCallback(s->engine, source, destination, copy.data(), (int32_t)copy.size());
  });
  ClientEofCallback(nullptr, listener);
  return 0;
}
