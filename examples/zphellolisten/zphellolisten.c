/* zphellolisten: prints every message published on "HI.World", one line
 * each, until the process is killed. Arguments are ignored.
 *
 * Exit status: 1 when no session opens or the listen fails; 0 should the
 * loop ever return. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

/* Called by the library for each message; the value lives only during the
 * call. The line goes out whole at once, so a reader sees it without
 * waiting for more. */
static void my_callback(Session *session, const char *subject, const char *reply, uint32_t type,
                        uint32_t size, void *data, void *closure) {
  (void)subject;
  (void)reply;
  (void)closure;
  printf("received message: ");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
}

int main(int argc, char **argv) {
  (void)argc;
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  Listener *listener = NULL;
  rc = zp_ListenSubject(session, &listener, "HI.World", my_callback, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: error %s listening to HI.World\n", argv[0], zp_ErrorText(session, rc));
    return 1;
  }
  zp_MainLoop(session);
  return 0;
}
