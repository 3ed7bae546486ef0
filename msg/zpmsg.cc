// Building, validating and reading self-describing messages.
//
// Everything works in place on the caller's buffer and allocates nothing.
// Reading never trusts a length it has not checked: every field is decoded
// against the end of the message that holds it, and every nested message,
// subject and encrypted payload must agree with the field that carries it
// before anyone may follow its own length word. What remains to trust is the
// outer total length against the bytes at hand, and the token lengths inside
// subjects: zpmsg_Validate checks both for bytes that came from outside.
#include "zephyl/zpmsg.h"

#include <cstring>

#include "foundation/subject.h"
#include "foundation/zppkt.h"
#include "msg/zpmsgint.h"
#include "zephyl/zpmsgcry.h"

namespace {

// Size codes that announce a length word after the size code byte.
constexpr uint32_t kSizeWord16 = 121;
constexpr uint32_t kSizeWord32 = 122;
// Largest data size written with the size code alone, and with a 16-bit word.
constexpr uint32_t kMaxShortSize = 119;
constexpr uint32_t kMaxMediumSize = 29999;
// Name length byte limit: 99 characters and the NUL.
constexpr uint32_t kMaxNameBytes = ZPMSG_MAX_NAME + 1;
// Stored size of a date-time: u32 seconds, u8 extension, u24 microseconds.
constexpr uint32_t kStoredDatetimeSize = 8;
constexpr char kEmptyText[] = "";

// One field as found in the message, before host conversion.
struct Field {
  const uint8_t *name;  // NUL-terminated inside the message, or nullptr
  uint32_t nameBytes;   // N: name bytes with the NUL, 0 for unnamed
  uint32_t type;
  uint32_t size;
  const uint8_t *data;
  size_t next;          // offset of the following field
};

// Types whose stored value starts with its own length word.
bool carriesOwnLength(uint32_t type) { return type == ZPMSG_MSG || type == ZPMSG_ENCRYPTED; }

// Decodes the field at offset off of a message of total bytes. False when
// any part of it (name with its NUL, type, size code, length word, data)
// would lie outside the message.
bool fieldDecode(const uint8_t *msg, size_t off, size_t total, Field *f) {
  if (off >= total) return false;
  size_t pos = off;
  f->nameBytes = msg[pos++];
  f->name = nullptr;
  if (f->nameBytes > 0) {
    if (f->nameBytes > total - pos || msg[pos + f->nameBytes - 1] != 0) return false;
    f->name = msg + pos;
    pos += f->nameBytes;
  }
  if (total - pos < 2) return false;
  f->type = msg[pos];
  uint32_t code = msg[pos + 1];
  pos += 2;
  if (code == kSizeWord16) {
    if (total - pos < 2) return false;
    uint32_t word = zp_get_u16(msg + pos);
    if (word < 2) return false;
    bool whole = f->type == ZPMSG_SUBJECT;
    f->size = whole ? word : word - 2;
    if (!whole) pos += 2;
  } else if (code == kSizeWord32) {
    if (total - pos < 4) return false;
    uint32_t word = zp_get_u32(msg + pos);
    if (word < 4) return false;
    bool whole = carriesOwnLength(f->type);
    f->size = whole ? word : word - 4;
    if (!whole) pos += 4;
  } else {
    f->size = code;
  }
  if (f->size > total - pos) return false;
  f->data = msg + pos;
  f->next = pos + f->size;
  return true;
}

bool hasMagic(const uint8_t *msg) { return zp_get_u32(msg + 4) == ZPMSG_MAGIC; }

bool nameMatches(const Field &f, const char *name, size_t len) {
  return f.nameBytes == len + 1 && std::memcmp(f.name, name, len) == 0;
}

// A value that carries its own length must say exactly the size of its
// field, so that whoever follows that length stays inside the field.
bool wholeValueFits(uint32_t type, uint32_t size, const uint8_t *data) {
  switch (type) {
    case ZPMSG_MSG:
      return size >= ZPMSG_HEADER_SIZE && zp_get_u32(data) == size;
    case ZPMSG_SUBJECT:
      return size >= 3 && zp_get_u16(data) == size;
    case ZPMSG_ENCRYPTED:
      return size >= ZPMSG_CRYPT_HEADER_SIZE && zp_get_u32(data) == size;
    default:
      return true;
  }
}

// Puts a value into host form: converted values go to the session's scratch,
// the rest stay in place. ZP_INVALID_DATA for a size its type does not allow.
int32_t local_form(Session *session, uint32_t *type, uint32_t *size, const uint8_t **data) {
  unsigned char *out = session->scratch.bytes;
  const uint8_t *in = *data;
  switch (*type) {
    case ZPMSG_MSG:
    case ZPMSG_SUBJECT:
    case ZPMSG_ENCRYPTED:
      if (!wholeValueFits(*type, *size, in)) return ZP_INVALID_DATA;
      return ZP_OK;
    case ZPMSG_DATETIME: {
      if (*size != kStoredDatetimeSize) return ZP_INVALID_DATA;
      ZpDatetime dt;
      dt.seconds = zp_get_u32(in);
      dt.extension = in[4];
      dt.microseconds = zp_get_u32(in + 4) & 0xFFFFFFu;
      std::memcpy(out, &dt, sizeof dt);
      *size = sizeof dt;
      break;
    }
    case ZPMSG_IPDATA:
      if (*size != 2 && *size != 4) return ZP_INVALID_DATA;
      std::memcpy(out, in, *size);
      break;
    case ZPMSG_INT:
    case ZPMSG_UINT:
      if (*size == 1) {
        out[0] = in[0];
      } else if (*size == 2) {
        uint16_t v = static_cast<uint16_t>(zp_get_u16(in));
        std::memcpy(out, &v, sizeof v);
      } else if (*size == 4) {
        uint32_t v = zp_get_u32(in);
        std::memcpy(out, &v, sizeof v);
      } else {
        return ZP_INVALID_DATA;
      }
      break;
    case ZPMSG_REAL:
      if (*size == 4) {
        float v = zp_get_f32(in);
        std::memcpy(out, &v, sizeof v);
      } else if (*size == 8) {
        double v = zp_get_f64(in);
        std::memcpy(out, &v, sizeof v);
      } else {
        return ZP_INVALID_DATA;
      }
      break;
    case ZPMSG_STRING:
      // A string stored with no bytes reads as the empty text: a size of 0
      // given back to zpmsg_Conv means "measure the text", which must find
      // a NUL without leaving the message.
      if (*size == 0) *data = reinterpret_cast<const uint8_t *>(kEmptyText);
      return ZP_OK;
    default:
      return ZP_OK;
  }
  *data = out;
  return ZP_OK;
}

// One level of lookup by a name of len characters (not NUL-terminated).
int32_t zpmsg_FindField(const uint8_t *msg, const char *name, size_t len, Field *found) {
  if (!hasMagic(msg)) return ZP_INIT_FAILURE;
  if (name == nullptr || len == 0) return ZP_FIELD_NOT_FOUND;
  size_t total = zp_get_u32(msg);
  Field f;
  for (size_t off = ZPMSG_HEADER_SIZE; off + 1 < total && fieldDecode(msg, off, total, &f);
       off = f.next) {
    if (nameMatches(f, name, len)) {
      *found = f;
      return ZP_OK;
    }
  }
  return ZP_FIELD_NOT_FOUND;
}

// Dotted path: each component but the last names a nested message.
int32_t zpmsg_GetField(const uint8_t *msg, const char *path, Field *found) {
  for (;;) {
    const char *dot = path ? std::strchr(path, '.') : nullptr;
    if (dot == nullptr) return zpmsg_FindField(msg, path, path ? std::strlen(path) : 0, found);
    int32_t rc = zpmsg_FindField(msg, path, static_cast<size_t>(dot - path), found);
    if (rc != ZP_OK) return rc;
    if (found->type != ZPMSG_MSG) return ZP_INVALID_ARG;
    if (!wholeValueFits(ZPMSG_MSG, found->size, found->data)) return ZP_INVALID_DATA;
    msg = found->data;
    path = dot + 1;
  }
}

using RawFieldProc = int32_t (*)(const Field &field, void *closure);

// The walk behind zpmsg_Apply. A field that cannot be decoded ends the walk:
// nothing after it can be located.
int32_t zpmsg_IterateFields(const uint8_t *msg, const char *name, RawFieldProc proc,
                            void *closure, int32_t *result) {
  int32_t unused;
  int32_t *slot = result ? result : &unused;
  *slot = 0;
  if (!hasMagic(msg)) return ZP_INIT_FAILURE;
  size_t len = 0;
  if (name) {
    len = std::strlen(name);
    if (len == 0) return ZP_FIELD_NOT_FOUND;
  }
  size_t total = zp_get_u32(msg);
  bool visited = false;
  Field f;
  for (size_t off = ZPMSG_HEADER_SIZE; off + 1 < total && fieldDecode(msg, off, total, &f);
       off = f.next) {
    if (name && !nameMatches(f, name, len)) continue;
    visited = true;
    int32_t rc = proc(f, closure);
    *slot = rc;
    if (rc != 0) return ZP_OK;
  }
  return visited ? ZP_OK : ZP_FIELD_NOT_FOUND;
}

struct ApplyContext {
  Session *session;
  MsgApplyProc proc;
  void *closure;
};

int32_t _zpmsg_ApplyCallBack(const Field &f, void *closure) {
  auto *ctx = static_cast<ApplyContext *>(closure);
  uint32_t type = f.type;
  uint32_t size = f.size;
  const uint8_t *data = f.data;
  if (local_form(ctx->session, &type, &size, &data) != ZP_OK) {
    type = ZPMSG_BADDATA;
    size = 0;
    data = nullptr;
  }
  return ctx->proc(ctx->session, reinterpret_cast<const char *>(f.name), type, size,
                   const_cast<uint8_t *>(data), ctx->closure);
}

int32_t validateAt(const uint8_t *msg, size_t avail, uint32_t depth) {
  if (avail < ZPMSG_HEADER_SIZE || !hasMagic(msg)) return ZP_INIT_FAILURE;
  size_t total = zp_get_u32(msg);
  if (total < ZPMSG_HEADER_SIZE || total > avail) return ZP_INVALID_DATA;
  size_t off = ZPMSG_HEADER_SIZE;
  Field f;
  while (off + 1 < total) {
    if (!fieldDecode(msg, off, total, &f)) return ZP_INVALID_DATA;
    if (!wholeValueFits(f.type, f.size, f.data)) return ZP_INVALID_DATA;
    if (f.type == ZPMSG_SUBJECT && subjValidate(f.data, f.size) != static_cast<int32_t>(f.size))
      return ZP_INVALID_DATA;
    if (f.type == ZPMSG_MSG) {
      if (depth >= ZPMSG_MAX_DEPTH || validateAt(f.data, f.size, depth + 1) != ZP_OK)
        return ZP_INVALID_DATA;
    }
    off = f.next;
  }
  return ZP_OK;
}

// Writes opaque or string data with the shortest size code that holds it;
// returns the bytes written from the size code on.
uint32_t writeSized(uint8_t *at, uint32_t size, const void *data) {
  uint32_t head;
  if (size <= kMaxShortSize) {
    at[0] = static_cast<uint8_t>(size);
    head = 1;
  } else if (size <= kMaxMediumSize) {
    at[0] = kSizeWord16;
    zp_set_u16(at + 1, size + 2);
    head = 3;
  } else {
    at[0] = kSizeWord32;
    zp_set_u32(at + 1, size + 4);
    head = 5;
  }
  if (size > 0) std::memcpy(at + head, data, size);
  return head + size;
}

// Writes the value of one field from its type byte on (at[0] already holds
// the type). room is the space from the type byte to the end of the buffer.
// On success *used is the number of bytes from the type byte on.
int32_t appendValue(uint8_t *at, uint64_t room, uint32_t type, uint32_t size, const void *data,
                    uint64_t *used) {
  const uint8_t *in = static_cast<const uint8_t *>(data);
  switch (type) {
    case ZPMSG_MSG:
    case ZPMSG_ENCRYPTED: {
      uint32_t magic = type == ZPMSG_MSG ? ZPMSG_MAGIC : ZPMSG_CRYPT_MAGIC;
      if (zp_get_u32(in + 4) != magic) return ZP_INIT_FAILURE;
      uint32_t len = zp_get_u32(in);
      uint32_t least = type == ZPMSG_MSG ? ZPMSG_HEADER_SIZE : ZPMSG_CRYPT_HEADER_SIZE;
      if (len < least) return ZP_INVALID_ARG;
      if (uint64_t{len} + 2 > room) return ZP_NO_SPACE;
      at[1] = kSizeWord32;
      std::memcpy(at + 2, in, len);
      *used = uint64_t{len} + 2;
      return ZP_OK;
    }
    case ZPMSG_SUBJECT: {
      uint32_t len = zp_get_u16(in);
      if (len < 3) return ZP_INVALID_ARG;
      if (uint64_t{len} + 2 > room) return ZP_NO_SPACE;
      at[1] = kSizeWord16;
      std::memcpy(at + 2, in, len);
      *used = uint64_t{len} + 2;
      return ZP_OK;
    }
    case ZPMSG_DATETIME: {
      if (size < sizeof(ZpDatetime)) return ZP_INVALID_ARG;
      if (room < 2 + kStoredDatetimeSize) return ZP_NO_SPACE;
      ZpDatetime dt;
      std::memcpy(&dt, data, sizeof dt);
      at[1] = kStoredDatetimeSize;
      zp_set_u32(at + 2, dt.seconds);
      zp_set_u32(at + 6, dt.microseconds & 0xFFFFFFu);
      at[6] = static_cast<uint8_t>(dt.extension);
      *used = 2 + kStoredDatetimeSize;
      return ZP_OK;
    }
    case ZPMSG_OPAQUE:
    case ZPMSG_STRING: {
      uint64_t n = size;
      if (type == ZPMSG_STRING && size == 0) n = std::strlen(static_cast<const char *>(data)) + 1;
      // Room for the longest length form, whichever form is then used.
      if (n + 6 > room) return ZP_NO_SPACE;
      *used = 1 + writeSized(at + 1, static_cast<uint32_t>(n), data);
      return ZP_OK;
    }
    case ZPMSG_BOOLEAN:
      if (!zpIsIntegerSize(size)) return ZP_INVALID_ARG;
      at[1] = 1;
      at[2] = static_cast<uint8_t>(zpHostInteger(data, size, false));
      *used = 3;
      return ZP_OK;
    case ZPMSG_IPDATA:
    case ZPMSG_INT:
    case ZPMSG_UINT:
    case ZPMSG_REAL: {
      if (uint64_t{size} + 2 > room) return ZP_NO_SPACE;
      bool ok = type == ZPMSG_IPDATA ? (size == 2 || size == 4)
                : type == ZPMSG_REAL ? (size == 4 || size == 8)
                                     : zpIsIntegerSize(size);
      if (!ok) return ZP_INVALID_ARG;
      at[1] = static_cast<uint8_t>(size);
      if (type == ZPMSG_IPDATA) {
        std::memcpy(at + 2, data, size);
      } else if (type == ZPMSG_REAL && size == 4) {
        float v;
        std::memcpy(&v, data, sizeof v);
        zp_set_f32(at + 2, v);
      } else if (type == ZPMSG_REAL) {
        double v;
        std::memcpy(&v, data, sizeof v);
        zp_set_f64(at + 2, v);
      } else {
        uint32_t v = static_cast<uint32_t>(zpHostInteger(data, size, false));
        for (uint32_t i = 0; i < size; ++i) at[2 + i] = static_cast<uint8_t>(v >> (8 * (size - 1 - i)));
      }
      *used = uint64_t{size} + 2;
      return ZP_OK;
    }
    default:
      // ZPMSG_BADDATA and the types without meaning: a type byte with no
      // size code behind it would make the rest of the message unreadable.
      return ZP_INVALID_ARG;
  }
}

}  // namespace

