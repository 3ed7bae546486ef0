// This host's announcements on one network session and the table of the
// other daemons heard there.
//
// A network session owns one HostTable. It calls SendHostStartMessage when
// the session starts or restarts, SendHostStopMessage when it stops, Heard
// for every host advisory that reaches its internal listens, and destroys
// the table with the session. While announced (start time nonzero) the table
// broadcasts HOST.STATUS every 90000 ms and answers each newly heard daemon
// with a HOST.STATUS of its own; a remote daemon that says nothing for
// 300000 ms is forgotten, and the local clients hear "Host timeout".
//
// The table reaches the rest of the daemon only through its HostsPort:
// publishing advisories, the clock and timers, and the routing hook. The
// port outlives the table.
//
// Ownership: the table owns its RemoteHost records and their timers and
// frees them when a host stops, times out, or the table is destroyed.
//
// Loop rule: one thread. Every entry runs inside an event manager callback
// of the daemon. Port calls may publish and build envelopes but must not
// destroy the table; the table never calls back into itself from a port call.
#ifndef ZEPHYL_DAEMON_HOSTS_TABLE_H
#define ZEPHYL_DAEMON_HOSTS_TABLE_H

#include <cstdint>

#include "daemon/hosts_adv.h"
#include "daemon/limits.h"
#include "foundation/idict.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

// What the host table needs from its network session.
class HostsPort {
 public:
  // Where an advisory goes; publish may be given both.
  enum Scope { kNetwork = 1, kLocal = 2 };
  // Wraps the advisory in an "A" envelope and hands it on: with kNetwork to
  // destination (0: every host of the network, seen first by the routing
  // code of a routed session), with kLocal to this host's local clients.
  // Sends nothing when the envelope cannot be built.
  virtual void publish(const void *subject, const ZpMsg *advisory, int scope,
                       uint32_t destination) = 0;
  // A remote daemon stopped or timed out; the routing code forgets the
  // sessions of that host here. Nothing in a daemon without routing.
  virtual void hostGone(uint32_t address) { (void)address; }
  // A new host was heard while the table holds kHostLimit hosts: it is
  // neither recorded nor answered. The port reports it (at most once a
  // minute).
  virtual void tableFull(uint32_t address) { (void)address; }
  // Wall-clock seconds.
  virtual uint32_t now() = 0;
  // Timers on the daemon's loop, as zpevm_AddTimer, zpevm_AddRepeatingTimer,
  // zpevm_ResetTimer and zpevm_RemoveTimer: 0 on success.
  virtual int32_t addTimer(EvmEventId *id, uint32_t ms, bool repeating, EvmProc proc,
                           void *closure) = 0;
  virtual int32_t resetTimer(EvmEventId id, uint32_t ms) = 0;
  virtual void removeTimer(EvmEventId id) = 0;

 protected:
  ~HostsPort() = default;
};

// A HostsPort whose clock and timers are time() and the event manager of a
// session; publish and hostGone are left to the network session.
class EvmHostsPort : public HostsPort {
 public:
  explicit EvmHostsPort(Session *session) : session_(session) {}
  uint32_t now() override;
  int32_t addTimer(EvmEventId *id, uint32_t ms, bool repeating, EvmProc proc,
                   void *closure) override;
  int32_t resetTimer(EvmEventId id, uint32_t ms) override;
  void removeTimer(EvmEventId id) override;

 protected:
  ~EvmHostsPort() = default;

 private:
  Session *session_;
};

class HostTable;

// One other daemon heard on the network session.
struct RemoteHost {
  HostTable *table;          // the table that holds it
  EvmEventId timeoutTimer;   // the 300000 ms timer; 0 once it has fired
  uint32_t address;          // network order: "hostaddr" of its advisories
};

class HostTable {
 public:
  static constexpr uint32_t kStatusInterval = 90000;   // ms between HOST.STATUS
  static constexpr uint32_t kHostTimeout = 300000;     // ms of silence that ends a host
  // The most remote hosts recorded, so that advisories from forged sources
  // cannot grow the table (and the answers to them) without end.
  static constexpr int32_t kHostLimit = ZPD_HOST_LIMIT;

  // session: for message calls. address, network: this host's address on
  // the network session and its network (broadcast AND netmask), network
  // order. Create returns nullptr when memory runs out.
  static HostTable *Create(HostsPort *port, Session *session, uint32_t address, uint32_t network);
  ~HostTable();
  HostTable(const HostTable &) = delete;
  HostTable &operator=(const HostTable &) = delete;

  // Announces this host (HOST.START, broadcast) and starts the status timer.
  void SendHostStartMessage();
  // HOST.STATUS to one host (an answer), or with 0 to the network and the
  // local clients.
  void SendHostStatusMessage(uint32_t destination);
  // Says HOST.STOP (broadcast) and stops the status timer.
  void SendHostStopMessage();

  // A host advisory from the network: kind from its subject, source the
  // address of the host that sent the packet, type, size and data the
  // envelope's "data" field. Ignored unless data is a message whose
  // "hostaddr" is a 4-byte address equal to source.
  void Heard(HostAdvKind kind, uint32_t source, uint32_t type, uint32_t size, const void *data);

  // Seconds of the last HOST.START; 0 while stopped.
  uint32_t startTime() const { return startTime_; }
  bool announced() const { return startTime_ != 0; }
  uint32_t address() const { return address_; }
  // The remote hosts, in the table's walk order.
  const IDict *remoteHosts() const { return remoteHosts_; }
  RemoteHost *Find(uint32_t address) const;

  // Appends one unnamed 4-byte ZPMSG_IPDATA per remote host, in the
  // table's walk order, leaving out those for which skip (when given)
  // says true: 0, or the code of the first append that failed.
  int32_t AppendHosts(Session *session, ZpMsg *msg, uint32_t size,
                      bool (*skip)(void *closure, uint32_t address) = nullptr,
                      void *closure = nullptr) const;

 private:
  HostTable(HostsPort *port, Session *session, uint32_t address, uint32_t network,
            IDict *remoteHosts);

  void UpdateRemoteHost(uint32_t address);
  void RemoteHostStarted(uint32_t address);
  // True (and the port told) when a new host cannot be recorded.
  bool full(uint32_t address);
  RemoteHost *AddRemoteHost(uint32_t address);
  void RemoveRemoteHost(uint32_t address);
  void GenerateHostStartMessage(uint32_t address);
  void SendOwnAdvisory(HostAdvKind kind, int scope, uint32_t destination);
  void SendRemoteAdvisory(HostAdvKind kind, uint32_t address);
  void FreeRemoteHost(RemoteHost *host);
  static void HostStatusTimer(Session *, void *closure, int32_t, EvmEventId);
  static void RemoteHostTimeout(Session *, void *closure, int32_t, EvmEventId);

  HostsPort *port_;
  Session *session_;
  uint32_t address_;
  uint32_t network_;
  uint32_t startTime_ = 0;
  EvmEventId statusTimer_ = 0;
  IDict *remoteHosts_;  // address -> RemoteHost
};

#endif
