// Helpers shared by the message-format tests: a zeroed session, hex dumps
// for byte-for-byte comparisons and capture of what a printer writes.
#ifndef ZEPHYL_TESTS_MSG_MSGTEST_H
#define ZEPHYL_TESTS_MSG_MSGTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zephyl/zpmsg.h"

namespace msgtest {

using Bytes = std::vector<uint8_t>;

// "00 0e 99" -> bytes; blanks are ignored.
inline Bytes FromHex(const std::string &hex) {
  Bytes out;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string ToHex(const void *data, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", static_cast<const uint8_t *>(data)[i]);
    out += b;
  }
  return out;
}

inline uint32_t TotalLength(const void *msg) {
  const uint8_t *b = static_cast<const uint8_t *>(msg);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Everything a printing call writes to its stream.
inline std::string Capture(const std::function<void(FILE *)> &print) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream(&buf, &len);
  print(stream);
  std::fclose(stream);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// A zeroed session, as the daemons keep one, and a message buffer.
class MsgTest : public ::testing::Test {
 protected:
  Session session_{};
  uint8_t buf_[4096]{};

  void SetUp() override { ASSERT_EQ(zpmsg_Init(&session_, buf_, sizeof buf_), ZP_OK); }

  int32_t Append(const char *name, uint32_t type, uint32_t size, const void *data) {
    return zpmsg_Append(&session_, buf_, sizeof buf_, name, type, size, data);
  }
  std::string Hex() const { return ToHex(buf_, TotalLength(buf_)); }
  std::string Print() {
    return Capture([&](FILE *f) { zpmsg_Print(&session_, buf_, f); });
  }
};

}  // namespace msgtest

#endif
