// The user's login name on Linux (see user.h).
#include "platform/user.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

int _zp_procUserName(char *name, size_t size) {
  passwd entry;
  passwd *found = nullptr;
  char buffer[4096];
  // The entry's strings lie in the local buffer, so the name must be copied out before returning.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_name == nullptr)
    return -1;
  size_t length = strlen(found->pw_name);
  // Counts the terminator: an 8-letter name needs size 9.
  if (length + 1 > size) return -1;
  memcpy(name, found->pw_name, length + 1);
  return 0;
}
