/* The start marker. The update folder can be written by any process of the user, so it is
 * reached one folder at a time from HOME, each held open and none of them a link, and the
 * marker appears there whole or not at all. */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "system.h"
#include "vorle_controller.h"

/* The update folder below HOME, as the updater reaches it. */
static const char *const UPDATE_FOLDER[] = {"Library", "Application Support", "Vorle Remote",
                                            "Update"};
#define MARKER "launched"
#define MARKER_NEXT "launched.next"

static int open_folder(int at, const char *name, int flags) {
  int fd;
  do fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}

static int write_all(int fd, const char *bytes, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes += n;
    length -= (size_t)n;
  }
  return 0;
}

/* A temporary file, created afresh so that nothing planted under its name is written
 * through; flushed before the rename, so the name never points at a torn marker; and the
 * folder flushed after it, so the new name survives a power cut. */
static int write_marker(int folder, uint64_t epoch) {
  char digits[24];
  int length = snprintf(digits, sizeof digits, "%" PRIu64, epoch);
  if (unlinkat(folder, MARKER_NEXT, 0) != 0 && errno != ENOENT) return errno;
  int fd;
  do fd = openat(folder, MARKER_NEXT, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  int rc = write_all(fd, digits, (size_t)length);
  if (rc == 0) rc = vorlec_full_flush(fd);
  if (close(fd) != 0 && rc == 0 && errno != EINTR) rc = errno;
  if (rc == 0 && renameat(folder, MARKER_NEXT, folder, MARKER) != 0) rc = errno;
  if (rc != 0) {
    (void)unlinkat(folder, MARKER_NEXT, 0);
    return rc;
  }
  return vorlec_full_flush(folder);
}

int vorle_confirm_start(uint64_t epoch) {
  const char *home = getenv("HOME");
  if (home == NULL || home[0] == '\0') return 0;
  /* HOME itself may be a link (a home folder moved to another volume); below it, a link
   * is refused. */
  int folder = open_folder(AT_FDCWD, home, 0);
  if (folder < 0) return errno == ENOENT ? 0 : errno;
  for (size_t i = 0; i < sizeof UPDATE_FOLDER / sizeof UPDATE_FOLDER[0]; ++i) {
    int next = open_folder(folder, UPDATE_FOLDER[i], O_NOFOLLOW);
    int error = errno;
    close(folder);
    if (next < 0) return error == ENOENT ? 0 : error;
    folder = next;
  }
  int rc = write_marker(folder, epoch);
  close(folder);
  return rc;
}
