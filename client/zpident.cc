// The user name that sessions give the daemon (zp_SetIdent).
#include <string.h>

#include "client/session.h"
#include "platform/user.h"

namespace {

// Empty until set, or until the first session takes the login name.
char zpUserIdent[ZP_MAX_IDENT + 1];

}  // namespace

namespace zpc {

bool TakeUserIdent(char *out) {
  if (zpUserIdent[0] == '\0') _zp_procUserName(zpUserIdent, sizeof zpUserIdent);
  memcpy(out, zpUserIdent, sizeof zpUserIdent);
  return out[0] != '\0';
}

}  // namespace zpc

extern "C" int32_t zp_SetIdent(const char *userName) {
  if (userName == nullptr) {
    zpUserIdent[0] = '\0';
    return ZP_OK;
  }
  if (strlen(userName) > ZP_MAX_IDENT) return ZP_INVALID_ARG;
  strcpy(zpUserIdent, userName);
  return ZP_OK;
}
