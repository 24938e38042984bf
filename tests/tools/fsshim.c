/* A file-system shim for tests, loaded with LD_PRELOAD into a process of
 * the module or of a test tool:
 *   ACCESS_SHIM_REFUSE_OFD=1   open-file-description locks (F_OFD_SETLK,
 *                              F_OFD_SETLKW, F_OFD_GETLK) fail with EINVAL,
 *                              as on kernels and file systems without them;
 *   ACCESS_SHIM_REFUSE_LOCKS=1 so do those, the process-associated ones
 *                              (F_SETLK, F_SETLKW, F_GETLK) and flock, with
 *                              ENOLCK, as on a network file system without
 *                              locking;
 *   ACCESS_SHIM_REFUSE_FLOCK=1 flock alone fails with ENOLCK (the byte-range
 *                              locks work);
 *   ACCESS_SHIM_REFUSE_TMPFILE=1 open with O_TMPFILE fails with EOPNOTSUPP,
 *                              as on a file system that makes no file
 *                              without a name;
 *   ACCESS_SHIM_REFUSE_XATTR=1 fsetxattr, fgetxattr and fremovexattr fail
 *                              with ENOTSUP, as on a file system without
 *                              extended attributes;
 *   ACCESS_SHIM_MARK_READ_ERROR=N fgetxattr alone fails with the error
 *                              numbered N (an I/O error, a permission
 *                              refused), the other calls work;
 *   ACCESS_SHIM_MARK_READ_AFTER=K with the one above, the first K calls of
 *                              fgetxattr in the process work, the later
 *                              ones fail (a disk that fails part-way);
 *   ACCESS_SHIM_COARSE_TIMES=1 stat, lstat and fstat give file times in
 *                              whole seconds, as on a file system that
 *                              keeps no finer times (a change within the
 *                              same second leaves the same times);
 *   ACCESS_SHIM_TEAR_FILE=PATH, ACCESS_SHIM_TEAR_AT=K, ACCESS_SHIM_TEAR_BYTES=B
 *                              the K-th write (pwrite or write, or a piece
 *                              of a pwritev, each piece counted as a write
 *                              of its own) into the file
 *                              PATH names (any name of it: its device and
 *                              inode count) stores only its first B bytes,
 *                              and the process ends at once with status 77,
 *                              as a power cut tears a page whose sectors
 *                              reach the disk one by one;
 *   ACCESS_SHIM_READ_FAIL_FILE=PATH, ACCESS_SHIM_READ_FAIL_AFTER=N
 *                              read from the file PATH names (any name of
 *                              it) gives at most N bytes in all, then fails
 *                              with EIO, as a failing disk or a network file
 *                              system does part-way through a file;
 *   ACCESS_SHIM_EXIT_AT=K      the K-th call in the process that names or
 *                              unnames a journal or changes a mark (unlink,
 *                              rename, fsetxattr, fremovexattr) does not
 *                              run: the process ends at once with status
 *                              77, as a crash between two such steps does;
 *   ACCESS_SHIM_STALL_RENAME_FROM=SUFFIX, ACCESS_SHIM_STALL_RENAME_FLAG=PATH
 *                              a rename whose source name ends in SUFFIX
 *                              makes PATH.stalled and waits until PATH.go
 *                              is there before it runs;
 *   ACCESS_SHIM_TRACE=FILE     every unlink and every fsync of a folder is
 *                              appended to FILE as "unlink PATH" or
 *                              "fsync-dir PATH", in the order they happen;
 *   ACCESS_SHIM_STALL_FILE=PATH, ACCESS_SHIM_STALL_CALL=lock|write|close|stat,
 *   ACCESS_SHIM_STALL_AT=K, ACCESS_SHIM_STALL_BELOW=N
 *                              the K-th (first by default) such call on the
 *                              file PATH names (any name of it) in the
 *                              process (a byte-range lock that releases
 *                              nothing, on a range that starts below byte N
 *                              when N is given; a pwrite; a close; a stat
 *                              of a name of it, a folder's too) stalls,
 *                              as on a slow disk: it makes the file
 *                              PATH.stalled, waits until a file PATH.go is
 *                              there, then 300 ms more, and goes on. A fork
 *                              meanwhile finds the thread inside the call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void trace(const char* what, const char* path) {
  const char* file = getenv("ACCESS_SHIM_TRACE");
  if (!file || !*file) return;
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  int fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s %s\n", what, path);
  if (n > 0 && (size_t)n < sizeof line) {
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
  }
  close(fd);
}

/* Whether this call (lock, write, close or stat) on the file fd has open,
 * or else on the one path names, is the one that stalls. */
