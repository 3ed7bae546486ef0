// zpd as a child process, and port reservations (see zpd_process.h).
#include "support/zpd_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace zptest {

namespace {

// Port claims rest on two checks, a lock between cooperating test processes and a trial bind
// against everyone else. A claimed number goes to the ZpdProcess constructor, which forks the
// daemon and polls its port through portAnswers before it sets ok_. From then on pid_ decides who
// must reap the child: stop() clears it after a successful wait, and the destructor acts only
// while it is still positive.
const char kPortLocks[] = "/tmp/zephyl-test-ports";

// Binding the wildcard address without SO_REUSEADDR fails if the port is taken on any local IPv4
// address.
bool portFree(int port, int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons((uint16_t)port);
  bool free = bind(fd, (sockaddr *)&sa, sizeof sa) == 0;
  close(fd);
  return free;
}

}  // namespace

int reservePort() {
  mkdir(kPortLocks, 0777);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 31999);
  for (int i = 0; i < 2000; i++) {
    int port = pick(random);
    std::string path = std::string(kPortLocks) + "/" + std::to_string(port) + ".lock";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // flock belongs to the open file, so a second call in this same process is refused a number it
    // already holds.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && portFree(port, SOCK_STREAM) &&
        portFree(port, SOCK_DGRAM))
      return port;  // the lock stays held until the process ends
    close(fd);
  }
  return -1;
}

uint32_t ownAddress() {
  char name[256] = "";
  gethostname(name, sizeof name - 1);
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_INET;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr)
    return htonl(INADDR_LOOPBACK);
  uint32_t addr = ((sockaddr_in *)found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return addr;
}

bool portAnswers(int port, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ownAddress();
  sa.sin_port = htons((uint16_t)port);
  do {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool answered = connect(fd, (sockaddr *)&sa, sizeof sa) == 0;
    close(fd);
    // The test comes after the attempt, so even a timeout of 0 tries once.
    if (answered) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ZpdProcess::ZpdProcess(const std::string &zpd, int port, const std::vector<std::string> &extra)
    : port_(port) {
  // Built before the fork; the child's argv only points into these strings, so they must outlive
  // execv.
  std::vector<std::string> args = {zpd, "-foreground", "-listen", spec()};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = fork();
  if (pid_ == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(zpd.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent sees a
    // failed exec only as a port that never answers.
    _exit(127);
  }
  ok_ = pid_ > 0 && portAnswers(port, 10000);
}

bool ZpdProcess::stop(int sig) {
  if (pid_ <= 0) return true;
  kill(pid_, sig);
  // 500 rounds of 20 ms give about 10 s; on timeout pid_ stays set, leaving the SIGKILL to the
  // destructor.
  for (int i = 0; i < 500; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

ZpdProcess::~ZpdProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::vector<pid_t> findProcesses(const std::vector<std::string> &argv) {
  std::string wanted;
  // Matches the layout of /proc cmdline, where a NUL ends each argument: {"zpd", "-listen"}
  // becomes 12 bytes.
  for (const std::string &a : argv) wanted += a + '\0';
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent *e = readdir(proc)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly numeric, such as "self".
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::stringstream text;
    text << in.rdbuf();
    if (text.str() == wanted) found.push_back((pid_t)pid);
  }
  closedir(proc);
  return found;
}

}  // namespace zptest
