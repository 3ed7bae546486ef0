/* zpportlisten: listens through up to ten sessions at once, one per
 * service ("port"), all on one event manager context of its own, and
 * prints every message with the service it came through. Ends on SIGINT.
 *
 *   zpportlisten [-network <net>] -port <svc> subject... [-port <svc> subject...]...
 *
 * Words are read left to right: "-network" sets the network of every later
 * "-port"; "-port" opens a session; any other word is a subject for the
 * latest session, "inbox" meaning a fresh inbox of it.
 *
 * Exit status: 0 after SIGINT; 1 for a command line it cannot follow; 2
 * when a session cannot be opened or a listen fails. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

#define MAX_PORTS 10

static const char *thePorts[MAX_PORTS];
static Session *theSessions[MAX_PORTS];
/* The latest session's index while the command line is read (-1 before the
 * first), the number of sessions afterwards. */
static int sessionsInUse = -1;

static void usage(const char *prog, const char *message) {
  fprintf(stderr, "Error %s: %s\n", prog, message);
  fprintf(stderr, "Usage: %s -port <nnn> subj...\n", prog);
  fprintf(stderr, "          -port <mmm> subj...\n");
  fprintf(stderr, " with at most %d -port specifications.\n", MAX_PORTS);
  exit(1);
}

static void reportError(int32_t code, const char *prog, const char *service, const char *reason) {
  fprintf(stderr, "Error in %s: %s (%s) for port %s,\n", prog, zp_ErrorText(NULL, code), reason,
          service);
  exit(2);
}

/* Called by the library for each message; closure is the index of the
 * session the listen belongs to. */
static void subjReceived(Session *session, const char *subject, const char *reply, uint32_t type,
                         uint32_t size, void *data, void *closure) {
  int index = (int)(intptr_t)closure;
  printf("received on port %s: subject=%s, reply=%s, message=", thePorts[index], subject,
         reply ? reply : "<none>");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf("\n");
  fflush(stdout);
}

/* Runs from the loop of the first session; closure is the signal number. */
static void signalReceived(Session *session, void *closure, int32_t kind, EvmEventId id) {
  (void)session;
  (void)kind;
  (void)id;
  fprintf(stderr, "Received signal %d, terminating the program.\n", (int)(intptr_t)closure);
  for (int i = 0; i < sessionsInUse; ++i) zp_Term(theSessions[i]);
  exit(0);
}

int main(int argc, char **argv) {
  const char *prog = argv[0];
  if (argc - 1 < 3) usage(prog, "Not enough arguments.");

  void *context = NULL;
  int32_t rc = zpevm_Make(&context);
  if (rc != ZPEVM_OK) {
    fprintf(stderr, "%s: %s\n", prog, zpevm_ErrorText(NULL, rc));
    return 2;
  }
  const char *network = NULL;

  for (int i = 1; i < argc; ++i) {
    const char *word = argv[i];
    if (strcmp(word, "-network") == 0) {
      if (i + 1 >= argc) usage(prog, "-network needs a network.");
      network = argv[++i];
    } else if (strcmp(word, "-port") == 0) {
      if (sessionsInUse + 1 >= MAX_PORTS) {
        fprintf(stderr, "%s: too many -port specifiers, %d is max.\n", prog, MAX_PORTS);
        break;
      }
      if (i + 1 >= argc) usage(prog, "-port needs a service.");
      int index = ++sessionsInUse;
      thePorts[index] = argv[++i];
      rc = zp_InitEvm(&theSessions[index], context, thePorts[index], network, NULL);
      if (rc != ZP_OK) reportError(rc, prog, thePorts[index], "Initialization failed");
      printf("Initialized session on port %s network %s\n", thePorts[index],
             network ? network : "default");
    } else {
      if (sessionsInUse < 0) usage(prog, "A subject comes before the first -port.");
      int index = sessionsInUse;
      printf("Listening to %s on port %s\n", word, thePorts[index]);
      Listener *listener = NULL;
      void *closure = (void *)(intptr_t)index;
      if (strcmp(word, "inbox") == 0) {
        char inboxName[256] = "";
        rc = zp_ListenInbox(theSessions[index], &listener, inboxName, sizeof inboxName,
                            subjReceived, closure);
        if (rc == ZP_OK) printf("Inbox name is %s\n", inboxName);
      } else {
        rc = zp_ListenSubject(theSessions[index], &listener, word, subjReceived, closure);
      }
      if (rc != ZP_OK) reportError(rc, prog, thePorts[index], "Listen failed.");
    }
    fflush(stdout);
  }
  if (sessionsInUse < 0) usage(prog, "No -port given.");
  sessionsInUse += 1; /* from now on the number of sessions */

  EvmEventId signalId = 0;
  zpevm_AddSignal(theSessions[0], &signalId, SIGINT, signalReceived, (void *)(intptr_t)SIGINT);
  zp_MainLoop(theSessions[0]);
  return 0;
}