static int stalls_on(const char* call, int fd, const char* path) {
  static long seen = 0;
  const char* file = getenv("ACCESS_SHIM_STALL_FILE");
  const char* which = getenv("ACCESS_SHIM_STALL_CALL");
  if (!file || !*file || !which || strcmp(which, call) != 0) return 0;
  struct stat target, st;
  int (*real_stat)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  int (*real_fstat)(int, struct stat*) = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  if (real_stat(file, &target) != 0) return 0;
  if ((path ? real_stat(path, &st) : real_fstat(fd, &st)) != 0) return 0;
  if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return 0;
  const char* at = getenv("ACCESS_SHIM_STALL_AT");
  return __atomic_add_fetch(&seen, 1, __ATOMIC_SEQ_CST) == (at && *at ? atol(at) : 1);
}
static int stalls(const char* call, int fd) { return stalls_on(call, fd, NULL); }

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void stall(void) {
  const char* file = getenv("ACCESS_SHIM_STALL_FILE");
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  char mark[4200];
  snprintf(mark, sizeof mark, "%s.stalled", file);
  int fd = real_open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) real_close(fd);
  snprintf(mark, sizeof mark, "%s.go", file);
  while (access(mark, F_OK) != 0) sleep_ms(1);
  sleep_ms(300);
}

/* The error a lock command fails with, or 0. */
static int refuses(int cmd) {
  const char* all = getenv("ACCESS_SHIM_REFUSE_LOCKS");
  const char* ofd = getenv("ACCESS_SHIM_REFUSE_OFD");
  const int is_ofd = cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW || cmd == F_OFD_GETLK;
  const int is_process = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_GETLK;
  if (all && *all == '1' && (is_ofd || is_process)) return ENOLCK;
  if (ofd && *ofd == '1' && is_ofd) return EINVAL;
  return 0;
}

static int forward(const char* name, int fd, int cmd, void* arg) {
  int (*real)(int, int, ...) = (int (*)(int, int, ...))dlsym(RTLD_NEXT, name);
  if (!real) real = (int (*)(int, int, ...))dlsym(RTLD_NEXT, "fcntl");
  return real(fd, cmd, arg);
}

/* fcntl and fcntl64 alike: the lock commands the environment refuses fail,
 * everything else goes to the C library's function of that name. */
