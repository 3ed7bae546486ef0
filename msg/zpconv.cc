// Conversion of one value in host form into another field type.
//
// Every check (target size, room for text, parse) runs before anything is
// stored, so a refusal leaves the caller's buffer untouched. Source texts are
// never read past their size, whether or not they hold a NUL: a string taken
// from a received message need not have one.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/zppkt.h"
#include "msg/zpmsgint.h"
#include "zephyl/zpmsg.h"

namespace {

// Room a text target must offer, fixed by source type and size rather than
// by the text at hand: the longest text that source could give, NUL included.
constexpr uint32_t kIntTextRoom1 = 5;   // "-128"
constexpr uint32_t kIntTextRoom2 = 7;   // "-32768"
constexpr uint32_t kIntTextRoom4 = 12;  // "-2147483648"
constexpr uint32_t kBoolTextRoom = 6;   // "False"
// Four hex digits and the NUL; an address below takes eight and the NUL.
constexpr uint32_t kPortTextRoom = 5;
constexpr uint32_t kAddrTextRoom = 9;
constexpr uint32_t kSingleTextRoom = 16;
constexpr uint32_t kDoubleTextRoom = 25;
constexpr double kTwoTo31 = 2147483648.0;
constexpr double kTwoTo32 = 4294967296.0;

// Keeps the low bytes without a range check: 300 (0x12C) stored in one byte becomes 44 (0x2C). The
// copy through memcpy lets out have any alignment.
int32_t setInt(void *out, uint32_t toSize, uint32_t value) {
  if (toSize == 1) {
    uint8_t v = static_cast<uint8_t>(value);
    std::memcpy(out, &v, sizeof v);
  } else if (toSize == 2) {
    uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(out, &v, sizeof v);
  } else if (toSize == 4) {
    std::memcpy(out, &value, sizeof value);
  } else {
    return ZP_INVALID_ARG;
  }
  return ZP_OK;
}

int32_t setReal(void *out, uint32_t toSize, double value) {
  if (toSize == 4) {
    float v = static_cast<float>(value);
    std::memcpy(out, &v, sizeof v);
  } else if (toSize == 8) {
    std::memcpy(out, &value, sizeof value);
  } else {
    return ZP_INVALID_ARG;
  }
  return ZP_OK;
}

// Network order: the number's most significant byte first.
int32_t setIp(void *out, uint32_t toSize, uint32_t value) {
  if (toSize == 2) {
    zp_set_u16(out, value);
  } else if (toSize == 4) {
    zp_set_u32(out, value);
  } else {
    return ZP_INVALID_ARG;
  }
  return ZP_OK;
}

// Writes formatted text when it fits in room and toSize offers that room.
int32_t setText(void *out, uint32_t toSize, uint32_t room, const char *text) {
  // Two separate limits: room is the fixed minimum for the source type, the length test covers the
  // text itself. A 4-byte integer 7 is refused for a 10-byte target, though "7" needs only 2, so
  // that success does not depend on the value.
  size_t len = std::strlen(text);
  if (toSize < room || len + 1 > toSize) return ZP_INVALID_ARG;
  std::memcpy(out, text, len + 1);
  return ZP_OK;
}

// Truncation toward zero into 32 bits; from 2^31 up the value is taken as
// unsigned. Out of range saturates, not-a-number gives 0.
uint32_t realToInteger(double v) {
  // Must come first: every comparison with not-a-number is false, so it would fall through to the
  // cast at the end, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= kTwoTo32) return UINT32_MAX;
  // The lower 31 bits are converted on their own and the top bit is put back. For 3000000000.7 the
  // difference is 852516352.7, cut to 852516352, and the OR gives 3000000000.
  if (v >= kTwoTo31) return static_cast<uint32_t>(v - kTwoTo31) | 0x80000000u;
  if (v <= -kTwoTo31) return 0x80000000u;
  // Only values strictly between -2^31 and 2^31 get here, so the signed cast is defined: -3.9
  // gives -3, returned as 0xFFFFFFFD.
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Keeps the number in 64 bits, wide enough for both signed and unsigned 32-bit sources, and takes
// the low 32 bits for integer and address targets. A value of -1 thus gives "-1" as text, -1.0 as
// a real and 0xFFFFFFFF in a 4-byte UINT.
int32_t fromInteger(uint32_t toType, uint32_t toSize, void *out, uint32_t fromType,
                    uint32_t fromSize, const void *fromData) {
  if (!zpIsIntegerSize(fromSize)) return ZP_INVALID_ARG;
  bool isSigned = fromType == ZPMSG_INT;
  int64_t value = zpHostInteger(fromData, fromSize, isSigned);
  uint32_t bits = static_cast<uint32_t>(value);
  switch (toType) {
    case ZPMSG_STRING: {
      // The room follows the source size, not the value: a 2-byte 5 asks for 7 bytes.
      uint32_t room = fromSize == 1 ? kIntTextRoom1 : fromSize == 2 ? kIntTextRoom2 : kIntTextRoom4;
      char text[24];
      if (isSigned)
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
      else
        std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
      return setText(out, toSize, room, text);
    }
    case ZPMSG_BOOLEAN:
      return setInt(out, toSize, value != 0);
    case ZPMSG_IPDATA:
      return setIp(out, toSize, bits);
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return setInt(out, toSize, bits);
    case ZPMSG_REAL:
      return setReal(out, toSize, static_cast<double>(value));
    default:
      return ZP_INVALID_ARG;
  }
}

int32_t fromBoolean(uint32_t toType, uint32_t toSize, void *out, uint32_t fromSize,
                    const void *fromData) {
  if (!zpIsIntegerSize(fromSize)) return ZP_INVALID_ARG;
  // Any non-zero number counts as true and is reduced to 1 here, so an integer target gets 1 and
  // not the original bits.
  bool value = zpHostInteger(fromData, fromSize, false) != 0;
  switch (toType) {
    case ZPMSG_STRING:
      return setText(out, toSize, kBoolTextRoom, value ? "True" : "False");
    case ZPMSG_BOOLEAN:
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return setInt(out, toSize, value);
    case ZPMSG_REAL:
      return setReal(out, toSize, value ? 1.0 : 0.0);
    default:
      return ZP_INVALID_ARG;
  }
}

int32_t fromIpData(uint32_t toType, uint32_t toSize, void *out, uint32_t fromSize,
                   const void *fromData) {
  if (fromSize != 2 && fromSize != 4) return ZP_INVALID_ARG;
  // Read from network order into a host number, so an integer target gets the plain value: the
  // bytes 1F 90 become 8080.
  uint32_t number = fromSize == 2 ? zp_get_u16(fromData) : zp_get_u32(fromData);
  switch (toType) {
    case ZPMSG_STRING: {
      char text[16];
      // Zero-padded hex without a prefix, which parseText reads back in base 16. The address bytes
      // 7F 00 00 01 give "7f000001".
      std::snprintf(text, sizeof text, fromSize == 2 ? "%04lx" : "%08lx",
                    static_cast<unsigned long>(number));
      return setText(out, toSize, fromSize == 2 ? kPortTextRoom : kAddrTextRoom, text);
    }
    case ZPMSG_IPDATA:
      return setIp(out, toSize, number);
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return setInt(out, toSize, number);
    default:
      return ZP_INVALID_ARG;
  }
}

int32_t fromReal(uint32_t toType, uint32_t toSize, void *out, uint32_t fromSize,
                 const void *fromData) {
  double value;
  if (fromSize == 4) {
    float single;
    // Copied rather than dereferenced, since the value may lie at any alignment.
    std::memcpy(&single, fromData, sizeof single);
    value = single;
  } else if (fromSize == 8) {
    std::memcpy(&value, fromData, sizeof value);
  } else {
    return ZP_INVALID_ARG;
  }
  switch (toType) {
    case ZPMSG_STRING: {
      char text[40];
      // %g keeps six significant digits, so text is not a lossless form: 1234567.0 becomes
      // "1.23457e+06".
      std::snprintf(text, sizeof text, "%g", value);
      return setText(out, toSize, fromSize == 4 ? kSingleTextRoom : kDoubleTextRoom, text);
    }
    case ZPMSG_BOOLEAN:
      // Compares the real itself, not its integer part: 0.25 is true here but gives 0 as an
      // integer. Not-a-number counts as true.
      return setInt(out, toSize, value != 0.0);
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return setInt(out, toSize, realToInteger(value));
    case ZPMSG_REAL:
      return setReal(out, toSize, value);
    default:
      return ZP_INVALID_ARG;
  }
}

// Parses text as an unsigned number the way a 32-bit strtoul does: a
// magnitude beyond 32 bits clamps to the largest value, a minus sign negates
// modulo 2^32. False when the text is not consumed to its end.
bool parseUnsigned32(const char *text, int base, uint32_t *value) {
  char *end;
  // strtoul sets errno on overflow but does not clear it; an ERANGE left by an earlier call would
  // turn a good number into UINT32_MAX.
  errno = 0;
  unsigned long parsed = std::strtoul(text, &end, base);
  // Trailing characters, spaces included, refuse the text. An empty text is at its end already and
  // passes as 0.
  if (*end != '\0') return false;
  // Skips the same white space as strtoul to find the sign, which the returned value no longer
  // shows.
  const char *first = text;
  while (*first == ' ' || (*first >= '\t' && *first <= '\r')) ++first;
  // With a 64-bit long, "-5" comes back as 2^64 - 5. Negating it again gives the magnitude 5,
  // which is in range, and the low 32 bits are 4294967291. For "-5000000000" the magnitude is too
  // large and the result clamps.
  unsigned long magnitude = *first == '-' ? 0UL - parsed : parsed;
  *value = errno == ERANGE || magnitude > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(parsed);
  return true;
}

// Parses text as a signed number the way a 32-bit strtol does: clamped.
bool parseSigned32(const char *text, int32_t *value) {
  char *end;
  long parsed = std::strtol(text, &end, 10);
  if (*end != '\0') return false;
  // Does the work where long has 64 bits: "3000000000" becomes 2147483647. Beyond the range of
  // long strtol has already clamped, so errno is not needed.
  if (parsed > INT32_MAX) parsed = INT32_MAX;
  if (parsed < INT32_MIN) parsed = INT32_MIN;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Needs a terminated text. Numbers are first limited to 32 bits and then cut to the target by
// setInt, so "300" into one byte gives 44.
int32_t parseText(uint32_t toType, uint32_t toSize, void *out, const char *text) {
  switch (toType) {
    case ZPMSG_BOOLEAN:
      // Only the first character counts and no text is refused: "True" and "t" give 1, "1" and
      // "yes" give 0.
      return setInt(out, toSize, text[0] == 'T' || text[0] == 't');
    case ZPMSG_IPDATA: {
      if (toSize != 2 && toSize != 4) return ZP_INVALID_ARG;
      uint32_t v;
      // Always hex, even without a prefix: "10" gives 16.
      return parseUnsigned32(text, 16, &v) ? setIp(out, toSize, v) : ZP_INVALID_ARG;
    }
    case ZPMSG_INT: {
      int32_t v;
      return parseSigned32(text, &v) ? setInt(out, toSize, static_cast<uint32_t>(v))
                                     : ZP_INVALID_ARG;
    }
    case ZPMSG_UINT: {
      uint32_t v;
      return parseUnsigned32(text, 10, &v) ? setInt(out, toSize, v) : ZP_INVALID_ARG;
    }
    case ZPMSG_REAL: {
      char *end;
      double v = std::strtod(text, &end);
      return *end == '\0' ? setReal(out, toSize, v) : ZP_INVALID_ARG;
    }
    default:
      return ZP_INVALID_ARG;
  }
}

int32_t fromString(uint32_t toType, uint32_t toSize, void *out, uint32_t fromSize,
                   const void *fromData) {
  const char *text = static_cast<const char *>(fromData);
  // A size of 0 stands for a terminated text of unstated length; the measured size includes the
  // NUL.
  if (fromSize == 0) fromSize = static_cast<uint32_t>(std::strlen(text) + 1);
  if (toType == ZPMSG_STRING) {
    // String to string copies the whole field, with any bytes after a NUL, and adds no NUL where
    // the source has none.
    if (toSize < fromSize) return ZP_INVALID_ARG;
    std::memcpy(out, text, fromSize);
    return ZP_OK;
  }
  // With a NUL inside the value the parsers stop there, so the text can be read in place.
  if (std::memchr(text, '\0', fromSize) != nullptr) return parseText(toType, toSize, out, text);
  // No NUL inside the value: parse a terminated copy.
  std::string copy(text, fromSize);
  return parseText(toType, toSize, out, copy.c_str());
}

int32_t fromDatetime(Session *session, uint32_t toType, uint32_t toSize, void *out,
                     uint32_t fromSize, const void *fromData) {
  if (toType == ZPMSG_DATETIME) {
    if (toSize < fromSize) return ZP_INVALID_ARG;
    std::memcpy(out, fromData, fromSize);
    return ZP_OK;
  }
  if (toType != ZPMSG_STRING) return ZP_INVALID_ARG;
  ZpDatetime dt;
  if (fromSize < sizeof dt) return ZP_INVALID_ARG;
  std::memcpy(&dt, fromData, sizeof dt);
  time_t seconds;
  if (zpmsg_DatetimeToTime_t(session, ZPMSG_DATETIME, fromSize, &dt, &seconds) != ZP_OK)
    return ZP_INVALID_ARG;
  char text[64];
  if (ctime_r(&seconds, text) == nullptr) return ZP_INVALID_ARG;
  // No fixed room applies, only the length of the text: 26 bytes for a four-digit year, counting
  // the newline that ctime_r adds and the NUL. The time is local.
  return setText(out, toSize, 0, text);
}

}  // namespace

extern "C" {

// Picks the converter by source type; each converter then refuses the targets it has no case for.
// Every refusal is ZP_INVALID_ARG, and source types without a case here cannot be converted even
// to themselves.
int32_t zpmsg_Conv(Session *session, uint32_t toType, uint32_t toSize, void *out,
                   uint32_t fromType, uint32_t fromSize, const void *fromData) {
  if (out == nullptr || fromData == nullptr) return ZP_INVALID_ARG;
  switch (fromType) {
    case ZPMSG_INT:
    case ZPMSG_UINT:
      return fromInteger(toType, toSize, out, fromType, fromSize, fromData);
    case ZPMSG_BOOLEAN:
      return fromBoolean(toType, toSize, out, fromSize, fromData);
    case ZPMSG_IPDATA:
      return fromIpData(toType, toSize, out, fromSize, fromData);
    case ZPMSG_REAL:
      return fromReal(toType, toSize, out, fromSize, fromData);
    case ZPMSG_STRING:
      return fromString(toType, toSize, out, fromSize, fromData);
    case ZPMSG_DATETIME:
      return fromDatetime(session, toType, toSize, out, fromSize, fromData);
    default:
      return ZP_INVALID_ARG;
  }
}

int32_t zpmsg_GetConv(Session *session, const ZpMsg *msg, const char *name, uint32_t toType,
                      uint32_t toSize, void *out) {
  uint32_t type;
  uint32_t size;
  void *data;
  int32_t rc = zpmsg_Get(session, msg, name, &type, &size, &data);
  if (rc != ZP_OK) return rc;
  // The lookup has put numbers into host form, as zpmsg_Conv expects. They may lie in the
  // session's scratch, so they are converted at once, before another lookup can overwrite them.
  return zpmsg_Conv(session, toType, toSize, out, type, size, data);
}

}  // extern "C"
