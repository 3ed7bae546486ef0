// Printing of whatever the message validator accepts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "zephyl/zpmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Sized exactly to the input, so a sanitizer can catch overreads.
  std::vector<uint8_t> msg(data, data + size);
  if (zpmsg_Validate(msg.data(), msg.size()) != ZP_OK) return 0;
  // Opened once and reused, since a stream per accepted input would exhaust file descriptors.
  static FILE *sink = std::fopen("/dev/null", "w");
  Session s{};
  zpmsg_Print(&s, msg.data(), sink);
  return 0;
}
