/* Test builds of the example programs.
 *
 * The programs open their sessions with no link specification and (all but
 * zpportlisten) no service: the daemon on the default port and the default
 * network session. Under test they must reach the test's own daemon on a
 * free port and keep their datagrams to a port of the test's own, so that
 * tests running side by side never meet. The test builds link the very
 * same program objects with --wrap=zp_Init,--wrap=zp_InitEvm; these two
 * functions fill in what the program left out from the environment:
 *
 *   ZPTEST_LINK     the link specification, such as "tcp:40123"
 *   ZPTEST_SERVICE  the service of the network session, such as "21345"
 *
 * and then make the real call. Arguments the program gives are kept. A
 * test build without ZPTEST_LINK refuses to run rather than reach the
 * default daemon. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"

int32_t __real_zp_Init(Session **session, const char *service, const char *network,
                       const char *daemon);
int32_t __real_zp_InitEvm(Session **session, void *context, const char *service,
                          const char *network, const char *daemon);

static const char *fromEnvironment(const char *given, const char *variable) {
  if (given != NULL && given[0] != '\0') return given;
  const char *value = getenv(variable);
  if (value == NULL || value[0] == '\0') {
    fprintf(stderr, "test build: %s is not set\n", variable);
    exit(125);
  }
  return value;
}

int32_t __wrap_zp_Init(Session **session, const char *service, const char *network,
                       const char *daemon) {
  return __real_zp_Init(session, fromEnvironment(service, "ZPTEST_SERVICE"), network,
                        fromEnvironment(daemon, "ZPTEST_LINK"));
}

int32_t __wrap_zp_InitEvm(Session **session, void *context, const char *service,
                          const char *network, const char *daemon) {
  return __real_zp_InitEvm(session, context, fromEnvironment(service, "ZPTEST_SERVICE"), network,
                           fromEnvironment(daemon, "ZPTEST_LINK"));
}
