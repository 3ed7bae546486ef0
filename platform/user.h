/* The user's login name, for the name a client session gives the daemon.
 *
 * Callers: the client library (client/zpident.cc). Nothing here keeps
 * state; the lookup may wait on the password database (the name service).
 */
#ifndef ZEPHYL_PLATFORM_USER_H
#define ZEPHYL_PLATFORM_USER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The login name of the effective user id (password database) into name
 * (size bytes): 0, or -1 (name untouched) when there is none or it does not
 * fit. */
int _zp_procUserName(char *name, size_t size);

#ifdef __cplusplus
}
#endif

#endif
