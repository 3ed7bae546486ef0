// Sample cipher procedures. They only scramble: exclusive or with one fixed
// byte, which anyone can undo. They exist to show the shape of a CipherProc
// and to test the wrapper; nothing in the system uses them by default.
#include "zephyl/zpmsgcry.h"

namespace {

// Shared by every program that exchanges sample-wrapped values.
constexpr uint8_t kScrambleMask = 0x5A;

uint32_t scramble(const void *in, uint32_t inLength, void *out, uint32_t outSize) {
  if (outSize < inLength) return 0;
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  for (uint32_t i = 0; i < inLength; ++i) dst[i] = src[i] ^ kScrambleMask;
  return inLength;
}

}  // namespace

extern "C" {

uint32_t zpmsg_SimpleEncrypt(Session *, const void *in, uint32_t inLength, void *out,
                             uint32_t outSize, void *) {
  return scramble(in, inLength, out, outSize);
}

uint32_t zpmsg_SimpleDecrypt(Session *, const void *in, uint32_t inLength, void *out,
                             uint32_t outSize, void *) {
  return scramble(in, inLength, out, outSize);
}

}  // extern "C"
