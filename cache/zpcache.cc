// zpcache: keeps the last value of chosen subjects in a record store file
// and hands it to every new listener of such a subject through the
// listener's companion inbox. The start-up order, the listener and event
// callbacks and the advisory table; the state and the store side are
// zpcache_store.h.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/zpcache_args.h"
#include "cache/zpcache_store.h"
#include "msg/zpfield.h"
#include "zephyl/zp.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace {

const char *progname = "zpcache";
ZpcacheConfig config;
ZpCache *cache = nullptr;
// Set once zp_Init has succeeded, cleared by DaemonDisconnected and tested by DaemonConnected, so
// that a connected advisory prints its line only after a disconnection.
int connected = 0;

// The closure is a flag and is never dereferenced: main registers replace subjects with the
// pointer value 1 and merge subjects with null, so the non-null test yields the replace argument.
void HandleUpdate(Session *session, const char *subject, const char *, uint32_t type,
                  uint32_t size, void *data, void *closure) {
  cache->HandleUpdate(session, subject, type, size, data, closure != nullptr);
}

// The context is the session that SendInitialValue hands over beside this function; the cast here
// must match that argument.
int32_t SendToReply(void *context, const char *reply, uint32_t type, uint32_t size,
                    const void *data) {
  return zp_Send(static_cast<Session *>(context), reply, type, size, data);
}

void SendInitialValue(Session *session, const char *subject, const char *reply, uint32_t,
                      uint32_t, void *, void *) {
  cache->SendInitialValue(session, subject, reply, SendToReply, session);
}

// Reads none of its parameters, which is why DaemonDisconnected can call it directly with nulls
// and zeros as well as the timer. A nonzero status from the cache ends the whole process with that
// status.
void SyncStore(Session *, void *, int32_t, EvmEventId) {
  int status = cache->Sync(config.syncInterval);
  if (status != 0) exit(status);
}

// Serves both SIGTERM and SIGINT. The cache is finished while the session still exists, and exit
// keeps control from returning to the main loop with a terminated session.
void Terminate(Session *session, void *, int32_t, EvmEventId) {
  cache->Finish();
  zp_Term(session);
  exit(0);
}

void DaemonDisconnected(Session *session, const char *, const char *, uint32_t, uint32_t, void *,
                        void *) {
  connected = 0;
  fprintf(stderr, "%s: The Zephyl daemon has exited, awaiting its return.\n", progname);
  fflush(stderr);
  // Syncs at once instead of waiting for the next timer tick. If this sync fails, the process
  // exits here and does not await the daemon.
  SyncStore(session, nullptr, 0, 0);
}

void DaemonConnected(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {
  if (connected) return;
  fprintf(stderr, "%s: Reconnected to the daemon, execution continues.\n", progname);
  connected = 1;
}

void IgnoreAdvisory(Session *, const char *, const char *, uint32_t, uint32_t, void *, void *) {}

void ReportDataLoss(Session *session, const char *, const char *, uint32_t type, uint32_t,
                    void *data, void *closure) {
  // The type must be tested before the cast below, since the data is a message only for ZPMSG_MSG.
  if (type != ZPMSG_MSG) return;
  const ZpMsg *advisory = static_cast<const ZpMsg *>(data);
  // Any client may publish on these subjects: a host text without its NUL
  // is not printed.
  const char *host = zpFieldText(session, advisory, "host");
  if (host == nullptr) return;
  int32_t lost = 0;
  // Asks for the count as a 32-bit integer whatever its type in the message; an advisory where
  // that fails is dropped without a line.
  if (zpmsg_GetConv(session, advisory, "lost", ZPMSG_INT, sizeof lost, &lost) != ZP_OK) return;
  fprintf(stderr, "%s: %d (cumulative) %s messages to/from host %s have been lost.\n", progname,
          lost, static_cast<const char *>(closure), host);
}

void ReportSlowConsumer(Session *, const char *, const char *, uint32_t, uint32_t, void *,
                        void *) {
  fprintf(stderr, "%s: Data is arriving faster than it can be processed.\n", progname);
  fflush(stderr);
}

struct AdvisoryAction {
  const char *subject;
  ListenProc callback;
  const char *closure;
};

// The closure is the phrase ReportDataLoss prints through %s, so a row with that callback needs a
// non-null one. The row with a null subject ends the walk in ListenToAdvisories and must stay
// last.
const AdvisoryAction advisoryActions[] = {
    {"_ZP.ERROR.SYSTEM.CLIENT.SLOWCONSUMER", ReportSlowConsumer, nullptr},
    {"_ZP.ERROR.SYSTEM.DATALOSS.INBOUND.PTP", IgnoreAdvisory, nullptr},
    {"_ZP.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST", ReportDataLoss, "in-bound point-to-point"},
    {"_ZP.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP", ReportDataLoss, "outbound point-to-point"},
    {"_ZP.ERROR.SYSTEM.DATALOSS.OUTBOUND.BCAST", ReportDataLoss, "outbound broadcast"},
    {"_ZP.WARN.SYSTEM.ZPD.DISCONNECTED", DaemonDisconnected, nullptr},
    {"_ZP.INFO.SYSTEM.ZPD.CONNECTED", DaemonConnected, nullptr},
    {"_ZP.WARN.SYSTEM.CLIENT.FASTPRODUCER", IgnoreAdvisory, nullptr},
    {nullptr, nullptr, nullptr},
};

bool ListenToAdvisories(Session *session) {
  for (const AdvisoryAction *row = advisoryActions; row->subject != nullptr; row++) {
    if (row->callback == nullptr) continue;
    Listener *listener = nullptr;
    // The const_cast only fits the text to the untyped closure parameter; ReportDataLoss casts it
    // back to const and just reads it.
    int32_t rc = zp_ListenSubject(session, &listener, row->subject, row->callback,
                                  const_cast<char *>(row->closure));
    if (rc != ZP_OK) {
      fprintf(stderr, "%s: Failed to listen to %s (%s).\n", progname, row->subject,
              zp_ErrorText(session, rc));
      return false;
    }
  }
  return true;
}

// A null setting is legal and leaves the choice to the library, but passing null to a %s
// conversion is undefined, so messages go through this.
const char *OrDefault(const char *text) { return text != nullptr ? text : "default"; }

}  // namespace

