// Test helpers for the host advisories and the query inbox: messages written
// out by hand from the message format (so that a builder is checked against
// the bytes, not against itself), addresses, and field readers.
#ifndef ZEPHYL_TESTS_DAEMON_HOSTS_WIRE_H
#define ZEPHYL_TESTS_DAEMON_HOSTS_WIRE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/subject.h"
#include "zephyl/zpmsg.h"

namespace hostswire {

using Bytes = std::vector<uint8_t>;

// a.b.c.d in network order.
inline uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, 4);
  return address;
}

// A message built field by field from the wire grammar of doc/format/message.md.
class Wire {
 public:
  Wire() : bytes_(8, 0) {}
  Wire &Str(const char *name, const std::string &text) {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return Field(name, ZPMSG_STRING, data);
  }
  Wire &Ip(const char *name, uint32_t address) {
    Bytes data(4);
    std::memcpy(data.data(), &address, 4);
    return Field(name, ZPMSG_IPDATA, data);
  }
  Wire &Int(const char *name, int32_t value, int size) {
    Bytes data;
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) data.push_back((uint8_t)(value >> shift));
    return Field(name, ZPMSG_INT, data);
  }
  // A subject value: code 121, its own length word serving as the length.
  Wire &Subject(const char *name, const std::string &text) {
    uint8_t subj[1024];
    int32_t n = subjFromString(subj, sizeof subj, text.c_str(), '.');
    Name(name);
    bytes_.push_back(ZPMSG_SUBJECT);
    bytes_.push_back(121);
    bytes_.insert(bytes_.end(), subj, subj + n);
    return *this;
  }
  // A field of up to 119 bytes, its size as the code.
  Wire &Field(const char *name, uint8_t type, const Bytes &data) {
    Name(name);
    bytes_.push_back(type);
    bytes_.push_back((uint8_t)data.size());
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  Bytes Done() const {
    Bytes out = bytes_;
    uint32_t n = (uint32_t)out.size();
    uint8_t head[8] = {(uint8_t)(n >> 24), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n,
                       0x99, 0x55, 0xee, 0xaa};
    std::memcpy(out.data(), head, 8);
    return out;
  }

 private:
  void Name(const char *name) {
    if (name == nullptr) {
      bytes_.push_back(0);
      return;
    }
    bytes_.push_back((uint8_t)(std::strlen(name) + 1));
    bytes_.insert(bytes_.end(), name, name + std::strlen(name) + 1);
  }
  Bytes bytes_;
};

// The advisory fields that every advisory starts with.
inline Wire Advisory(const char *cls, const char *name, const char *desc = nullptr) {
  Wire w;
  w.Str("ADV_CLASS", cls).Str("ADV_SOURCE", "SYSTEM").Str("ADV_NAME", name);
  if (desc != nullptr) w.Str("ADV_DESC", desc);
  return w;
}

// The bytes of a whole message.
inline Bytes MessageBytes(const void *msg) {
  uint32_t length = 0;
  if (zpmsg_Length(nullptr, msg, &length) != ZP_OK) return {};
  const uint8_t *p = static_cast<const uint8_t *>(msg);
  return Bytes(p, p + length);
}

inline std::string SubjectText(const void *subj) {
  char text[2048];
  return subjToString(text, sizeof text, subj, '.') ? text : "(none)";
}

}  // namespace hostswire

#endif
