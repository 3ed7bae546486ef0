// Starting the daemon when nothing answers: a fake `zpd` placed first on
// PATH records how it was started. The specification must arrive as exactly
// one argument after "-listen", with no shell in between, standard input and
// output on /dev/null and no descriptor of ours inherited; with a host in
// the specification nothing is started at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "link/inetaddr.h"
#include "link/link.h"
#include "link/link_testing.h"

using namespace zptest;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary directory holding the fake zpd, put first on PATH for the
// test's lifetime.
class FakeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zp-daemon-start.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    dir = pattern;
    oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + oldPath).c_str(), 1);
    port = freePort();
    uint32_t addr = 0;
    ASSERT_EQ(0, getMyAddress(&addr));
    myAddr = inet_hostntoa(addr);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(dir);
  }
  // The fake records its arguments and descriptors; `extra` runs after.
  void writeFake(const std::string &extra = "") {
    std::string d = dir.string();
    std::ofstream script(dir / "zpd");
    script << "#!/bin/sh\n"
           << "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " << d << "/args.tmp\n"
           << "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\" >&3; done 3> " << d
           << "/fds\n"
           << extra << "mv " << d << "/args.tmp " << d << "/args\n";
    script.close();
    chmod((dir / "zpd").c_str(), 0755);
  }

  fs::path dir;
  std::string oldPath, myAddr;
  int port = 0;
  EvmSession evm;
};

TEST_F(FakeDaemon, SpecificationWithShellCharactersIsOneArgument) {
  writeFake();
  std::string d = dir.string();
  std::string spec = "tcp:" + std::to_string(port) + " $(touch " + d + "/a) `touch " + d +
                     "/b`; touch " + d + "/c 'q\"|&>" + d + "/x\n*";
  int leak = socket(AF_INET, SOCK_STREAM, 0);  // deliberately not close-on-exec
  char leakName[64] = "";
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(leak)).c_str(), leakName, sizeof leakName - 1);
  ASSERT_GT(n, 0);
  leakName[n] = '\0';

  Ipq *q = nullptr;
  EXPECT_EQ(LINK_NO_CONNECTION, _zp_link_open(&q, evm.get(), spec.c_str()));
  close(leak);
  EXPECT_EQ("2\n-listen\n" + spec + "\n", slurp(dir / "args"));
  for (const char *marker : {"a", "b", "c", "x"}) EXPECT_FALSE(fs::exists(dir / marker)) << marker;
  std::string fds = slurp(dir / "fds");
  EXPECT_NE(std::string::npos, fds.find("0 /dev/null")) << fds;
  EXPECT_NE(std::string::npos, fds.find("1 /dev/null")) << fds;
  EXPECT_EQ(std::string::npos, fds.find(leakName)) << fds;
}

TEST_F(FakeDaemon, HostInTheSpecificationStartsNothing) {
  writeFake();
  Ipq *q = nullptr;
  std::string spec = "tcp:" + myAddr + ":" + std::to_string(port);
  EXPECT_EQ(LINK_NO_CONNECTION, _zp_link_open(&q, evm.get(), spec.c_str()));
  EXPECT_FALSE(fs::exists(dir / "args"));
  EXPECT_FALSE(fs::exists(dir / "args.tmp"));
}

// The started daemon (here a small Python peer that answers the handshake)
// is reached by a later attempt.
TEST_F(FakeDaemon, StartedDaemonIsReachedByALaterAttempt) {
  std::ofstream serve(dir / "serve.py");
  serve << "import socket, struct, sys\n"
           "port = int(sys.argv[1].split(':')[-1])\n"
           "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
           "s.bind(('" << myAddr << "', port)); s.listen(1); s.settimeout(20)\n"
           "c, _ = s.accept(); c.settimeout(20)\n"
           "def take(n):\n"
           "    b = b''\n"
           "    while len(b) < n:\n"
           "        more = c.recv(n - len(b))\n"
           "        if not more: sys.exit(1)\n"
           "        b += more\n"
           "    return b\n"
           "c.sendall(struct.pack('>iiI', 0, 3, 0))\n"
           "take(12)\n"
           "rec = bytearray(take(64)); rec[8:10] = b'\\0\\0'\n"
           "c.sendall(rec)\n"
           "c.recv(1)\n";
  serve.close();
  writeFake("python3 " + dir.string() + "/serve.py \"$2\" </dev/null >/dev/null 2>&1 &\n");
  Ipq *q = nullptr;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(LINK_OK, _zp_link_open(&q, evm.get(), specFor(port).c_str()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ("2\n-listen\n" + specFor(port) + "\n", slurp(dir / "args"));
  _zp_link_close(q);
}

}  // namespace
