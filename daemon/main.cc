// Start-up in its fixed order, the command line, the no-client timer and
// the orderly shutdown (see zpd.h).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/netsession.h"
#include "daemon/hosts.h"
#include "daemon/client.h"
#include "daemon/routing.h"
#include "daemon/zpd.h"
#include "link/link.h"
#include "platform/ifaces.h"
#include "platform/process.h"
#include "zephyl/zpevm.h"

namespace {

// Takes the daemon from its command line to its exit, with the settings and shared objects kept in
// the global zpd. zpdMain runs the set-up steps in an order they depend on, then stays in the
// event loop. SIGTERM or a spell without clients leads to ShutDownAll, which queues the farewells
// of every session, flushes them and exits. A single flag keeps those two triggers from starting
// the shutdown twice.
constexpr uint32_t kNoClientMs = 900000;
constexpr uint32_t kGlobalMsgBufSize = 2000;
const char kDefaultMasterPort[] = "tcp:7500";

// The format takes the program name and then the word. Callers count on punt to end the process
// and do not handle a return.
void commandLineError(const char *format, const char *word) {
  derror(zpd.session, format, getProgName(), word);
  punt(ZPD_FATAL_COMMAND_LINE);
}

void MakeEventManager() {
  if (zpevm_Make(&zpd.theEvmContext) != ZPEVM_OK) punt(ZPD_FATAL_INIT);
  zpd.session->evmContext = zpd.theEvmContext;
}

void DetachAndRaise(int32_t foreground) {
  if (!foreground) _zp_procDetach();
  // Priority is raised while set-user-id rights are still held, since raising it may need them.
  // They are given up before the master port opens.
  _zp_procRaisePriority();
  if (_zp_procDropSetIdRights() != 0) {
    derror(zpd.session, "%s: Unable to give up set-user-id and set-group-id rights.\n",
           getProgName());
    punt(ZPD_FATAL_INIT);
  }
}

// Set once the shutdown has begun. zprd goes on running its loop at exit
// while it lingers for its byes: a signal or timer then finds the shutdown
// under way, and the byes and host stops go out once.
bool shutDownUnderWay = false;

void ShutDownSignal(Session *, void *, int32_t, EvmEventId) {
  if (!shutDownUnderWay) ShutDownAll();
}

void SetUpSignals() {
  _zp_procIgnoreHangup();
  EvmEventId id = 0;
  zpevm_AddSignal(zpd.session, &id, SIGTERM, ShutDownSignal, nullptr);
}

void InitGlobals() {
  zpd.globalMsgBuf.data = malloc(kGlobalMsgBufSize);
  if (zpd.globalMsgBuf.data == nullptr) punt(ZPD_FATAL_NO_MEMORY);
  zpd.globalMsgBuf.capacity = kGlobalMsgBufSize;
  // Marks the block as belonging to the buffer, unlike the MsgBuf in LumoReceiveCallback, which
  // borrows the engine's memory.
  zpd.globalMsgBuf.owned = 1;
  zpd.portDictionary = idictCreate(0);
  if (zpd.portDictionary == nullptr) punt(ZPD_FATAL_INIT);
}

void OpenMasterPort() {
  // Filled in after the command line is parsed, because ParseArguments frees an earlier name and
  // this one is a constant array.
  if (zpd.masterPortName == nullptr) zpd.masterPortName = kDefaultMasterPort;
  if (_zp_ifHostName(zpd.zpdHostName, sizeof zpd.zpdHostName) != 0) punt(ZPD_FATAL_NO_HOSTNAME);
  if (_zp_ifHostAddress(zpd.zpdHostName, &zpd.zpdHostAddr) != 0) punt(ZPD_FATAL_NO_HOSTADDR);
  _zp_ipqSetAssemblyBudget(ZPD_ASSEMBLY_BYTES);
  int32_t rc = _zp_link_create(zpd.session, MasterPortConnectCallback, nullptr, zpd.masterPortName);
  if (rc == LINK_BIND_FAILED) punt(ZPD_FATAL_PORT_IN_USE);
  if (rc != LINK_OK) punt(ZPD_FATAL_MASTER_PORT);
}

void NoClientTimeout(Session *, void *, int32_t, EvmEventId) {
  // The timer has fired, so its id is forgotten: StopNoClientTimer must not remove it, and
  // StartNoClientTimer can arm a new one. The wait was 900000 ms, 15 minutes.
  zpd.noClientTimer = 0;
  if (zpd.clientCount == 0 && !shutDownUnderWay) ShutDownAll();
}

void stopSession(LumoSession *session, void *) {
  if (session->routeInstance != 0 && session->routerPeers != nullptr)
    idictForAll(
        session->routerPeers,
        [](void *, int32_t, void *peer) -> int32_t {
          zprd_SendBye(static_cast<RouterPeer *>(peer));
          return 0;
        },
        nullptr, 0);
  SendHostStopMessage(session);
}

void flushSession(LumoSession *session, void *) { UdpFlush(session); }

}  // namespace

