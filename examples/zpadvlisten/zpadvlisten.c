/* zpadvlisten: prints the class, source, name and description of every
 * advisory on the given subjects (such as "_ZP.>"), or, without arguments,
 * on a fresh inbox whose name it prints on standard error. Runs until the
 * process is killed.
 *
 *   zpadvlisten [subject ...]
 *
 * Exit status: 1 when no session opens or the inbox cannot be listened to;
 * 0 should the loop ever return. */
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpadv.h"
#include "zephyl/zpmsg.h"

/* Called by the library for each message; closure is the subject or inbox
 * name listened to. Only a nested message can be an advisory: any other
 * value is reported as not being one and printed as a value, never read as
 * a message. */
static void my_callback(Session *session, const char *subject, const char *reply, uint32_t type,
                        uint32_t size, void *data, void *closure) {
  (void)subject;
  (void)reply;
  (void)closure;
  printf("\nZEPHYL ADVISORY MESSAGE ARRIVED:\n");
  const char *advClass = NULL, *source = NULL, *name = NULL, *desc = NULL;
  int32_t rc = type == ZPMSG_MSG ? zpadv_Get(session, data, &advClass, &source, &name, &desc)
                                 : ZP_INIT_FAILURE;
  if (rc != ZP_OK) {
    printf("Error: %s in zpadv_Get. ZP Message contents:\n", zpadv_ErrorText(session, rc));
    if (type == ZPMSG_MSG)
      zpmsg_Print(session, data, stdout);
    else
      zpmsg_PrintItem(session, type, size, data, stdout);
  } else {
    printf("  Advisory class  [%s]\n", advClass);
    printf("  Advisory source [%s]\n", source);
    printf("  Advisory name   [%s]\n", name);
    if (desc != NULL) printf("  Description   [%s]\n", desc);
    printf("\n------------------------------------\n");
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  Listener *listener = NULL;
  if (argc < 2) {
    static char inboxName[200] = "";
    rc = zp_ListenInbox(session, &listener, inboxName, sizeof inboxName, my_callback, inboxName);
    if (rc != ZP_OK) {
      fprintf(stderr, "%s: Error: %s listening to \"%s\"\n", argv[0], zp_ErrorText(session, rc),
              inboxName);
      return 1;
    }
    fprintf(stderr, "%s: listening to \"%s\"\n", argv[0], inboxName);
  } else {
    for (int i = 1; i < argc; ++i) {
      rc = zp_ListenSubject(session, &listener, argv[i], my_callback, argv[i]);
      if (rc != ZP_OK)
        fprintf(stderr, "%s: Error: %s listening to \"%s\"\n", argv[0], zp_ErrorText(session, rc),
                argv[i]);
    }
  }
  zp_MainLoop(session);
  return 0;
}
