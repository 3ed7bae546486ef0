// zpd as a child process of a test, on a port reserved for the test.
// Header-only; tests only.
//
// Ports follow the lock-file protocol of tests/support/zpd_harness.py, so
// tests in C++ and in Python running at once never share a number: numbers
// from 20000 to 31999 (a network session's port must lie below 32000, and
// the kernel's ephemeral ports start above), each claimed by a lock on
// /tmp/zephyl-test-ports/<port>.lock held until the process ends, and
// checked free for TCP and UDP. The default port 7500 is never used.
#ifndef ZEPHYL_TESTS_CLIENT_XT_ZPD_PROCESS_H
#define ZEPHYL_TESTS_CLIENT_XT_ZPD_PROCESS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace zptest {

inline bool PortIsFree(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool free = bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  close(fd);
  return free;
}

// A port free for TCP and UDP, held until the process ends; 0 when none
// was found.
inline int ReservePort() {
  const char *dir = "/tmp/zephyl-test-ports";
  mkdir(dir, 0777);
  std::mt19937 random(static_cast<unsigned>(getpid()) ^
                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int i = 0; i < 2000; i++) {
    int port = pick(random);
    std::string path = std::string(dir) + "/" + std::to_string(port) + ".lock";
    int lock = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0) continue;
    if (flock(lock, LOCK_EX | LOCK_NB) == 0 && PortIsFree(port, SOCK_STREAM) &&
        PortIsFree(port, SOCK_DGRAM)) {
      return port;  // the lock stays open: held for the life of the process
    }
    close(lock);
  }
  return 0;
}

// The address zpd binds its master port to: the first IPv4 address of this
// host's name, in network order; 0 when it has none.
inline uint32_t OwnAddress() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
  uint32_t address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

// One zpd in the foreground, its output to /dev/null, in a process group of
// its own. Killed and reaped at the latest with the object.
class Zpd {
 public:
  Zpd(std::string program, int port) : program_(std::move(program)), port_(port) {}
  Zpd(const Zpd &) = delete;
  Zpd &operator=(const Zpd &) = delete;
  ~Zpd() { Kill(); }

  std::string spec() const { return "tcp:" + std::to_string(port_); }
  std::string service() const { return std::to_string(port_); }

  // Starts the daemon and waits, at most 10 s, until its master port takes
  // connections.
  bool Start() {
    std::string listen = spec();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the test, whatever ends it
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execl(program_.c_str(), program_.c_str(), "-foreground", "-listen", listen.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && WaitReady();
  }

  // Ends the daemon at once, as a crash would, and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool WaitReady() {
    uint32_t address = OwnAddress();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = address;
      sa.sin_port = htons(static_cast<uint16_t>(port_));
      bool up = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
      close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string program_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace zptest

#endif
