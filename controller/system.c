#include "system.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

int vorlec_executable_path(char *path, size_t size) {
#ifdef __APPLE__
  char raw[PATH_MAX];
  uint32_t length = sizeof raw;
  if (_NSGetExecutablePath(raw, &length) != 0) return ENAMETOOLONG;
  if (size < PATH_MAX) return ENAMETOOLONG;  /* what realpath may fill */
  return realpath(raw, path) != NULL ? 0 : errno;
#else
  ssize_t length = readlink("/proc/self/exe", path, size);
  if (length < 0) return errno;
  if ((size_t)length >= size) return ENAMETOOLONG;
  path[length] = '\0';
  return 0;
#endif
}

int vorlec_full_flush(int fd) {
#ifdef __APPLE__
  /* fsync leaves the data in the drive's cache, which a power cut takes away. */
  int rc;
  do rc = fcntl(fd, F_FULLFSYNC);
  while (rc == -1 && errno == EINTR);
  if (rc == 0) return 0;
  /* A volume that cannot flush the drive (a network share) gets what it can do. */
  if (errno != ENOTSUP && errno != EINVAL) return errno;
#endif
  int done;
  do done = fsync(fd);
  while (done == -1 && errno == EINTR);
  return done == 0 ? 0 : errno;
}

int vorlec_pipe(int fds[2]) {
#ifdef __APPLE__
  /* No pipe2 here. A child that another thread spawns in between may inherit an end; it
   * cannot stall a check, which stops reading once the updater has been reaped. */
  if (pipe(fds) != 0) return errno;
  (void)fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  (void)fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

int vorlec_keep_only_standard_streams(posix_spawn_file_actions_t *actions, short *flags) {
#ifdef __APPLE__
  /* Under this flag only what the file actions opened or duplicated stays open. */
  (void)actions;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
#else
  (void)flags;
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#endif
}
