#include "platform/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

size_t Total(const struct iovec *iov, int count) {
  size_t n = 0;
  for (int i = 0; i < count; i++) n += iov[i].iov_len;
  return n;
}

// The buffers after the first done bytes (after a short transfer).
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

// Repeats short transfers; a read stops at the end of the file.
ssize_t Transfer(int fd, uint64_t offset, const struct iovec *iov, int count, bool write) {
  size_t want = Total(iov, count), done = 0;
  std::vector<struct iovec> rest(iov, iov + count);
  while (done < want) {
    off_t at = static_cast<off_t>(offset + done);
    int n = static_cast<int>(rest.size() < IOV_MAX ? rest.size() : IOV_MAX);
    ssize_t got = write ? pwritev(fd, rest.data(), n, at) : preadv(fd, rest.data(), n, at);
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

// A regular file, locked, back in blocking mode (it was opened non-blocking
// so that a FIFO at the path cannot hang the open).
int LockRegular(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno;
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

int SyncDirectoryOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// A new file beside path holding contents, on disk and locked; its name in
// *temp.
int WriteTemporary(const std::string &path, int mode, int syncWrites, const void *contents,
                   size_t size, std::string *temp, int *fd) {
  *fd = -1;
  for (int n = 0; *fd < 0 && n < 100; n++) {
    *temp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(n);
    *fd = open(temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC |
                                  (syncWrites ? O_SYNC : 0), mode);
    if (*fd < 0 && errno != EEXIST) return errno;
  }
  if (*fd < 0) return EEXIST;
  struct iovec iov = {const_cast<void *>(contents), size};
  ssize_t written = Transfer(*fd, 0, &iov, 1, true);
  int rc = written < 0 ? static_cast<int>(-written) : 0;
  if (rc == 0 && fsync(*fd) != 0) rc = errno;
  if (rc == 0 && flock(*fd, LOCK_EX | LOCK_NB) != 0) rc = errno;
  if (rc != 0) {
    unlink(temp->c_str());
    close(*fd);
    *fd = -1;
  }
  return rc;
}

}  // namespace

extern "C" int _zp_fileOpenLocked(const char *path, int syncWrites, int *fd) {
  *fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK | (syncWrites ? O_SYNC : 0));
  if (*fd < 0) return errno;
  int rc = LockRegular(*fd);
  if (rc != 0) {
    close(*fd);
    *fd = -1;
  }
  return rc;
}

extern "C" int _zp_fileCreateLocked(const char *path, int mode, int syncWrites,
                                    const void *contents, size_t size, int *fd) {
  *fd = -1;
  // Two rounds: when another creator publishes the file between our look and
  // our link, the second round finds it and takes its lock, or does not.
  for (int round = 0; round < 2; round++) {
    int old = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0 && errno != ENOENT) return errno;
    if (old >= 0) {
      int rc = LockRegular(old);
      if (rc != 0) {
        close(old);
        return rc;
      }
    }
    std::string temp;
    int fresh = -1;
    int rc = WriteTemporary(path, mode, syncWrites, contents, size, &temp, &fresh);
    bool raced = false;
    if (rc == 0) {
      // Over a file we hold, rename; where there was none, link, which never
      // replaces a file someone else has just made.
      if (old >= 0) {
        if (rename(temp.c_str(), path) != 0) rc = errno;
      } else if (link(temp.c_str(), path) != 0) {
        rc = errno;
        raced = rc == EEXIST;
      }
      if (rc != 0 || old < 0) unlink(temp.c_str());
      if (rc == 0) rc = SyncDirectoryOf(path);
    }
    if (old >= 0) close(old);
    if (rc == 0) {
      *fd = fresh;
      return 0;
    }
    if (fresh >= 0) close(fresh);
    if (!raced) return rc;
  }
  return EWOULDBLOCK;
}

extern "C" int _zp_fileAppend(const char *path, const void *data, size_t size) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int rc = 0;
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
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

extern "C" ssize_t _zp_fileReadAt(int fd, uint64_t offset, const struct iovec *iov, int count) {
  return Transfer(fd, offset, iov, count, false);
}

extern "C" ssize_t _zp_fileWriteAt(int fd, uint64_t offset, const struct iovec *iov, int count) {
  return Transfer(fd, offset, iov, count, true);
}

extern "C" int _zp_fileSync(int fd) { return fsync(fd) == 0 ? 0 : errno; }

extern "C" void _zp_fileClose(int fd) { close(fd); }
