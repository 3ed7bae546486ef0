/* zprpcclient: sends the request "This is a question" to a subject, prints
 * the first reply and ends.
 *
 *   zprpcclient <service-name>
 *
 * Exit status: 0 after the first reply, and also at once after a request
 * that could not be sent (no reply can come then); 1 for a short command
 * line or when no session opens. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

static const char *progname;
static const char *serviceName;

/* Called by the library for the first reply on the request's inbox; the
 * program is done then. */
static void my_callback(Session *session, const char *subject, const char *reply, uint32_t type,
                        uint32_t size, void *data, void *closure) {
  (void)closure;
  printf("reply: subject=%s, reply=%s, message=", subject, reply ? reply : "<none>");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
  exit(0);
}

int main(int argc, char **argv) {
  progname = argv[0];
  if (argc < 2) {
    fprintf(stderr, "usage: %s <service-name>\n", progname);
    return 1;
  }
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", progname, zp_ErrorText(NULL, rc));
    return 1;
  }
  serviceName = argv[1];
  Listener *listener = NULL;
  rc = zp_Rpc(session, &listener, serviceName, ZPMSG_STRING, 0, "This is a question", my_callback,
              (void *)serviceName);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: error %d sending to \"%s\"\n", progname, (int)rc, serviceName);
    zp_Term(session);
    return 0;
  }
  zp_MainLoop(session);
  return 0;
}
