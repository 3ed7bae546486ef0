/* zpsend: publishes each argument after the subject as a string on that
 * subject, in order, then ends.
 *
 *   zpsend <subject> <messages ...>
 *
 * Exit status: 0 (also after failed sends), 1 for a short command line or
 * when no session opens. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpmsg.h"

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <subject> <messages ... >\n", argv[0]);
    return 1;
  }
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  const char *subject = argv[1];
  for (int i = 2; i < argc; ++i) {
    rc = zp_Send(session, subject, ZPMSG_STRING, 0, argv[i]);
    if (rc != ZP_OK)
      fprintf(stderr, "%s: %s in sending \"%s\" to \"%s\"\n", argv[0], zp_ErrorText(session, rc),
              argv[i], subject);
  }
  zp_Term(session);
  return 0;
}
