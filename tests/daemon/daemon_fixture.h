// The daemon's process-wide state set up for in-process tests: an event
// manager, the envelope buffer and the port dictionary, as start-up makes
// them; and a network session record without socket or engine, enough for
// delivery to internal listens.
#ifndef ZEPHYL_TESTS_DAEMON_DAEMON_FIXTURE_H
#define ZEPHYL_TESTS_DAEMON_DAEMON_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "daemon/client.h"
#include "daemon/hosts.h"
#include "daemon/iftable.h"
#include "daemon/internal_client.h"
#include "daemon/netsession.h"
#include "daemon/zpd.h"
#include "foundation/subject.h"
#include "zephyl/zpevm.h"
#include "zephyl/zpmsg.h"

namespace daemontest {

using Bytes = std::vector<unsigned char>;

inline Bytes subject(const char *text) {
  Bytes b(1100);
  int32_t n = subjFromString(b.data(), (int32_t)b.size(), text, '.');
  b.resize(n > 0 ? (size_t)n : 0);
  return b;
}

// A message built field by field.
class Msg {
 public:
  explicit Msg(uint32_t size = 4096) : bytes_(size) { zpmsg_Init(nullptr, bytes_.data(), size); }
  Msg &str(const char *name, const char *text) { return add(name, ZPMSG_STRING, 0, text); }
  Msg &i32(const char *name, int32_t v) { return add(name, ZPMSG_INT, 4, &v); }
  Msg &sub(const char *name, const char *text) {
    Bytes s = subject(text);
    return add(name, ZPMSG_SUBJECT, 0, s.data());
  }
  Msg &msg(const char *name, const Msg &inner) { return add(name, ZPMSG_MSG, 0, inner.data()); }
  Msg &add(const char *name, uint32_t type, uint32_t size, const void *data) {
    EXPECT_EQ(0, zpmsg_Append(zpd.session, bytes_.data(), (uint32_t)bytes_.size(), name, type,
                              size, data));
    return *this;
  }
  const unsigned char *data() const { return bytes_.data(); }
  uint32_t length() const {
    uint32_t n = 0;
    zpmsg_Length(nullptr, bytes_.data(), &n);
    return n;
  }
  Bytes bytes() const { return Bytes(bytes_.begin(), bytes_.begin() + length()); }

 private:
  Bytes bytes_;
};

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (zpd.session->evmContext == nullptr) {
      ASSERT_EQ(0, zpevm_Make(&zpd.session->evmContext));
    }
    if (zpd.globalMsgBuf.data == nullptr) {
      zpd.globalMsgBuf = {malloc(2000), 2000, 1};
      zpd.portDictionary = idictCreate(0);
    }
  }

  // Runs the event loop until it has nothing due within ms.
  void runLoop(uint32_t ms = 20) {
    EvmEventId stop = 0;
    zpevm_AddTimer(zpd.session, &stop, ms, [](Session *s, void *, int32_t, EvmEventId) {
      s->terminatePending = 1;
    }, nullptr);
    zpevm_AddContextReference(zpd.session->evmContext);
    zpd.session->terminatePending = 0;
    zpevm_MainLoop(zpd.session);
    zpd.session->terminatePending = 0;
  }
};

// The interface table holds the loopback interface alone, and this host is
// "localhost": network sessions bind 127.0.0.1. Undone by
// iftab_UseEntriesForTest(nullptr, 0).
inline void useLoopbackOnly() {
  IftabEntry lo{};
  snprintf(lo.name, sizeof lo.name, "lo");
  lo.address = inet_addr("127.0.0.1");
  lo.netmask = inet_addr("255.0.0.0");
  lo.network = lo.address & lo.netmask;
  lo.broadcast = inet_addr("127.255.255.255");
  iftab_UseEntriesForTest(&lo, 1);
  snprintf(zpd.zpdHostName, sizeof zpd.zpdHostName, "localhost");
}

// A network session record with its tables and internal client, but no
// socket, engine or host listens: enough for internal delivery.
class BareSession {
 public:
  explicit BareSession(uint32_t address = htonl(0x0A000001)) {
    s_ = static_cast<LumoSession *>(calloc(1, sizeof(LumoSession)));
    s_->address = address;
    s_->broadcast = address | htonl(0xFF);
    ipAddrToStr(address, s_->hostIdText);
    s_->clients = idictCreate(0);
    MakeSessionHosts(s_);
    s_->listenTree = subListCreate();
    internal_ = MakeInternalClient(zpd.session);
    internal_->networkSession = s_;
    s_->internalClientId = clientKey(internal_);
    idictSet(s_->clients, clientKey(internal_), internal_);
  }
  ~BareSession() {
    DestroyInternalClient(internal_);
    subListDestroy(s_->listenTree);
    idictDestroy(s_->clients);
    DestroySessionHosts(s_);
    free(s_);
  }
  LumoSession *get() { return s_; }
  Client *internal() { return internal_; }

 private:
  LumoSession *s_;
  Client *internal_;
};

}  // namespace daemontest

#endif
