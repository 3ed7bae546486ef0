/* zprpcserver: prints every request on one subject (or, without an
 * argument, on a fresh inbox) and answers each request that names a reply
 * subject with "This is answer number N", N counting from 1000. Runs until
 * the process is killed.
 *
 *   zprpcserver [service-name]
 *
 * Exit status: 1 for a service name of 200 characters or more, when no
 * session opens or the listen fails; 0 should the loop ever return. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

static int answerNumber = 1000;
static const char *progname;

/* Called by the library for each request; the value lives only during the
 * call. The answer goes out from inside the callback, which the library
 * allows. */
static void my_callback(Session *session, const char *subject, const char *reply, uint32_t type,
                        uint32_t size, void *data, void *closure) {
  (void)closure;
  printf("rpc: subject=%s, reply=%s, message=", subject, reply ? reply : "<none>");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
  if (reply == NULL) return;
  char answer[64];
  snprintf(answer, sizeof answer, "This is answer number %d\n", answerNumber++);
  int32_t rc = zp_Send(session, reply, ZPMSG_STRING, 0, answer);
  if (rc != ZP_OK)
    fprintf(stderr, "%s: error %d sending reply to \"%s\"\n", progname, (int)rc, reply);
}

int main(int argc, char **argv) {
  static char name[200] = "";
  progname = argv[0];
  /* The subject is kept in the name buffer: refuse what would not fit. */
  if (argc > 1 && strlen(argv[1]) >= sizeof name) {
    fprintf(stderr, "%s: service name of %zu characters or more\n", progname, sizeof name);
    fprintf(stderr, "usage: %s [<service-name>]\n", progname);
    return 1;
  }
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", progname, zp_ErrorText(NULL, rc));
    return 1;
  }
  Listener *listener = NULL;
  if (argc > 1) {
    strcpy(name, argv[1]);
    rc = zp_ListenSubject(session, &listener, name, my_callback, name);
  } else {
    rc = zp_ListenInbox(session, &listener, name, sizeof name, my_callback, name);
  }
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: error %d listening to \"%s\"\n", progname, (int)rc, name);
    return 1;
  }
  fprintf(stderr, "%s: listening to \"%s\"\n", progname, name);
  zp_MainLoop(session);
  return 0;
}
