// Helpers shared by the engine's tests: numbered messages that can be checked
// for integrity, hand-built packets, and looks into an engine's records.
#ifndef ZEPHYL_TESTS_LUMO_LUMOTEST_H
#define ZEPHYL_TESTS_LUMO_LUMOTEST_H

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundation/zppkt.h"
#include "lumo/lumo_int.h"
#include "lumo/simnet.h"

namespace lumotest {

// A message of size bytes that names its sender and number in its first 8
// bytes (when it has room) and fills the rest with a pattern of both.
inline std::vector<uint8_t> Message(uint32_t sender, uint32_t n, size_t size) {
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < size; i++) m[i] = (uint8_t)(i * 31 + sender * 7 + n * 13);
  if (size >= 8) {
    zp_set_u32(m.data(), sender);
    zp_set_u32(m.data() + 4, n);
  }
  return m;
}

// A packet header as a peer would send it.
inline std::vector<uint8_t> Header(int16_t type, uint32_t source, uint32_t destination,
                                   uint32_t seq, uint32_t incarnation = 1) {
  std::vector<uint8_t> p(LUMO_HEADER_SIZE);
  zp_set_u32(&p[LUMO_OFF_MAGIC], LUMO_MAGIC);
  zp_set_ipaddr(&p[LUMO_OFF_SOURCE], source);
  zp_set_u32(&p[LUMO_OFF_INCARNATION], incarnation);
  zp_set_ipaddr(&p[LUMO_OFF_DESTINATION], destination);
  zp_set_i16(&p[LUMO_OFF_TYPE], type);
  zp_set_u32(&p[LUMO_OFF_SEQUENCE], seq);
  return p;
}

// A data packet (type 1 or 6) carrying payload as fragment index of total.
inline std::vector<uint8_t> DataPacket(int16_t type, uint32_t source, uint32_t destination,
                                       uint32_t seq, const std::vector<uint8_t> &payload,
                                       uint32_t index = 0, uint32_t total = 0,
                                       uint32_t incarnation = 1) {
  std::vector<uint8_t> p = Header(type, source, destination, seq, incarnation);
  p.resize(LUMO_DATA_HEADER_SIZE);
  zp_set_u32(&p[LUMO_OFF_TOTAL_LENGTH], index == 0 && total == 0 ? payload.size() : total);
  zp_set_i16(&p[LUMO_OFF_FRAGMENT_LENGTH], (int32_t)payload.size());
  zp_set_u16(&p[LUMO_OFF_FRAGMENT_INDEX], index);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The i-th of many made-up hosts, 10.1.x.y: a source nobody on the simulated
// network has.
inline uint32_t Forged(uint32_t i) { return htonl(0x0A010000u + i); }

inline LumoHost *HostOf(simnet::SimNet &net, int at, int peer) {
  return find_host(net.engine(at), simnet::AddressOf(peer));
}

inline size_t ListLength(const ListOpList &list) {
  size_t n = 0;
  for (const ListOpElem *e = list.head; e != nullptr; e = e->next) n++;
  return n;
}

// The nodes of a packet list, checked against its count.
inline size_t ListLength(const LumoPacketList &list) {
  size_t n = ListLength(list.nodes);
  EXPECT_EQ(n, list.count);
  return n;
}

// Packets of one type in the capture log, optionally only those from one engine.
inline std::vector<simnet::Captured> Sent(const simnet::SimNet &net, int16_t type, int from = -1) {
  std::vector<simnet::Captured> out;
  for (const auto &c : net.capture) {
    if (c.type() == type && (from < 0 || c.from == from)) out.push_back(c);
  }
  return out;
}

inline size_t CountEvents(simnet::SimNet &net, int at, int32_t code) {
  size_t n = 0;
  for (const auto &e : net.events(at)) n += e.code == code;
  return n;
}

}  // namespace lumotest

#endif
