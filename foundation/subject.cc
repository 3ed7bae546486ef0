#include "foundation/subject.h"

#include <cstring>

#include "foundation/zppkt.h"

namespace {

using Byte = unsigned char;

// A token's length byte counts itself and its NUL besides the characters.
constexpr int32_t kTokenOverhead = 2;

// The one separator of subject text in this system.
constexpr Byte kSeparator = '.';

const Byte *Bytes(const void *subj) { return static_cast<const Byte *>(subj); }
Byte *Bytes(void *subj) { return static_cast<Byte *>(subj); }

// Writes one token (length byte, characters, NUL) at p.
void PutToken(Byte *p, const char *chars, size_t len) {
  zp_set_u8(p, static_cast<uint32_t>(len + kTokenOverhead));
  memcpy(p + 1, chars, len);
  p[1 + len] = 0;
}

// The length byte of token n (1-based, n within the count).
const Byte *TokenAt(const void *subj, int32_t n) {
  const Byte *p = Bytes(subj) + SUBJ_HEADER_SIZE;
  for (int32_t i = 1; i < n; i++) p += zp_get_u8(p);
  return p;
}

}  // namespace

extern "C" int32_t subjValidate(const void *buf, size_t avail) {
  if (buf == nullptr || avail < SUBJ_HEADER_SIZE) return -1;
  const Byte *s = Bytes(buf);
  size_t total = zp_get_u16(s);
  if (total < SUBJ_HEADER_SIZE || total > avail) return -1;
  uint32_t tokens = zp_get_u8(s + 2);
  size_t pos = SUBJ_HEADER_SIZE;
  for (uint32_t i = 0; i < tokens; i++) {
    if (pos >= total) return -1;  // fewer tokens than counted
    size_t width = zp_get_u8(s + pos);
    if (width < 1 + kTokenOverhead || width > total - pos) return -1;
    size_t chars = width - kTokenOverhead;
    if (memchr(s + pos + 1, 0, chars) != nullptr) return -1;  // NUL inside the token
    // A separator inside one token: no text names it, and it would print
    // and match as another subject.
    if (memchr(s + pos + 1, kSeparator, chars) != nullptr) return -1;
    if (s[pos + 1 + chars] != 0) return -1;                   // token without its NUL
    pos += width;
  }
  if (pos != total) return -1;  // bytes beyond the counted tokens
  return static_cast<int32_t>(total);
}

extern "C" int32_t subjCreate(void *buf, uint32_t size) {
  if (size < SUBJ_HEADER_SIZE) return -1;
  zp_set_u16(buf, SUBJ_HEADER_SIZE);
  zp_set_u8(Bytes(buf) + 2, 0);
  return SUBJ_HEADER_SIZE;
}

extern "C" int32_t subjLength(const void *subj) { return static_cast<int32_t>(zp_get_u16(subj)); }

extern "C" int32_t subjNumTokens(const void *subj) {
  return static_cast<int32_t>(zp_get_u8(Bytes(subj) + 2));
}

extern "C" int32_t subjFromString(void *buf, int32_t size, const char *text, char sep) {
  if (size < 0 || text == nullptr) return -1;
  const int32_t limit = size < SUBJ_TEXT_MAX_LENGTH ? size : SUBJ_TEXT_MAX_LENGTH;
  Byte *out = Bytes(buf);
  int32_t pos = SUBJ_HEADER_SIZE;
  int32_t tokens = 0;
  const char *start = text;
  for (;;) {
    // Scan no further than one character past the longest token.
    size_t len = 0;
    while (start[len] != '\0' && (start[len] != sep || sep == '\0') && len <= SUBJ_MAX_TOKEN_LEN) len++;
    if (len < 1 || len > SUBJ_MAX_TOKEN_LEN) return -1;
    if (pos + static_cast<int32_t>(len) + kTokenOverhead > limit) return -1;
    PutToken(out + pos, start, len);
    pos += static_cast<int32_t>(len) + kTokenOverhead;
    tokens++;
    if (start[len] == '\0') break;
    if (tokens == SUBJ_TEXT_MAX_TOKENS) return -1;  // a separator after the last allowed token
    start += len + 1;
  }
  zp_set_u8(out + 2, static_cast<uint32_t>(tokens));
  zp_set_u16(out, static_cast<uint32_t>(pos));
  return pos;
}

extern "C" int32_t subjAddToken(void *subj, int32_t size, const char *token) {
  if (token == nullptr) return -1;
  size_t len = strnlen(token, SUBJ_MAX_TOKEN_LEN + 1);
  uint32_t tokens = zp_get_u8(Bytes(subj) + 2);
  if (len < 1 || len > SUBJ_MAX_TOKEN_LEN || tokens >= SUBJ_MAX_TOKENS) return -1;
  // 64-bit so that the room check cannot wrap. With at most 255 tokens of
  // 253 characters the length stays within its 16 bits.
  int64_t length = zp_get_u16(subj);
  int64_t grown = length + static_cast<int64_t>(len) + kTokenOverhead;
  if (grown >= size) return -1;
  PutToken(Bytes(subj) + length, token, len);
  zp_set_u8(Bytes(subj) + 2, tokens + 1);
  zp_set_u16(subj, static_cast<uint32_t>(grown));
  return static_cast<int32_t>(grown);
}

extern "C" char *subjFindToken(const void *subj, int32_t n) {
  if (n < 1 || n > subjNumTokens(subj)) return nullptr;
  return reinterpret_cast<char *>(const_cast<Byte *>(TokenAt(subj, n))) + 1;
}

extern "C" int32_t subjTokenIs(const void *subj, int32_t n, const char *text) {
  const char *token = subjFindToken(subj, n);
  return token != nullptr && strcmp(token, text) == 0;
}

extern "C" char *subjToString(char *out, int32_t size, const void *subj, char sep) {
  if (subjLength(subj) > size) return nullptr;
  int32_t tokens = subjNumTokens(subj);
  const Byte *p = Bytes(subj) + SUBJ_HEADER_SIZE;
  char *end = out;
  for (int32_t i = 0; i < tokens; i++) {
    if (i > 0) *end++ = sep;
    size_t chars = zp_get_u8(p) - kTokenOverhead;
    memcpy(end, p + 1, chars);
    end += chars;
    p += zp_get_u8(p);
  }
  *end = '\0';
  return out;
}

extern "C" int32_t subjRemoveLastToken(void *subj) {
  int32_t tokens = subjNumTokens(subj);
  if (tokens == 0) return -1;
  int32_t length = subjLength(subj) - static_cast<int32_t>(zp_get_u8(TokenAt(subj, tokens)));
  zp_set_u8(Bytes(subj) + 2, static_cast<uint32_t>(tokens - 1));
  zp_set_u16(subj, static_cast<uint32_t>(length));
  return length;
}
