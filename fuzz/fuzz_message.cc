// Message validator, then every reading operation over what it accepts:
// lookups (plain and dotted), conversions, the walk, and the advisory and
// wrapper readers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "zephyl/zpadv.h"
#include "zephyl/zpmsg.h"
#include "zephyl/zpmsgcry.h"

namespace {

int32_t visit(Session *session, const char *, uint32_t type, uint32_t size, void *data, void *) {
  char text[64];
  zpmsg_Conv(session, ZPMSG_STRING, sizeof text, text, type, size, data);
  if (type == ZPMSG_ENCRYPTED) {
    uint8_t out[256];
    uint32_t inner, innerSize;
    zpmsg_Decrypt(session, data, &inner, &innerSize, out, sizeof out, zpmsg_SimpleDecrypt,
                  nullptr);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exact-size copy, so that a read past the input is caught.
  std::vector<uint8_t> msg(data, data + size);
  if (zpmsg_Validate(msg.data(), msg.size()) != ZP_OK) return 0;
  Session s{};
  uint32_t type, fieldSize;
  void *value;
  for (const char *name : {"a", "b", "a.b", "a.a.a", "ADV_CLASS"}) {
    zpmsg_Get(&s, msg.data(), name, &type, &fieldSize, &value);
    int32_t i;
    zpmsg_GetConv(&s, msg.data(), name, ZPMSG_INT, sizeof i, &i);
    uint8_t ip[4];
    zpmsg_GetConv(&s, msg.data(), name, ZPMSG_IPDATA, sizeof ip, ip);
    zpmsg_Apply(&s, msg.data(), name, visit, nullptr, nullptr);
  }
  int32_t result;
  zpmsg_Apply(&s, msg.data(), nullptr, visit, nullptr, &result);
  const char *cls, *src, *name, *desc;
  zpadv_Get(&s, msg.data(), &cls, &src, &name, &desc);
  return 0;
}
