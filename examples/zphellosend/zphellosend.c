/* zphellosend: publishes the string "Hello World!" on "HI.World" through
 * the local daemon and ends. Arguments are ignored.
 *
 * Exit status: 0 (also after a failed send), 1 when no session opens. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

int main(int argc, char **argv) {
  (void)argc;
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  rc = zp_Send(session, "HI.World", ZPMSG_STRING, 0, "Hello World!");
  if (rc != ZP_OK) fprintf(stderr, "%s: error %d in sending to HI.World\n", argv[0], (int)rc);
  /* Ends the session in order: what was queued is flushed first. */
  zp_Term(session);
  return 0;
}
