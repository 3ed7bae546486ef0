/* zplisten: prints every message on the given subjects (wildcards allowed),
 * or, without arguments, on a fresh inbox whose name it prints on standard
 * error. Ends on SIGINT, which reaches it through the event manager.
 *
 *   zplisten [subject ...]
 *
 * Exit status: 0 after SIGINT, 1 when no session opens. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

/* Called by the library for each message; closure is the subject listened
 * to. The value lives only during the call. Each line is flushed whole. */
static void my_callback(Session *session, const char *subject, const char *reply, uint32_t type,
                        uint32_t size, void *data, void *closure) {
  (void)closure;
  printf("received: subject=%s, reply=%s, message=", subject, reply ? reply : "<none>");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
}

/* Runs from the loop, not from the signal handler, so ending the session
 * here is safe: zp_MainLoop returns once this callback is done. */
static void my_signal_callback(Session *session, void *closure, int32_t kind, EvmEventId id) {
  (void)closure;
  (void)kind;
  (void)id;
  fprintf(stderr, "Received signal, terminating.\n");
  fflush(stderr);
  zp_Term(session);
}

int main(int argc, char **argv) {
  Session *session = NULL;
  int32_t rc = zp_Init(&session, NULL, NULL, NULL);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session--%s\n", argv[0], zp_ErrorText(NULL, rc));
    return 1;
  }
  EvmEventId signalId = 0;
  zpevm_AddSignal(session, &signalId, SIGINT, my_signal_callback, NULL);

  Listener *listener = NULL;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      rc = zp_ListenSubject(session, &listener, argv[i], my_callback, argv[i]);
      if (rc != ZP_OK)
        fprintf(stderr, "%s: error %s listening to \"%s\"\n", argv[0], zp_ErrorText(session, rc),
                argv[i]);
    }
  } else {
    static char inboxName[200] = "";
    rc = zp_ListenInbox(session, &listener, inboxName, sizeof inboxName, my_callback, inboxName);
    if (rc != ZP_OK)
      fprintf(stderr, "%s: error %s listening to \"%s\"\n", argv[0], zp_ErrorText(session, rc),
              inboxName);
    else
      fprintf(stderr, "%s: listening to \"%s\"\n", argv[0], inboxName);
  }
  zp_MainLoop(session);
  return 0;
}
