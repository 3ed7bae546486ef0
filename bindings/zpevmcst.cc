// The application-supplied binding: lets an application's own event manager
// operations store and find their context in a session (libzpcst; also a
// member of libzp).
#include "zephyl/zp.h"

extern "C" int32_t zp_SetEvmContext(Session *session, void *context) {
  if (session == nullptr) return ZP_INVALID_SESSION;
  session->evmContext = context;
  return ZP_OK;
}

extern "C" void *zp_GetEvmContext(Session *session) {
  return session != nullptr ? session->evmContext : nullptr;
}
