// Host advisories and the remote host table of one network session.
//
// How daemons meet: when B starts it broadcasts HOST.START. Every announced
// daemon A records B and answers with HOST.STATUS to B alone. B, hearing of
// an unknown A, tells its local clients "Host start", records A and answers
// A in turn, which A takes as a refresh. From then on each side's periodic
// status restarts the other's 300000 ms timer; HOST.STOP forgets a host at
// once.
#include "daemon/hosts_table.h"

#include <cstring>
#include <new>

#include "link/inetaddr.h"
#include "msg/zpfield.h"
#include "platform/clock.h"
#include "zephyl/zpevm.h"

uint32_t EvmHostsPort::now() { return _zp_sysWallSeconds(); }

int32_t EvmHostsPort::addTimer(EvmEventId *id, uint32_t ms, bool repeating, EvmProc proc,
                               void *closure) {
  return repeating ? zpevm_AddRepeatingTimer(session_, id, ms, proc, closure)
                   : zpevm_AddTimer(session_, id, ms, proc, closure);
}

int32_t EvmHostsPort::resetTimer(EvmEventId id, uint32_t ms) {
  return zpevm_ResetTimer(session_, id, ms);
}

void EvmHostsPort::removeTimer(EvmEventId id) { zpevm_RemoveTimer(session_, id); }

HostTable *HostTable::Create(HostsPort *port, Session *session, uint32_t address,
                             uint32_t network) {
  IDict *hosts = idictCreate(0);
  if (hosts == nullptr) return nullptr;
  HostTable *table = new (std::nothrow) HostTable(port, session, address, network, hosts);
  if (table == nullptr) idictDestroy(hosts);
  return table;
}

HostTable::HostTable(HostsPort *port, Session *session, uint32_t address, uint32_t network,
                     IDict *remoteHosts)
    : port_(port), session_(session), address_(address), network_(network),
      remoteHosts_(remoteHosts) {}

HostTable::~HostTable() {
  if (statusTimer_ != 0) port_->removeTimer(statusTimer_);
  // Nothing is deleted from the table during the walk: each record is freed
  // and the table goes whole afterwards.
  idictForAll(
      remoteHosts_,
      [](void *, int32_t, void *value) -> int32_t {
        RemoteHost *host = static_cast<RemoteHost *>(value);
        host->table->FreeRemoteHost(host);
        return 0;
      },
      nullptr, 0);
  idictDestroy(remoteHosts_);
}

void HostTable::SendOwnAdvisory(HostAdvKind kind, int scope, uint32_t destination) {
  unsigned char msg[HOST_ADV_SIZE];
  unsigned char subj[HOST_ADV_SUBJ_SIZE];
  uint32_t uptime = port_->now() - startTime_;
  if (BuildHostAdvisory(session_, msg, subj, kind, address_, network_, uptime) != ZP_OK) return;
  port_->publish(subj, msg, scope, destination);
}

void HostTable::SendRemoteAdvisory(HostAdvKind kind, uint32_t address) {
  unsigned char msg[HOST_ADV_SIZE];
  unsigned char subj[HOST_ADV_SUBJ_SIZE];
  if (BuildRemoteHostAdvisory(session_, msg, subj, kind, address) != ZP_OK) return;
  port_->publish(subj, msg, HostsPort::kLocal, 0);
}

void HostTable::SendHostStartMessage() {
  // A start time of 0 means stopped, so a clock at the epoch still counts.
  uint32_t now = port_->now();
  startTime_ = now != 0 ? now : 1;
  SendOwnAdvisory(HOST_ADV_START, HostsPort::kNetwork, 0);
  // Armed also when the advisory could not be sent; a restart re-arms the
  // timer already running rather than adding a second one.
  if (statusTimer_ != 0 && port_->resetTimer(statusTimer_, kStatusInterval) == 0) return;
  statusTimer_ = 0;
  EvmEventId id = 0;
  if (port_->addTimer(&id, kStatusInterval, true, HostStatusTimer, this) == 0) statusTimer_ = id;
}

void HostTable::SendHostStatusMessage(uint32_t destination) {
  // The periodic status also reaches this host's local listeners; an answer
  // to one new host goes to that host alone.
  int scope = destination == 0 ? HostsPort::kNetwork | HostsPort::kLocal : HostsPort::kNetwork;
  SendOwnAdvisory(HOST_ADV_STATUS, scope, destination);
}

void HostTable::SendHostStopMessage() {
  startTime_ = 0;
  SendOwnAdvisory(HOST_ADV_STOP, HostsPort::kNetwork, 0);
  if (statusTimer_ != 0) port_->removeTimer(statusTimer_);
  statusTimer_ = 0;
}

void HostTable::HostStatusTimer(Session *, void *closure, int32_t, EvmEventId) {
  static_cast<HostTable *>(closure)->SendHostStatusMessage(0);
}