static int intercept(const char* name, int fd, int cmd, void* arg) {
  int err = refuses(cmd);
  if (err) {
    errno = err;
    return -1;
  }
  if (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
    const struct flock* l = (const struct flock*)arg;
    const char* below = getenv("ACCESS_SHIM_STALL_BELOW");
    if (l && l->l_type != F_UNLCK && (!below || !*below || l->l_start < atol(below)) &&
        stalls("lock", fd))
      stall();
  }
  return forward(name, fd, cmd, arg);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return intercept("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return intercept("fcntl64", fd, cmd, arg);
}

int flock(int fd, int op) {
  const char* all = getenv("ACCESS_SHIM_REFUSE_LOCKS");
  const char* alone = getenv("ACCESS_SHIM_REFUSE_FLOCK");
  if ((all && *all == '1') || (alone && *alone == '1')) {
    errno = ENOLCK;
    return -1;
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, op);
}

/* How many bytes of a write of n bytes into fd go through: n, or fewer for
 * the write that tears (the caller then stores them and ends the process). */
static size_t tear_point(int fd, size_t n, int* tear) {
  static long writes = 0;
  *tear = 0;
  const char* file = getenv("ACCESS_SHIM_TEAR_FILE");
  const char* at = getenv("ACCESS_SHIM_TEAR_AT");
  if (!file || !*file || !at || n == 0) return n;
  struct stat target, st;
  if (stat(file, &target) != 0 || fstat(fd, &st) != 0) return n;
  if (st.st_dev != target.st_dev || st.st_ino != target.st_ino) return n;
  if (++writes != atol(at)) return n;
  const char* bytes = getenv("ACCESS_SHIM_TEAR_BYTES");
  const long b = bytes ? atol(bytes) : 0;
  *tear = 1;
  return b < 0 ? 0 : (size_t)b < n ? (size_t)b : n;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) {
  ssize_t (*real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  if (stalls("write", fd)) stall();
  int tear;
  const size_t keep = tear_point(fd, n, &tear);
  if (!tear) return real(fd, buf, n, offset);
  if (keep > 0) (void)real(fd, buf, keep, offset);
  _exit(77);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t offset) {
  return pwrite(fd, buf, n, offset);
}

/* The pieces of one call reach the disk one after the other: a power cut
 * may stop them after any piece, or within one. */
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  ssize_t (*real)(int, const struct iovec*, int, off_t) =
      (ssize_t(*)(int, const struct iovec*, int, off_t))dlsym(RTLD_NEXT, "pwritev");
  ssize_t (*one)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  for (int i = 0; i < count; ++i) {
    int tear;
    const size_t keep = tear_point(fd, iov[i].iov_len, &tear);
    if (!tear) continue;
    off_t at = offset;
    for (int k = 0; k < i; ++k) {
      (void)one(fd, iov[k].iov_base, iov[k].iov_len, at);
      at += (off_t)iov[k].iov_len;
    }
    if (keep > 0) (void)one(fd, iov[i].iov_base, keep, at);
    _exit(77);
  }
  return real(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t offset) {
  return pwritev(fd, iov, count, offset);
}

ssize_t write(int fd, const void* buf, size_t n) {
  ssize_t (*real)(int, const void*, size_t) =
      (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  int tear;
  const size_t keep = tear_point(fd, n, &tear);
  if (!tear) return real(fd, buf, n);
  if (keep > 0) (void)real(fd, buf, keep);
  _exit(77);
}

/* Bytes given so far by reads of the file ACCESS_SHIM_READ_FAIL_FILE names. */
static long read_fail_given = 0;

/* Whether fd is the file ACCESS_SHIM_READ_FAIL_FILE names. */
static int read_fails_on(int fd) {
  const char* file = getenv("ACCESS_SHIM_READ_FAIL_FILE");
  if (!file || !*file) return 0;
  struct stat target, st;
  if (stat(file, &target) != 0 || fstat(fd, &st) != 0) return 0;
  return st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

ssize_t read(int fd, void* buf, size_t n) {
  ssize_t (*real)(int, void*, size_t) = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (n == 0 || !read_fails_on(fd)) return real(fd, buf, n);
  const char* after = getenv("ACCESS_SHIM_READ_FAIL_AFTER");
  const long left = (after ? atol(after) : 0) - read_fail_given;
  if (left <= 0) {
    errno = EIO;
    return -1;
  }
  const ssize_t r = real(fd, buf, (size_t)left < n ? (size_t)left : n);
  if (r > 0) read_fail_given += r;
  return r;
}

static int open_with(const char* name, const char* path, int flags, va_list ap) {
  const char* refuse = getenv("ACCESS_SHIM_REFUSE_TMPFILE");
  if (refuse && *refuse == '1' && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, name);
  const mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
  return real(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int rc = open_with("open", path, flags, ap);
  va_end(ap);
  return rc;
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  int rc = open_with("open64", path, flags, ap);
  va_end(ap);
  return rc;
}

/* Ends the process where ACCESS_SHIM_EXIT_AT counts this call. */
static void exit_at_step(void) {
  static long steps = 0;
  const char* at = getenv("ACCESS_SHIM_EXIT_AT");
  if (at && *at && __atomic_add_fetch(&steps, 1, __ATOMIC_SEQ_CST) == atol(at)) _exit(77);
}

static int refuses_xattr(void) {
  const char* refuse = getenv("ACCESS_SHIM_REFUSE_XATTR");
  if (refuse && *refuse == '1') {
    errno = ENOTSUP;
    return 1;
  }
  return 0;
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (refuses_xattr()) return -1;
  const char* fail = getenv("ACCESS_SHIM_MARK_READ_ERROR");
  if (fail && *fail) {
    static long calls = 0;
    const char* after = getenv("ACCESS_SHIM_MARK_READ_AFTER");
    if (!(after && *after && ++calls <= atol(after))) {
      errno = atoi(fail);
      return -1;
    }
  }
  ssize_t (*real)(int, const char*, void*, size_t) =
      (ssize_t(*)(int, const char*, void*, size_t))dlsym(RTLD_NEXT, "fgetxattr");
  return real(fd, name, value, size);
}

int fremovexattr(int fd, const char* name) {
  if (refuses_xattr()) return -1;
  exit_at_step();
  int (*real)(int, const char*) = (int (*)(int, const char*))dlsym(RTLD_NEXT, "fremovexattr");
  return real(fd, name);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (refuses_xattr()) return -1;
  exit_at_step();
  int (*real)(int, const char*, const void*, size_t, int) =
      (int (*)(int, const char*, const void*, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
  return real(fd, name, value, size, flags);
}

static void coarsen(int rc, struct stat* st) {
  const char* on = getenv("ACCESS_SHIM_COARSE_TIMES");
  if (rc != 0 || !on || *on != '1') return;
  st->st_atim.tv_nsec = 0;
  st->st_mtim.tv_nsec = 0;
  st->st_ctim.tv_nsec = 0;
}

int stat(const char* path, struct stat* st) {
  int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "stat");
  if (path && stalls_on("stat", -1, path)) stall();
  int rc = real(path, st);
  coarsen(rc, st);
  return rc;
}

int lstat(const char* path, struct stat* st) {
  int (*real)(const char*, struct stat*) = (int (*)(const char*, struct stat*))dlsym(RTLD_NEXT, "lstat");
  int rc = real(path, st);
  coarsen(rc, st);
  return rc;
}

int fstat(int fd, struct stat* st) {
  int (*real)(int, struct stat*) = (int (*)(int, struct stat*))dlsym(RTLD_NEXT, "fstat");
  int rc = real(fd, st);
  coarsen(rc, st);
  return rc;
}

/* On x86-64 the 64-bit forms are the same calls. */
int stat64(const char* path, struct stat64* st) { return stat(path, (struct stat*)st); }
int lstat64(const char* path, struct stat64* st) { return lstat(path, (struct stat*)st); }
int fstat64(int fd, struct stat64* st) { return fstat(fd, (struct stat*)st); }

int unlink(const char* path) {
  exit_at_step();
  int (*real)(const char*) = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
  int rc = real(path);
  int saved = errno;
  if (rc == 0) trace("unlink", path);
  errno = saved;
  return rc;
}

int rename(const char* from, const char* to) {
  exit_at_step();
  /* Stalls a rename whose source name ends in the suffix given, so that a
   * test can change what lies at that name before the rename runs. */
  const char* suffix = getenv("ACCESS_SHIM_STALL_RENAME_FROM");
  const char* flag = getenv("ACCESS_SHIM_STALL_RENAME_FLAG");
  size_t n = suffix ? strlen(suffix) : 0, m = strlen(from);
  if (n && flag && *flag && m >= n && strcmp(from + m - n, suffix) == 0) {
    int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int (*real_close)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    char mark[4200];
    snprintf(mark, sizeof mark, "%s.stalled", flag);
    int fd = real_open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) real_close(fd);
    snprintf(mark, sizeof mark, "%s.go", flag);
    while (access(mark, F_OK) != 0) sleep_ms(1);
  }
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int fsync(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  int rc = real(fd);
  int saved = errno;
  struct stat st;
  if (rc == 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = 0;
      trace("fsync-dir", path);
    }
  }
  errno = saved;
  return rc;
}

int close(int fd) {
  int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (stalls("close", fd)) stall();
  return real(fd);
}
