// Framing of cipher output into the encrypted-payload wrapper. The cipher is
// the application's; this unit only writes and checks the 9-byte header and
// keeps the procedure's claimed output inside the buffer it was given.
#include "zephyl/zpmsgcry.h"

#include "foundation/zppkt.h"
#include "zephyl/zpmsg.h"

namespace {

constexpr uint32_t kInnerTypeOffset = 8;

}  // namespace

extern "C" {

int32_t zpmsg_Encrypt(Session *session, void *wrapper, uint32_t wrapperSize, uint32_t innerType,
                      uint32_t innerSize, const void *innerData, CipherProc cipher,
                      void *closure) {
  if (wrapperSize < ZPMSG_CRYPT_HEADER_SIZE) return ZP_NO_SPACE;
  if (innerType != ZPMSG_MSG && innerType != ZPMSG_OPAQUE) return ZP_INVALID_ARG;
  if (wrapper == nullptr || innerData == nullptr || cipher == nullptr) return ZP_INVALID_ARG;
  if (innerType == ZPMSG_MSG) {
    uint32_t length;
    if (zpmsg_Length(session, innerData, &length) != ZP_OK) return ZP_INIT_FAILURE;
    innerSize = length;
  }
  uint8_t *bytes = static_cast<uint8_t *>(wrapper);
  uint32_t room = wrapperSize - ZPMSG_CRYPT_HEADER_SIZE;
  uint32_t n = cipher(session, innerData, innerSize, bytes + ZPMSG_CRYPT_HEADER_SIZE, room,
                      closure);
  // A procedure that claims more than it was given has overrun or lies.
  if (n == 0 || n > room) return ZP_NO_SPACE;
  zp_set_u32(bytes, ZPMSG_CRYPT_HEADER_SIZE + n);
  zp_set_u32(bytes + 4, ZPMSG_CRYPT_MAGIC);
  bytes[kInnerTypeOffset] = static_cast<uint8_t>(innerType);
  return ZP_OK;
}

int32_t zpmsg_Decrypt(Session *session, const void *wrapper, uint32_t *innerType,
                      uint32_t *innerSize, void *out, uint32_t outSize, CipherProc cipher,
                      void *closure) {
  if (wrapper == nullptr || innerType == nullptr || innerSize == nullptr || out == nullptr ||
      cipher == nullptr)
    return ZP_INVALID_ARG;
  uint32_t total;
  if (zpmsg_CryptLength(session, wrapper, &total) != ZP_OK) return ZP_INVALID_DATA;
  const uint8_t *bytes = static_cast<const uint8_t *>(wrapper);
  uint32_t n = cipher(session, bytes + ZPMSG_CRYPT_HEADER_SIZE, total - ZPMSG_CRYPT_HEADER_SIZE,
                      out, outSize, closure);
  if (n == 0 || n > outSize) return ZP_INVALID_DATA;
  *innerType = bytes[kInnerTypeOffset];
  *innerSize = n;
  return ZP_OK;
}

int32_t zpmsg_CryptLength(Session *, const void *wrapper, uint32_t *length) {
  if (wrapper == nullptr || length == nullptr) return ZP_INVALID_ARG;
  const uint8_t *bytes = static_cast<const uint8_t *>(wrapper);
  if (zp_get_u32(bytes + 4) != ZPMSG_CRYPT_MAGIC) return ZP_INVALID_DATA;
  *length = zp_get_u32(bytes);
  return *length < ZPMSG_CRYPT_HEADER_SIZE ? ZP_INVALID_DATA : ZP_OK;
}

}  // extern "C"
