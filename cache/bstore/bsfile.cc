#include "cache/bstore/bsfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace bs {
namespace {

// Moves past the first done bytes of an iovec list (after a short transfer).
std::vector<struct iovec> Skip(const struct iovec *iov, int count, size_t done) {
  std::vector<struct iovec> rest;
  for (int i = 0; i < count; i++) {
    if (done >= iov[i].iov_len) {
      done -= iov[i].iov_len;
      continue;
    }
    rest.push_back({static_cast<char *>(iov[i].iov_base) + done, iov[i].iov_len - done});
    done = 0;
  }
  return rest;
}

size_t Total(const struct iovec *iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; i++) n += iov[i].iov_len;
  return n;
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { close(fd_); }

  ssize_t ReadAt(uint64_t offset, const struct iovec *iov, int count) override {
    return Transfer(offset, iov, count, false);
  }
  ssize_t WriteAt(uint64_t offset, const struct iovec *iov, int count) override {
    return Transfer(offset, iov, count, true);
  }
  int Sync() override { return fsync(fd_) == 0 ? 0 : errno; }

 private:
  // Repeats short transfers; a read stops at the end of the file.
  ssize_t Transfer(uint64_t offset, const struct iovec *iov, int count, bool write) {
    size_t want = Total(iov, count), done = 0;
    std::vector<struct iovec> rest(iov, iov + count);
    while (done < want) {
      off_t at = static_cast<off_t>(offset + done);
      int n = static_cast<int>(rest.size() < IOV_MAX ? rest.size() : IOV_MAX);
      ssize_t got = write ? pwritev(fd_, rest.data(), n, at) : preadv(fd_, rest.data(), n, at);
      if (got < 0) {
        if (errno == EINTR) continue;
        return -errno;
      }
      if (got == 0) {
        if (write) return -EIO;
        break;
      }
      done += static_cast<size_t>(got);
      rest = Skip(iov, count, done);
    }
    return static_cast<ssize_t>(done);
  }
  int fd_;
};

int LockedRegular(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
  // Opened non-blocking so that a FIFO at the path cannot hang the open.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

std::string Directory(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int SyncDirectory(const std::string &path) {
  int fd = open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

int WriteAll(int fd, const void *data, size_t size) {
  struct iovec iov = {const_cast<void *>(data), size};
  PosixFile writer(dup(fd));
  ssize_t n = writer.WriteAt(0, &iov, 1);
  return n < 0 ? static_cast<int>(-n) : 0;
}

class PosixFileSystem : public FileSystem {
 public:
  int OpenStore(const std::string &path, bool syncWrites, std::unique_ptr<File> *file) override {
    int flags = O_RDWR | O_CLOEXEC | O_NONBLOCK | (syncWrites ? O_SYNC : 0);
    int fd = open(path.c_str(), flags);
    if (fd < 0) return errno;
    int rc = LockedRegular(fd);
    if (rc != 0) {
      close(fd);
      return rc;
    }
    file->reset(new PosixFile(fd));
    return 0;
  }

  int CreateStore(const std::string &path, int mode, bool syncWrites, const void *contents,
                  size_t size, std::unique_ptr<File> *file) override {
    // Two rounds: when another creator publishes the file between our look
    // and our link, the second round finds it and takes its lock (or not).
    for (int round = 0; round < 2; round++) {
      int old = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (old < 0 && errno != ENOENT) return errno;
      if (old >= 0) {
        int rc = LockedRegular(old);
        if (rc != 0) {
          close(old);
          return rc;
        }
      }
      int fd = -1;
      std::string temp;
      for (int n = 0; fd < 0 && n < 100; n++) {
        temp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(n);
        fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC |
                                    (syncWrites ? O_SYNC : 0), mode);
        if (fd < 0 && errno != EEXIST) break;
      }
      int rc = fd < 0 ? errno : 0;
      if (rc == 0) rc = WriteAll(fd, contents, size);
      if (rc == 0 && fsync(fd) != 0) rc = errno;
      if (rc == 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) rc = errno;
      bool raced = false;
      if (rc == 0) {
        if (old >= 0) {
          if (rename(temp.c_str(), path.c_str()) != 0) rc = errno;
        } else if (link(temp.c_str(), path.c_str()) != 0) {
          rc = errno;
          raced = rc == EEXIST;
        }
      }
      if (fd >= 0 && (rc != 0 || old < 0)) unlink(temp.c_str());
      if (old >= 0) close(old);
      if (rc == 0) rc = SyncDirectory(path);
      if (rc == 0) {
        file->reset(new PosixFile(fd));
        return 0;
      }
      if (fd >= 0) close(fd);
      if (!raced) return rc;
    }
    return EWOULDBLOCK;
  }

  int AppendToFile(const std::string &path, const void *data, size_t size) override {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    int rc = 0;
    const char *p = static_cast<const char *>(data);
    while (rc == 0 && size > 0) {
      ssize_t n = write(fd, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = n < 0 ? errno : EIO;
        break;
      }
      p += n;
      size -= static_cast<size_t>(n);
    }
    if (rc == 0 && fsync(fd) != 0) rc = errno;
    close(fd);
    return rc;
  }
};

}  // namespace

FileSystem *PosixFileSystem() {
  static class PosixFileSystem fs;
  return &fs;
}

}  // namespace bs
