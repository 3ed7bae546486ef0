/* Files for the record store: a store file opened under an exclusive lock,
 * a new store file put in place whole or not at all, transfers at an offset
 * that finish short ones, and a side file appended to.
 *
 * Callers: cache/bstore/bsfile.cc, which wraps these for the store (tests
 * put a file system of their own in its place). Every call may block on
 * the disk; none keeps state. Descriptors are close-on-exec, so a program
 * that starts another never hands its store (or the lock) on.
 *
 * Results: 0 or an errno; transfers give the bytes moved (fewer only when a
 * read meets the end of the file) or a negative errno. */
#ifndef ZEPHYL_PLATFORM_FILE_H
#define ZEPHYL_PLATFORM_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens an existing regular file for reading and writing (O_SYNC when
 * syncWrites) and takes its exclusive flock without waiting: EWOULDBLOCK
 * when another holds it, EINVAL for anything but a regular file (a FIFO
 * never blocks the open). */
int _zp_fileOpenLocked(const char *path, int syncWrites, int *fd);

/* Writes contents to a new file beside path (permission bits mode, under
 * the umask), forces it to disk, locks it and moves it to path, replacing
 * a regular file there that nobody holds: path holds the old file or the
 * whole new one at every moment. A symbolic link or any other kind of file
 * at path is refused (ELOOP, EISDIR, EINVAL); a file held by another gives
 * EWOULDBLOCK. */
int _zp_fileCreateLocked(const char *path, int mode, int syncWrites, const void *contents,
                         size_t size, int *fd);

/* Appends bytes to path (created with mode 0600 when missing, never
 * through a symbolic link) and forces them to disk. */
int _zp_fileAppend(const char *path, const void *data, size_t size);

ssize_t _zp_fileReadAt(int fd, uint64_t offset, const struct iovec *iov, int count);
ssize_t _zp_fileWriteAt(int fd, uint64_t offset, const struct iovec *iov, int count);
int _zp_fileSync(int fd);
void _zp_fileClose(int fd);

#ifdef __cplusplus
}
#endif

#endif
