/* The pace of a network session's data-loss advisories.
 *
 * Every loss the engine reports becomes an advisory to each local client
 * of the session. Hosts that never answer (forged sources, a host gone
 * without a word) can make the engine report thousands a second; the
 * pacer keeps what the clients see to a handful a second without losing a
 * count: per interval at most kPerInterval advisories leave, and at most
 * one per advisory name and remote host. An event that may not leave now
 * is held, and later events of the same name and host add their "lost" to
 * it; held advisories leave at the start of the next intervals, oldest
 * first. An isolated event leaves at once, as it is.
 *
 * An advisory that leaves never overtakes the data received before the
 * loss: while the engine still holds messages made whole before it, it is
 * deferred with the engine's delivery mark and leaves once they are handed
 * over.
 *
 * The pacer is pure bookkeeping: its owner sends what Admit lets through,
 * calls NextInterval every kIntervalMs while the pacer is not idle, and
 * sends what it returns; it defers what may leave while data waits, and
 * sends what TakeDelivered returns after each delivery.
 */
#ifndef ZEPHYL_DAEMON_DATALOSS_H
#define ZEPHYL_DAEMON_DATALOSS_H

#include <stdint.h>

#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "daemon/limits.h"

class DataLossPacer {
 public:
  static constexpr uint32_t kIntervalMs = 1000;
  static constexpr uint32_t kPerInterval = ZPD_DATALOSS_PER_SECOND;  // kIntervalMs is a second

  struct Advisory {
    const char *name;  // the advisory name, a text that outlives the pacer
    uint32_t host;     // the remote host, network order
    uint32_t lost;     // the sum of the events' "lost"; 0 when none had one
  };

  // One loss event: true when its advisory may leave now, as it is.
  bool Admit(const char *name, uint32_t host, uint32_t lost);
  // Starts the next interval: the held advisories that leave now, removed
  // from the pacer.
  std::vector<Advisory> NextInterval();
  // An advisory that may leave once the data up to mark is delivered.
  void Defer(const Advisory &advisory, uint32_t mark) { deferred_.push_back({mark, advisory}); }
  bool deferring() const { return !deferred_.empty(); }
  // The deferred advisories whose marks are delivered (through(mark)),
  // oldest first, removed from the pacer.
  template <class Through>
  std::vector<Advisory> TakeDelivered(Through through) {
    std::vector<Advisory> leaving;
    while (!deferred_.empty() && through(deferred_.front().first)) {
      leaving.push_back(deferred_.front().second);
      deferred_.pop_front();
    }
    return leaving;
  }
  // Nothing sent in this interval and nothing held: no interval need run.
  bool idle() const { return sent_.empty() && held_.empty(); }

 private:
  using Key = std::pair<const char *, uint32_t>;
  bool mayLeave(const Key &key) const {
    return sent_.size() < kPerInterval && sent_.count(key) == 0;
  }

  std::set<Key> sent_;              // left in this interval
  std::map<Key, uint32_t> held_;    // waiting, with their "lost"
  std::deque<Key> order_;           // the held keys, oldest first
  std::deque<std::pair<uint32_t, Advisory>> deferred_;  // behind data, with their marks
};

#endif
