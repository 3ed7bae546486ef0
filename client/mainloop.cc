// The main loop entry (zp_MainLoop).
#include "client/session.h"
#include "zephyl/zpevm.h"

extern "C" void zp_MainLoop(Session *session) {
  if (session == nullptr) return;
  // The scope keeps a session ended inside the loop until the loop returns,
  // then frees it.
  zpc::SessionScope scope(session);
  if (!zpc::alive(session)) return;
  session->inMainLoop = 1;
  zpevm_MainLoop(session);
  session->inMainLoop = 0;
}