// Exit statuses: 4 for bad arguments, 1 when the session or a subject listener cannot be set up, 6
// when an advisory listener cannot, and otherwise the status the cache returned from Init,
// OpenStore or Load.
int main(int argc, char **argv) {
  progname = argv[0];
  int first = HandleArgs(argc, argv, &config, stderr);
  if (first < 0) return 4;
  // HandleArgs accepts an empty command line (it returns 1, equal to argc), so that case needs its
  // own test.
  if (argc < 2) {
    ShowUsage(stderr, progname);
    return 4;
  }
  cache = new ZpCache(progname, stderr);
  // The store is opened before the session, so a store that cannot be opened ends the program
  // without a connection having been made.
  int status = cache->Init();
  if (status == 0) status = cache->OpenStore(config.storeName, config.cacheSize);
  if (status != 0) return status;

  Session *session = nullptr;
  int32_t rc = zp_Init(&session, config.service, config.network, config.daemon);
  if (rc != ZP_OK) {
    fprintf(stderr, "%s: Failed to initialize session (service %s, network %s, daemon %s)--%s\n",
            progname, OrDefault(config.service), OrDefault(config.network),
            OrDefault(config.daemon), zp_ErrorText(nullptr, rc));
    cache->CloseStore();
    return 1;
  }
  // Set by hand because the advisory listeners are registered only further down.
  connected = 1;
  EvmEventId id = 0;
  // The id is overwritten by each registration and never read: these events stay in place until
  // the process ends.
  zpevm_AddSignal(session, &id, SIGTERM, Terminate, reinterpret_cast<void *>(SIGTERM));
  zpevm_AddSignal(session, &id, SIGINT, Terminate, reinterpret_cast<void *>(SIGINT));
  rc = zpevm_AddRepeatingTimer(session, &id, config.syncInterval, SyncStore, cache->store());
  // Not fatal: without the timer the store is still synced when the daemon disconnects, and
  // Terminate still finishes the cache.
  if (rc != ZPEVM_OK) {
    fprintf(stderr, "%s: Unable to add timer event to sync %s (%s). %s", progname,
            config.storeName, zpevm_ErrorText(session, rc), "Execution continues...");
  }
  // Comes before any listener is registered, so the first update or request already meets the
  // values kept in the file.
  status = cache->Load();
  if (status != 0) return status;
  if (!ListenToAdvisories(session)) return 6;

  std::vector<ZpcacheSubject> subjects;
  if (!HandleSubjects(argc, argv, first, &subjects, stderr)) return 4;
  for (const ZpcacheSubject &s : subjects) {
    Listener *listener = nullptr;
    rc = zp_ListenSubject(session, &listener, s.subject, HandleUpdate,
                          s.replace ? reinterpret_cast<void *>(1) : nullptr);
    if (rc != ZP_OK) {
      fprintf(stderr, "%s: Error: %s listening to %s\n", progname, zp_ErrorText(session, rc),
              s.subject);
      cache->CloseStore();
      return 1;
    }
    // Each subject gets two listeners: the one above takes in new values, and this one, on the
    // prefixed subject, answers a listener's arrival by sending the kept value to its reply inbox.
    std::string advisory = std::string(ZpCache::kListenPrefix) + s.subject;
    rc = zp_ListenSubject(session, &listener, advisory.c_str(), SendInitialValue, nullptr);
    if (rc != ZP_OK) {
      fprintf(stderr, "%s: error %s listening to %s\n", progname, zp_ErrorText(session, rc),
              advisory.c_str());
      cache->CloseStore();
      return 1;
    }
  }
  fprintf(stderr, "%s: Beginning\n", progname);
  // All callbacks run from this loop. The usual way out is the exit call in Terminate or
  // SyncStore, not the return below.
  zp_MainLoop(session);
  return 0;
}
