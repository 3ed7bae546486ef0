/* A user's program on libzp.a, built against the installed headers with
 * pkg-config: a message built and printed, an error text, and one pass of
 * the default event manager ended by a timer. */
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

int main(void) {
  Session session = {0};
  unsigned char msg[256];
  EvmEventId timer = 0;
  if (zpevm_Make(&session.evmContext) != ZPEVM_OK) return 1;
  if (zpadv_Init(&session, msg, sizeof msg, "WARN", "APP", "HELLO", NULL) != ZP_OK) return 1;
  zpmsg_Print(&session, msg, stdout);
  printf("\n%s\n", zp_ErrorText(NULL, ZP_NOT_CONNECTED));
  if (zpevm_AddTimer(&session, &timer, 1, stop, NULL) != ZPEVM_OK) return 1;
  zpevm_MainLoop(&session);
  return 0;
}
