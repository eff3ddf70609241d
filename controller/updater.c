/* Running the updater: a check, whose answer is read and bounded in time, and an install,
 * which is started and left to outlive the app. */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "system.h"
#include "vorle_controller.h"

extern char **environ;

#define UPDATER_NAME "VorleUpdater"
#define UPDATER_IN_BUNDLE "/Contents/MacOS/" UPDATER_NAME
/* "ready\n" and "none\n" fit; anything longer is not an answer either way. */
#define ANSWER_CAP 16
/* How long one wait for the updater's output lasts before its exit is looked for again;
 * a pipe that something else holds open then cannot keep a check past the updater. */
#define WAIT_SLICE_MS 100
#define REAP_SLICE_MS 5

/* The updater's path: at its place in `bundle`, or beside the calling executable. */
static int updater_path(const char *bundle, char *path, size_t size) {
  if (bundle != NULL) {
    int length = snprintf(path, size, "%s%s", bundle, UPDATER_IN_BUNDLE);
    return length >= 0 && (size_t)length < size ? 0 : ENAMETOOLONG;
  }
  int rc = vorlec_executable_path(path, size);
  if (rc != 0) return rc;
  char *slash = strrchr(path, '/');
  if (slash == NULL) return ENOENT;
  if ((size_t)(slash + 1 - path) + sizeof UPDATER_NAME > size) return ENAMETOOLONG;
  memcpy(slash + 1, UPDATER_NAME, sizeof UPDATER_NAME);
  return 0;
}

/* Starts argv with `streams` on descriptors 0 to 2 (-1: /dev/null) and nothing else open,
 * default signal dispositions and no signal blocked, whatever the app set for itself. */
