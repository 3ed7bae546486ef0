/* A C program on libzpXt: the public headers compile as C, and the shared
 * library's event manager runs a descriptor watch and timers on a bare
 * application context (no display). Exit status 0 when every check holds;
 * otherwise 1, with the failed check on standard error. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zephyl/zpXt.h"

/* One event loop drives three callbacks: a byte waiting in a pipe fires the watch, a repeating
   timer ends the loop on its third tick through terminatePending, and a toolkit timeout ends it if
   that never happens. The callbacks and main share the descriptors, counters and watch id. A
   failed check is only counted, so later checks still run. */
static int failures = 0;

#define CHECK(condition)                                          \
  do {                                                            \
    if (!(condition)) {                                           \
      fprintf(stderr, "xt_c_program: failed: %s\n", #condition); \
      failures++;                                                 \
    }                                                             \
  } while (0)

static int fds[2];
static int readable = 0, ticks = 0;
static EvmEventId watch = 0;

static void onReadable(Session *session, void *closure, int32_t kind, EvmEventId id) {
  char byte;
  (void)closure;
  CHECK(kind == ZPEVM_IO && id == watch);
  /* The pipe holds one byte and its write end stays open, so a second read would block; removing
     the watch below prevents that. */
  CHECK(read(fds[0], &byte, 1) == 1);
  readable++;
  CHECK(zpevm_RemoveIo(session, id) == ZPEVM_OK);
}

static void onTick(Session *session, void *closure, int32_t kind, EvmEventId id) {
  (void)closure;
  (void)id;
  CHECK(kind == ZPEVM_TIMER);
  if (++ticks == 3) session->terminatePending = 1;
}

static void onGuard(XtPointer session, XtIntervalId *id) {
  (void)id;
  /* A negated string literal is always false, so getting here counts as a failure and prints the
     text. */
  CHECK(!"the loop ended in time");
  ((Session *)session)->terminatePending = 1;
}

int main(void) {
  /* No session is opened: the event manager runs on a zeroed record with evmContext filled in
     below. */
  Session session = {0};
  Session *opened = NULL;
  EvmEventId tick = 0;
  XtAppContext app;

  XtToolkitInitialize();
  app = XtCreateApplicationContext();
  CHECK(zp_InitXt(&opened, NULL, NULL, NULL, NULL) == ZP_INVALID_ARG && opened == NULL);
  CHECK(zpevm_MakeXt(&session.evmContext, app) == ZPEVM_OK && session.evmContext == (void *)app);
  CHECK(pipe(fds) == 0 && write(fds[1], "x", 1) == 1);
  CHECK(zpevm_AddIo(&session, &watch, fds[0], ZPEVM_READ, onReadable, NULL) == ZPEVM_OK);
  /* The refused call gets the same watch variable, so onReadable's id check also shows that the
     first id survived. */
  CHECK(zpevm_AddIo(&session, &watch, fds[0], 3, onReadable, NULL) == ZPEVM_INVALID_CONDITION);
  CHECK(zpevm_AddRepeatingTimer(&session, &tick, 20, onTick, NULL) == ZPEVM_OK);
  XtAppAddTimeOut(app, 5000, onGuard, &session);
  CHECK(zpevm_MainLoop(&session) == ZPEVM_OK);
  CHECK(readable == 1 && ticks == 3);
  CHECK(zpevm_RemoveTimer(&session, tick) == ZPEVM_OK);
  CHECK(zpevm_Destroy(session.evmContext) == ZPEVM_OK);
  XtDestroyApplicationContext(app);
  close(fds[0]);
  close(fds[1]);
  if (failures == 0) printf("xt_c_program: all checks hold\n");
  return failures == 0 ? 0 : 1;
}
