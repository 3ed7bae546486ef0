// The default binding: every session of the process on one shared default
// event manager context (zp_Init). Part of libzp only.
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"

extern "C" int32_t zp_Init(Session **session, const char *service, const char *network,
                           const char *daemon) {
  // zpevm_Make gives the context one reference, which belongs to the session
  // this call opens; every later success adds one. The event manager clears
  // the shared pointer when it frees that context.
  bool created = false;
  if (_zp_sharedEvmContext == nullptr) {
    if (zpevm_Make(&_zp_sharedEvmContext) != ZPEVM_OK) {
      _zp_sharedEvmContext = nullptr;
      return ZP_INIT_FAILURE;
    }
    created = true;
  }
  int32_t rc = zp_InitEvm(session, _zp_sharedEvmContext, service, network, daemon);
  if (rc != ZP_OK) return rc;
  if (!created) zpevm_AddContextReference(_zp_sharedEvmContext);
  return ZP_OK;
}