static int spawn(char *const argv[], const int streams[3], short flags, pid_t *child) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attributes);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  for (int fd = 0; fd < 3 && rc == 0; ++fd) {
    rc = streams[fd] < 0 ? posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0)
                         : posix_spawn_file_actions_adddup2(&actions, streams[fd], fd);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &all);
  if (rc == 0 && (flags & POSIX_SPAWN_SETPGROUP)) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0) rc = vorlec_keep_only_standard_streams(&actions, &flags);
  if (rc == 0) rc = posix_spawnattr_setflags(&attributes, flags);
  if (rc == 0) rc = posix_spawn(child, argv[0], &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

/* One of the updater's output streams: its first `cap` bytes kept, the rest read and
 * dropped, so that a flood cannot fill memory or stall the updater on a full pipe. */
struct stream {
  int fd;
  size_t cap;
  size_t length;
  char kept[VORLE_LINE_MAX];
};

/* Reads what is there; closes the stream at its end or on an error. */
static void take(struct stream *stream) {
  char buffer[4096];
  ssize_t n;
  do n = read(stream->fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    close(stream->fd);
    stream->fd = -1;
    return;
  }
  size_t room = stream->cap - stream->length;
  size_t keep = (size_t)n < room ? (size_t)n : room;
  memcpy(stream->kept + stream->length, buffer, keep);
  stream->length += keep;
}

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int is_answer(const struct stream *out, const char *word) {
  size_t length = strlen(word);
  return out->length == length && memcmp(out->kept, word, length) == 0;
}

/* The updater's first line, without its line feed, cut to fit. */
static void copy_line(const struct stream *err, char *line, size_t line_size) {
  if (line_size == 0) return;
  const char *end = memchr(err->kept, '\n', err->length);
  size_t length = end != NULL ? (size_t)(end - err->kept) : err->length;
  if (length > line_size - 1) length = line_size - 1;
  memcpy(line, err->kept, length);
  line[length] = '\0';
}

vorle_check_result vorle_check(const char *bundle, const char *origin, const char *channel,
                               uint32_t limit_ms, char *line, size_t line_size) {
  const long long deadline = now_ms() + limit_ms;
  vorle_check_result result = {VORLE_CHECK_NOT_RUN, 0};
  if (line_size > 0) line[0] = '\0';
  if (origin == NULL || channel == NULL || (line == NULL && line_size > 0)) {
    result.error = EINVAL;
    return result;
  }
  char path[PATH_MAX];
  result.error = updater_path(bundle, path, sizeof path);
  if (result.error != 0) return result;

  int out_pipe[2], err_pipe[2];
  result.error = vorlec_pipe(out_pipe);
  if (result.error != 0) return result;
  result.error = vorlec_pipe(err_pipe);
  if (result.error != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  char *argv[] = {path, "check", (char *)origin, (char *)channel, NULL};
  const int streams[3] = {-1, out_pipe[1], err_pipe[1]};
  pid_t child;
  /* A group of its own, so that a kill at the limit takes whatever it started too. */
  result.error = spawn(argv, streams, POSIX_SPAWN_SETPGROUP, &child);
  close(out_pipe[1]);
  close(err_pipe[1]);
  static const struct stream empty;
  struct stream out = empty, err = empty;
  out.fd = out_pipe[0];
  out.cap = ANSWER_CAP;
  err.fd = err_pipe[0];
  err.cap = sizeof err.kept - 1;
  if (result.error != 0) {
    close(out.fd);
    close(err.fd);
    return result;
  }

  int status = 0, reaped = 0, timed_out = 0;
  for (;;) {
    if (!reaped) {
      pid_t done = waitpid(child, &status, WNOHANG);
      if (done == child) {
        reaped = 1;
      } else if (done < 0 && errno != EINTR) {
        /* ECHILD: an app that ignores SIGCHLD has its children reaped by the system. */
        result.error = errno;
        break;
      }
    }
    struct pollfd fds[2];
    struct stream *streams_open[2];
    nfds_t count = 0;
    struct stream *both[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (both[i]->fd < 0) continue;
      fds[count] = (struct pollfd){.fd = both[i]->fd, .events = POLLIN};
      streams_open[count++] = both[i];
    }
    if (reaped && count == 0) break;
    long long remaining = deadline - now_ms();
    if (remaining <= 0) {
      timed_out = !reaped;
      break;
    }
    /* Once the updater is reaped, what it wrote is in the pipes already. */
    long long slice = reaped ? 0 : count > 0 ? WAIT_SLICE_MS : REAP_SLICE_MS;
    int ready = poll(fds, count, (int)(remaining < slice ? remaining : slice));
    if (ready < 0 && errno != EINTR) {
      result.error = errno;
      break;
    }
    if (ready == 0 && reaped) break;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents != 0) take(streams_open[i]);
    }
  }
  if (out.fd >= 0) close(out.fd);
  if (err.fd >= 0) close(err.fd);

  if (!reaped) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) result.outcome = VORLE_CHECK_TIMED_OUT;
    return result;
  }
  if (result.error != 0) return result;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && is_answer(&out, "ready\n")) {
    result.outcome = VORLE_CHECK_READY;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && is_answer(&out, "none\n")) {
    result.outcome = VORLE_CHECK_NONE;
  } else {
    result.outcome = VORLE_CHECK_FAILED;
    copy_line(&err, line, line_size);
  }
  return result;
}

int vorle_start_install(const char *bundle, pid_t *pid) {
  char path[PATH_MAX];
  int rc = updater_path(bundle, path, sizeof path);
  if (rc != 0) return rc;
  char own[24];
  snprintf(own, sizeof own, "%ld", (long)getpid());
  char *argv[] = {path, "install", own, NULL};
  const int streams[3] = {-1, -1, -1};
  pid_t child;
  /* A session of its own: ending the app, its process group or its terminal leaves the
   * install running. */
  rc = spawn(argv, streams, POSIX_SPAWN_SETSID, &child);
  if (rc == 0 && pid != NULL) *pid = child;
  return rc;
}
