// The user name that sessions give the daemon (zp_SetIdent).
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include "client/session.h"

namespace {

// Empty until set, or until the first session takes the login name.
char zpUserIdent[ZP_MAX_IDENT + 1];

// The login name of the effective user, from the password database.
void FillLoginName(char *out, size_t size) {
  struct passwd entry;
  struct passwd *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &entry, buf, sizeof buf, &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || strlen(found->pw_name) >= size)
    return;
  strcpy(out, found->pw_name);
}

}  // namespace

namespace zpc {

bool TakeUserIdent(char *out) {
  if (zpUserIdent[0] == '\0') FillLoginName(zpUserIdent, sizeof zpUserIdent);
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