extern "C" {

int32_t zpmsg_Validate(const void *buf, size_t avail) {
  if (buf == nullptr) return ZP_INIT_FAILURE;
  return validateAt(static_cast<const uint8_t *>(buf), avail, 1);
}

int32_t zpmsg_Init(Session *, ZpMsg *buf, uint32_t size) {
  if (size < ZPMSG_HEADER_SIZE) return ZP_NO_SPACE;
  zp_set_u32(buf, ZPMSG_HEADER_SIZE);
  zp_set_u32(static_cast<uint8_t *>(buf) + 4, ZPMSG_MAGIC);
  return ZP_OK;
}

int32_t zpmsg_Length(Session *, const ZpMsg *msg, uint32_t *length) {
  if (msg == nullptr || length == nullptr) return ZP_INVALID_ARG;
  if (!hasMagic(static_cast<const uint8_t *>(msg))) return ZP_INIT_FAILURE;
  *length = zp_get_u32(msg);
  return ZP_OK;
}

int32_t zpmsg_Append(Session *session, ZpMsg *msg, uint32_t capacity, const char *name,
                     uint32_t type, uint32_t size, const void *data) {
  if (session == nullptr || msg == nullptr || data == nullptr) return ZP_INVALID_ARG;
  uint8_t *bytes = static_cast<uint8_t *>(msg);
  if (!hasMagic(bytes)) return ZP_INIT_FAILURE;
  uint32_t total = zp_get_u32(bytes);
  if (total < ZPMSG_HEADER_SIZE) return ZP_INIT_FAILURE;
  if (total >= capacity) return ZP_NO_SPACE;
  uint64_t spare = capacity - total;
  uint32_t nameBytes = 0;
  if (name) {
    nameBytes = static_cast<uint32_t>(strnlen(name, kMaxNameBytes)) + 1;
    if (nameBytes > kMaxNameBytes) return ZP_INVALID_NAME;
  }
  if (uint64_t{nameBytes} + 2 > spare) return ZP_NO_SPACE;
  uint64_t room = spare - 1 - nameBytes;
  if (room < 3) return ZP_NO_SPACE;

  uint8_t *at = bytes + total;
  at[0] = static_cast<uint8_t>(nameBytes);
  if (nameBytes > 0) std::memcpy(at + 1, name, nameBytes);
  uint8_t *typeByte = at + 1 + nameBytes;
  typeByte[0] = static_cast<uint8_t>(type);
  uint64_t used = 0;
  int32_t rc = appendValue(typeByte, room, type, size, data, &used);
  if (rc != ZP_OK) return rc;
  zp_set_u32(bytes, static_cast<uint32_t>(total + 1 + nameBytes + used));
  return ZP_OK;
}

int32_t zpmsg_Get(Session *session, const ZpMsg *msg, const char *name, uint32_t *type,
                  uint32_t *size, void **data) {
  if (session == nullptr) return ZP_INVALID_SESSION;
  if (msg == nullptr || type == nullptr || size == nullptr || data == nullptr)
    return ZP_INVALID_ARG;
  Field f;
  int32_t rc = zpmsg_GetField(static_cast<const uint8_t *>(msg), name, &f);
  if (rc != ZP_OK) return rc;
  *type = f.type;
  *size = f.size;
  const uint8_t *value = f.data;
  rc = local_form(session, type, size, &value);
  *data = const_cast<uint8_t *>(value);
  return rc;
}

int32_t zpmsg_Apply(Session *session, const ZpMsg *msg, const char *name, MsgApplyProc proc,
                    void *closure, int32_t *result) {
  if (result) *result = 0;
  if (session == nullptr) return ZP_INVALID_SESSION;
  if (msg == nullptr || proc == nullptr) return ZP_INVALID_ARG;
  ApplyContext ctx{session, proc, closure};
  return zpmsg_IterateFields(static_cast<const uint8_t *>(msg), name, _zpmsg_ApplyCallBack, &ctx,
                             result);
}

}  // extern "C"