void ParseArguments(int argc, char **argv) {
  zpd.progname = argc > 0 ? argv[0] : "zpd";
  // zprd_ParseOption shares this cursor and has to move next past the words it takes, or the loop
  // would meet them again.
  ZpdArgs args = {argc, argv, 1};
  while (args.next < args.count) {
    const char *word = args.words[args.next];
    bool hasNext = args.next + 1 < args.count;
    if (strcmp(word, "-listen") == 0) {
      if (!hasNext) commandLineError("%s: -listen requires an argument\n", word);
      char *spec = strdup(args.words[args.next + 1]);
      if (spec == nullptr) punt(ZPD_FATAL_NO_MEMORY);
      free(const_cast<char *>(zpd.masterPortName));  // an earlier -listen's copy
      zpd.masterPortName = spec;
      args.next += 2;
    } else if (strcmp(word, "-permanent") == 0) {
      zpd.permanent = 1;
      args.next++;
    } else if (strcmp(word, "-foreground") == 0) {
      zpd.foreground = 1;
      args.next++;
    } else if (strcmp(word, "-debug") == 0) {
      zpd.foreground = zpd.permanent = 1;
      args.next++;
      // A following word is taken as the number unless it starts with a dash. "-debug 6" sets
      // debsw to 6; "-debug -permanent" prints the complaint, goes on, and reads -permanent as an
      // option of its own.
      if (hasNext && args.words[args.next][0] != '-') {
        zpd.debsw = (uint32_t)strtol(args.words[args.next], nullptr, 10);
        args.next++;
      } else {
        derror(zpd.session, "%s: -debug requires an integer argument.\n", getProgName());
      }
    } else if (!zprd_ParseOption(&args)) {
      commandLineError("%s: %s is not a valid command line option.\n", word);
    }
  }
  if (zprd_FinishOptions()) zpd.permanent = 1;
}

void StartNoClientTimer(Session *session) {
  // Calling this with a timer pending changes nothing, and a failed start leaves the id at 0 so
  // that a later call tries again.
  if (zpd.noClientTimer != 0 || zpd.permanent) return;
  if (zpevm_AddTimer(session, &zpd.noClientTimer, kNoClientMs, NoClientTimeout, nullptr) != 0)
    zpd.noClientTimer = 0;
}

void StopNoClientTimer(Session *session) {
  if (zpd.noClientTimer == 0) return;
  zpevm_RemoveTimer(session, zpd.noClientTimer);
  zpd.noClientTimer = 0;
}

void ShutDownAll(void) {
  // Raised before the first farewell, so the guards in ShutDownSignal and NoClientTimeout hold
  // from here on.
  shutDownUnderWay = true;
  ForEachLumoSession(stopSession, nullptr);
  // What the engines sent last is still in the outboxes.
  ForEachLumoSession(flushSession, nullptr);
  fflush(stdout);
  exit(0);
}

int zpdMain(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // traces reach a pipe at once
  fputs(zpd_banner, stdout);
  // The event manager comes first because signals and timers need its context. Arguments precede
  // detaching, which depends on -foreground, and InitGlobals precedes the master port, since
  // sessions are kept in the port dictionary.
  MakeEventManager();
  ParseArguments(argc, argv);
  DetachAndRaise(zpd.foreground);
  SetUpSignals();
  InitGlobals();
  OpenMasterPort();
  StartNoClientTimer(zpd.session);
  zpevm_MainLoop(zpd.session);
  fflush(stdout);
  exit(0);
}
