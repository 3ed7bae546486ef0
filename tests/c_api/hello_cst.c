/* A user's program on libzpcst.so: it supplies the event manager operations
 * itself (here ones that do nothing) and finds its context in the session. */
#include <stdio.h>

#include <zephyl/zp.h>
#include <zephyl/zpevm.h>

int32_t zpevm_AddIo(Session *s, EvmEventId *id, int32_t fd, uint32_t c, EvmProc p, void *x) {
  (void)s, (void)id, (void)fd, (void)c, (void)p, (void)x;
  return ZPEVM_OK;
}
int32_t zpevm_RemoveIo(Session *s, EvmEventId id) { (void)s, (void)id; return ZPEVM_OK; }
int32_t zpevm_AddTimer(Session *s, EvmEventId *id, uint32_t ms, EvmProc p, void *x) {
  (void)s, (void)id, (void)ms, (void)p, (void)x;
  return ZPEVM_OK;
}
int32_t zpevm_AddRepeatingTimer(Session *s, EvmEventId *id, uint32_t ms, EvmProc p, void *x) {
  (void)s, (void)id, (void)ms, (void)p, (void)x;
  return ZPEVM_OK;
}
int32_t zpevm_RemoveTimer(Session *s, EvmEventId id) { (void)s, (void)id; return ZPEVM_OK; }
int32_t zpevm_ResetTimer(Session *s, EvmEventId id, uint32_t ms) {
  (void)s, (void)id, (void)ms;
  return ZPEVM_OK;
}
int32_t zpevm_MainLoop(Session *s) { (void)s; return ZPEVM_OK; }

int main(void) {
  Session session = {0};
  int context = 7;
  zp_SetEvmContext(&session, &context);
  printf("%d %s\n", *(int *)zp_GetEvmContext(&session), zp_ErrorText(NULL, ZP_INVALID_SUBJECT));
  return 0;
}
