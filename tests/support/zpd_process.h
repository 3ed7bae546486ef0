// zpd as a child process for C++ tests on one host, and the port numbers
// they use.
//
// Ports: reservePort() claims a number from 20000 to 31999 with a lock file
// under /tmp/zephyl-test-ports, held until the process ends, and checks it
// free for TCP and UDP: the same scheme as support/zpd_harness.py, so tests
// in Python and C++ run in parallel never share a port. 7500 is never used.
//
// Ownership: a ZpdProcess owns its child and kills it (SIGKILL) when it is
// destroyed, also after a failed assertion. Every wait is bounded.
#ifndef ZEPHYL_TESTS_SUPPORT_ZPD_PROCESS_H
#define ZEPHYL_TESTS_SUPPORT_ZPD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace zptest {

int reservePort();

// This host's first IPv4 address, where zpd opens its master port (network
// order).
uint32_t ownAddress();

class ZpdProcess {
 public:
  // Starts `zpd -foreground -listen tcp:<port>` and waits until its master
  // port answers; ok() tells whether it did.
  ZpdProcess(const std::string &zpd, int port, const std::vector<std::string> &extra = {});
  ~ZpdProcess();
  ZpdProcess(const ZpdProcess &) = delete;
  ZpdProcess &operator=(const ZpdProcess &) = delete;

  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string spec() const { return "tcp:" + std::to_string(port_); }
  std::string service() const { return std::to_string(port_); }

  // Sends sig and waits (bounded) for the end; true when it ended.
  bool stop(int sig);

 private:
  pid_t pid_ = -1;
  int port_;
  bool ok_ = false;
};

// Whether something accepts on this host's address at port, within ms.
bool portAnswers(int port, int timeoutMs);

// The processes whose command line is exactly argv (for a daemon that
// another program started and that detached itself).
std::vector<pid_t> findProcesses(const std::vector<std::string> &argv);

}  // namespace zptest

#endif
