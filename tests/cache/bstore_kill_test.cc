// A writer process killed with SIGKILL at random moments, over and over on
// one real store file: after each kill the file opens without repair and
// holds every record whose append the writer had reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "bstest.h"
#include "tempdir.h"

namespace bstest {
namespace {

const size_t kSizes[] = {1, 100, 480, 481, 1200, 3000, 7000};

size_t SizeOf(uint32_t id) { return kSizes[id % std::size(kSizes)]; }

// Reports, one 9-byte message each: 'A' id number after an append returned,
// 'D' id number before a delete starts.
void Report(int fd, char what, uint32_t id, uint32_t number) {
  uint8_t msg[9] = {uint8_t(what)};
  memcpy(msg + 1, &id, 4);
  memcpy(msg + 5, &number, 4);
  if (write(fd, msg, sizeof msg) != sizeof msg) _exit(3);
}

// The writer: appends records from firstId on, deleting one in three of the
// records it made, until it is killed.
[[noreturn]] void Writer(const std::string &path, uint32_t firstId, int fd) {
  BsHandle *h = nullptr;
  if (bsOpen(&h, path.c_str(), 0, 0) != BS_OK) _exit(2);
  std::mt19937 rng(firstId);
  std::vector<std::pair<uint32_t, uint32_t>> mine;
  for (uint32_t id = firstId;; id++) {
    Bytes data = Payload(id, SizeOf(id));
    uint32_t n = 0;
    if (bsAppend(h, &n, data.data(), int32_t(data.size()), 34, 0) != BS_OK) _exit(4);
    Report(fd, 'A', id, n);
    mine.push_back({id, n});
    if (rng() % 3 == 0) {
      size_t pick = rng() % mine.size();
      Report(fd, 'D', mine[pick].first, mine[pick].second);
      if (bsDelete(h, mine[pick].second) != BS_OK) _exit(5);
      mine.erase(mine.begin() + pick);
    }
  }
}

TEST(StoreKill, WriterKilledAtRandomMomentsLosesNothingReported) {
  TempDir dir("bstore_kill");
  std::string path = dir / "store.db";
  BsHandle *h = nullptr;
  ASSERT_EQ(BS_OK, bsCreate(&h, path.c_str(), 0600, 0));
  ASSERT_EQ(BS_OK, bsClose(h));

  std::map<uint32_t, uint32_t> live;  // record number -> id, as reported
  std::mt19937 rng(12345);
  uint32_t nextId = 1;
  for (int round = 0; round < 25; round++) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Writer(path, nextId, fds[1]);
    }
    close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
    uint8_t msg[9];
    uint32_t reported = 0;
    while (read(fds[0], msg, sizeof msg) == sizeof msg) {
      uint32_t id, number;
      memcpy(&id, msg + 1, 4);
      memcpy(&number, msg + 5, 4);
      if (msg[0] == 'A') {
        live[number] = id;
        nextId = id + 1;
        reported++;
      } else {
        live.erase(number);  // may or may not have happened
      }
    }
    close(fds[0]);

    ASSERT_EQ(BS_OK, bsOpen(&h, path.c_str(), 0, 0));
    EXPECT_FALSE(h->repaired);
    int32_t rc = -1;
    std::map<uint32_t, Seen> seen = ScanAll(h, &rc);
    ASSERT_EQ(BS_OK, rc);
    for (const auto &[number, id] : live) {
      auto it = seen.find(number);
      ASSERT_NE(seen.end(), it) << "record " << number << " (id " << id << ") lost";
      EXPECT_EQ(Payload(id, SizeOf(id)), it->second.data);
    }
    // Records deleted while the writer was killed may still be there:
    // the next round's writer knows nothing of them, so free them now.
    for (const auto &[number, s] : seen) {
      if (live.count(number) == 0) {
        EXPECT_EQ(BS_OK, bsDelete(h, number));
      }
    }
    ASSERT_EQ(BS_OK, bsClose(h));
    nextId += 1000;  // an append the writer made but never reported
  }
  EXPECT_FALSE(std::filesystem::exists(path + bs::kDamageSuffix));
}

}  // namespace
}  // namespace bstest