void HostTable::Heard(HostAdvKind kind, uint32_t source, uint32_t type, uint32_t size,
                      const void *data) {
  if (type != ZPMSG_MSG || data == nullptr || zpmsg_Validate(data, size) != ZP_OK) return;
  uint32_t address;
  if (!zpFieldCopy(session_, data, "hostaddr", ZPMSG_IPDATA, &address, sizeof address)) return;
  // Only a daemon speaks for itself: an advisory naming another host than
  // the one that sent the packet neither invents nor ends a host. Copies
  // forwarded by a routing daemon never reach these listens (they carry
  // route hops); if routing ever hands one over, it is exempted here, by
  // its route origin, before this comparison.
  if (address != source || address == address_) return;
  switch (kind) {
    case HOST_ADV_STATUS:
      UpdateRemoteHost(address);
      break;
    case HOST_ADV_START:
      RemoteHostStarted(address);
      break;
    case HOST_ADV_STOP:
      RemoveRemoteHost(address);
      port_->hostGone(address);
      break;
  }
}

RemoteHost *HostTable::Find(uint32_t address) const {
  return static_cast<RemoteHost *>(idictGet(remoteHosts_, _zp_inetHostKey(address)));
}

void HostTable::UpdateRemoteHost(uint32_t address) {
  RemoteHost *host = Find(address);
  if (host == nullptr) {
    if (full(address)) return;
    GenerateHostStartMessage(address);
    RemoteHostStarted(address);
    return;
  }
  if (port_->resetTimer(host->timeoutTimer, kHostTimeout) == 0) return;
  // The timer could not be restarted: arm a new one, else forget the host
  // rather than keep it forever.
  EvmEventId id = 0;
  if (port_->addTimer(&id, kHostTimeout, false, RemoteHostTimeout, host) == 0) {
    port_->removeTimer(host->timeoutTimer);
    host->timeoutTimer = id;
  } else {
    RemoveRemoteHost(address);
  }
}

bool HostTable::full(uint32_t address) {
  if (idictNumItems(remoteHosts_) < kHostLimit) return false;
  port_->tableFull(address);
  return true;
}

void HostTable::RemoteHostStarted(uint32_t address) {
  if (Find(address) == nullptr && (full(address) || AddRemoteHost(address) == nullptr)) return;
  UpdateRemoteHost(address);
  if (announced()) SendHostStatusMessage(address);
}

RemoteHost *HostTable::AddRemoteHost(uint32_t address) {
  // Neither key can be stored: 0 reads as "nothing stored", the other marks
  // an empty slot.
  if (address == 0 || _zp_inetHostKey(address) == IDICT_EMPTY_KEY) return nullptr;
  RemoteHost *host = new (std::nothrow) RemoteHost{this, 0, address};
  if (host == nullptr) return nullptr;
  if (port_->addTimer(&host->timeoutTimer, kHostTimeout, false, RemoteHostTimeout, host) != 0) {
    delete host;
    return nullptr;
  }
  if (idictSet(remoteHosts_, _zp_inetHostKey(address), host) == 0) {
    FreeRemoteHost(host);
    return nullptr;
  }
  return host;
}

void HostTable::RemoveRemoteHost(uint32_t address) {
  RemoteHost *host = Find(address);
  if (host == nullptr) return;
  idictDelete(remoteHosts_, _zp_inetHostKey(address), nullptr);
  FreeRemoteHost(host);
}

void HostTable::FreeRemoteHost(RemoteHost *host) {
  if (host->timeoutTimer != 0) port_->removeTimer(host->timeoutTimer);
  delete host;
}

void HostTable::GenerateHostStartMessage(uint32_t address) {
  SendRemoteAdvisory(HOST_ADV_START, address);
}

void HostTable::RemoteHostTimeout(Session *, void *closure, int32_t, EvmEventId) {
  RemoteHost *host = static_cast<RemoteHost *>(closure);
  host->timeoutTimer = 0;  // a one-shot timer that has fired
  HostTable *table = host->table;
  uint32_t address = host->address;
  table->SendRemoteAdvisory(HOST_ADV_STOP, address);
  table->RemoveRemoteHost(address);
  table->port_->hostGone(address);
}

int32_t HostTable::AppendHosts(Session *session, ZpMsg *msg, uint32_t size,
                               bool (*skip)(void *, uint32_t), void *closure) const {
  struct Walk {
    Session *session;
    ZpMsg *msg;
    uint32_t size;
    bool (*skip)(void *, uint32_t);
    void *closure;
    int32_t result;
  } walk{session, msg, size, skip, closure, 0};
  idictForAll(
      remoteHosts_,
      [](void *arg, int32_t, void *value) -> int32_t {
        Walk *w = static_cast<Walk *>(arg);
        uint32_t address = static_cast<RemoteHost *>(value)->address;
        if (w->skip != nullptr && w->skip(w->closure, address)) return 0;
        w->result = zpmsg_Append(w->session, w->msg, w->size, nullptr, ZPMSG_IPDATA, 4, &address);
        return w->result != 0;
      },
      &walk, 0);
  return walk.result;
}
