/* A user's program on libzp.a, built against the installed headers with
 * pkg-config: a message built and printed, an error text, and one pass of
 * the default event manager ended by a timer.
 *
 * Given a link specification (argv[1], "" for the default) and optionally
 * a service (argv[2]), it also opens a real session with the daemon,
 * listens on a subject of its own and sends itself a message there, again
 * every 100 ms until it arrives (at most 50 times). Exit status 1 when
 * anything fails. */
#include <stdio.h>

#include <zephyl/zp.h>
#include <zephyl/zpadv.h>
#include <zephyl/zpevm.h>
#include <zephyl/zpmsg.h>

static void stop(Session *session, void *closure, int32_t kind, EvmEventId id) {
  (void)closure;
  (void)id;
  printf("timer kind %d\n", (int)kind);
  session->terminatePending = 1;
}

static const char theSubject[] = "HELLO.SELF";
static EvmEventId theResend = 0;
static int theSends = 0, theArrived = 0;

static void arrived(Session *session, const char *subject, const char *reply, uint32_t type,
                    uint32_t size, void *data, void *closure) {
  (void)reply;
  (void)closure;
  printf("received ");
  zpmsg_PrintItem(session, type, size, data, stdout);
  printf(" on %s\n", subject);
  theArrived = 1;
  zpevm_RemoveTimer(session, theResend);
  zp_Term(session);
}

static void resend(Session *session, void *closure, int32_t kind, EvmEventId id) {
  (void)closure;
  (void)kind;
  if (++theSends > 50) {
    zpevm_RemoveTimer(session, id);
    zp_Term(session);
    return;
  }
  zp_Send(session, theSubject, ZPMSG_STRING, 0, "hello");
}

static int roundTrip(const char *daemon, const char *service) {
  Session *session = NULL;
  Listener *listener = NULL;
  int32_t rc = zp_Init(&session, service, NULL, daemon);
  if (rc != ZP_OK) {
    fprintf(stderr, "hello: no session: %s\n", zp_ErrorText(NULL, rc));
    return 1;
  }
  printf("session opened\n");
  if (zp_ListenSubject(session, &listener, theSubject, arrived, NULL) != ZP_OK ||
      zpevm_AddRepeatingTimer(session, &theResend, 100, resend, NULL) != ZPEVM_OK)
    return 1;
  resend(session, NULL, ZPEVM_TIMER, theResend);
  zp_MainLoop(session);
  return theArrived ? 0 : 1;
}

int main(int argc, char **argv) {
  Session session = {0};
  unsigned char msg[256];
  EvmEventId timer = 0;
  if (zpevm_Make(&session.evmContext) != ZPEVM_OK) return 1;
  if (zpadv_Init(&session, msg, sizeof msg, "WARN", "APP", "HELLO", NULL) != ZP_OK) return 1;
  zpmsg_Print(&session, msg, stdout);
  printf("\n%s\n", zp_ErrorText(NULL, ZP_NOT_CONNECTED));
  if (zpevm_AddTimer(&session, &timer, 1, stop, NULL) != ZPEVM_OK) return 1;
  zpevm_MainLoop(&session);
  return argc > 1 ? roundTrip(argv[1], argc > 2 ? argv[2] : NULL) : 0;
}
