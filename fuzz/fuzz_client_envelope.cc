// A hostile client's envelopes into the client protocol. Two attached
// clients (without links: what they would receive is dropped) send the
// records of the input, each one message: selector bit 0 chooses the
// sender. Listens, closes, publications and second "I"s accumulate within
// an input; the clients leave at its end. A first "I" would open a network
// session on a UDP port the input names, so those are left out.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "daemon/client.h"
#include "daemon/envelope.h"
#include "daemon_fuzz.h"

using namespace daemonfuzz;

namespace {

Client *attach(LumoSession *s) {
  Client *c = NewClient(zpd.session, nullptr);
  c->networkSession = s;
  idictSet(s->clients, clientKey(c), c);
  CancelSelfDestruct(s);
  return c;
}

bool opensSession(const void *bytes, size_t size) {
  Envelope env;
  if (!ReadEnvelope(bytes, (uint32_t)size, &env) || env.mtype == nullptr || env.mtype[0] != 'I')
    return false;
  return EnvelopeString(bytes, "control") == nullptr && EnvelopeString(bytes, "session") == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  LumoSession *s = session();
  if (s == nullptr) return 0;
  renewEngine(s);
  Client *clients[2] = {attach(s), attach(s)};
  forEachRecord(data, size, [&](uint8_t selector, const uint8_t *bytes, size_t length) {
    if (opensSession(bytes, length)) return;
    // The queue hands over a copy the size of what arrived.
    std::vector<uint8_t> copy(bytes, bytes + length);
    ClientReceiveCallback(nullptr, copy.data(), (uint32_t)copy.size(), clients[selector & 1]);
  });
  for (Client *c : clients) ClientEofCallback(nullptr, c);
  return 0;
}
