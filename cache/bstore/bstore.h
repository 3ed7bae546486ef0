/* bstore: a persistent store of records in one file, in 512-byte blocks.
 *
 * zpcache keeps one record per cached subject here. A record is an opaque
 * byte string with a 16-bit key and a 32-bit value beside it, named by its
 * record number: the number of the 512-byte block where it starts. The byte
 * layout of the file is doc/format/store-file.md.
 *
 *   1. Results are the BS_ codes below, 0 for success; bsErrorText gives the
 *      text of any code. Nothing is printed.
 *   2. The caller owns a handle from a successful bsCreate or bsOpen until
 *      bsClose, which frees it in every case but BS_BADARGS. A failed
 *      operation other than bsClose leaves the handle usable.
 *   3. Data handed to bsAppend and bsUpdate is copied. Data handed to a
 *      BsScanProc lives only during the call. bsGet fills the caller's buffer,
 *      or allocates one with malloc that the caller frees with free.
 *   4. One process uses a store at a time: bsCreate and bsOpen take an
 *      exclusive flock on the file and fail with BS_IOERROR, errno
 *      EWOULDBLOCK, when another holder has it. After a failed bsCreate or
 *      bsOpen, errno holds the platform error of the call that failed.
 *   5. Every completed append, delete and update leaves a file that opens;
 *      a process killed at any moment leaves one too, and no record whose
 *      append returned is lost. An update that fits in place rewrites the
 *      record's blocks where they are and is not atomic when the record
 *      spans several blocks: a crash may leave a mix of old and new bytes.
 *      Callers that need atomic replacement append the new record and then
 *      delete the old one.
 *   6. Damage found at open is repaired: the damaged stretch becomes free
 *      space, after its bytes were appended to the side file "<path>.damaged"
 *      (doc/format/store-file.md). Damage met later is reported as BS_DAMAGED.
 *   7. Single-threaded. A BsScanProc must not close the handle.
 *
 * This header compiles as C and as C++. */
#ifndef ZEPHYL_CACHE_BSTORE_BSTORE_H
#define ZEPHYL_CACHE_BSTORE_BSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BsHandle BsHandle;

enum {
  BS_OK = 0,
  BS_NOFILE = 1,      /* "Specified file was not found" */
  BS_NOTSTORE = 2,    /* the file lacks the store magic */
  BS_DAMAGED = 3,     /* a record header is not valid */
  BS_IOERROR = 4,     /* a read, write, open or sync failed (see bsLastErrno) */
  BS_NOMEMORY = 5,
  BS_PERMISSION = 6,
  BS_BADARGS = 7,     /* an argument is missing or out of range */
  BS_NOKEY = 8,       /* not returned */
  BS_NOTYPE = 9,      /* not returned */
  BS_BADADDRESS = 10, /* an allocated length that is not a whole number of blocks */
  BS_FREE = 11,       /* the record number names a free record */
  BS_FULL = 12,       /* the file would pass the range of record numbers */
  BS_EOF = 13         /* the record number names the end of the store */
};

/* Flags of bsCreate and bsOpen. */
#define BS_SYNCWRITES 1 /* open for synchronous writes (O_SYNC) */
#define BS_REINIT 2     /* bsOpen only: format as an empty store, read nothing */

/* Called by bsScan for every record in use, in file order. data points at
 * the record's data, valid during the call. A nonzero result ends the scan,
 * which then returns BS_OK. */
typedef int32_t (*BsScanProc)(BsHandle *handle, uint32_t recordNumber, const void *data,
                              int32_t dataLength, int16_t key, int32_t value, void *closure);

/* Creates the file with permission bits mode (subject to the umask), or
 * replaces an existing regular file with an empty store; never follows a
 * symbolic link at path and refuses anything that is not a regular file.
 * The new store appears at path whole or not at all: 0, 4, 5, 6, 7. */
int32_t bsCreate(BsHandle **handle, const char *path, int32_t mode, int32_t flags);
/* Opens an existing store, walks it, repairs damage and indexes free space.
 * cacheSize (blocks) counts only above the default of 2048:
 * 0, 1, 2, 3, 4, 5, 6, 7, 10. */
int32_t bsOpen(BsHandle **handle, const char *path, int32_t cacheSize, int32_t flags);
/* Writes a new record of dataLength (at least 1) bytes: 0, 4, 5, 7, 12. */
int32_t bsAppend(BsHandle *handle, uint32_t *recordNumber, const void *data, int32_t dataLength,
                 int16_t key, int32_t value);
/* Reads a record. With *buffer NULL a buffer of the data length is allocated
 * and handed over (bufferSize is not read). Otherwise *buffer holds
 * bufferSize bytes; a record longer than that gives 7 with *dataLength set
 * to its length and nothing copied. key and value may be NULL:
 * 0, 3, 4, 5, 7, 11, 13. */
int32_t bsGet(BsHandle *handle, uint32_t recordNumber, void **buffer, int32_t bufferSize,
              int32_t *dataLength, int16_t *key, int32_t *value);
/* Replaces a record's contents: in place when they fit (see 5 above), else
 * as a new record whose number replaces *recordNumber. 0, 3, 4, 5, 7, 11,
 * 12, 13; when the new record was written but the old one could not be
 * freed, the result is that failure, the new record is freed again and
 * *recordNumber still names the old record. */
int32_t bsUpdate(BsHandle *handle, uint32_t *recordNumber, const void *data, int32_t dataLength,
                 int16_t key, int32_t value);
/* Frees a record: 0, 3, 4, 7, 11, 13. */
int32_t bsDelete(BsHandle *handle, uint32_t recordNumber);
/* Calls proc for every record in use, in file order: 0, 3, 4, 5, 7, 10. */
int32_t bsScan(BsHandle *handle, BsScanProc proc, void *closure);
/* Forces the file to stable storage: 0, 4, 7. */
int32_t bsSync(BsHandle *handle);
/* Syncs, closes and frees the handle: 0, 4, 7. */
int32_t bsClose(BsHandle *handle);
/* Grows the block cache to blocks; never shrinks it: 0, 7. */
int32_t bsSetCacheSize(BsHandle *handle, int32_t blocks);
/* The platform error of the last failed system call; 5 for a NULL handle. */
int32_t bsLastErrno(BsHandle *handle);
/* The text of a result code; "Unknown error" for any other. */
const char *bsErrorText(int32_t code);

#ifdef __cplusplus
}
#endif

#endif
