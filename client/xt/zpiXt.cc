// zp_InitXt: a session whose event manager context is an X Toolkit
// application context.
#include "zephyl/zp.h"
#include "zephyl/zpXt.h"

int32_t zp_InitXt(Session **session, XtAppContext app, const char *service, const char *network,
                  const char *daemon) {
  void *context = nullptr;
  if (zpevm_MakeXt(&context, app) != ZPEVM_OK) {
    if (session != nullptr) *session = nullptr;
    return ZP_INVALID_ARG;
  }
  return zp_InitEvm(session, context, service, network, daemon);
}
