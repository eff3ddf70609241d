/*
 * Launches test programs with fork and execv, in one of two ways. run() waits for the program
 * while collecting standard output and error into a RunResult. start() leaves it running with its
 * three standard streams on /dev/null. Both apply the same RunOptions in the child just before
 * exec: a child that cannot apply them exits with 126, and one that cannot exec exits with 127.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorle::test {

namespace {

void apply(const RunOptions& options) {
  for (const auto& [name, value] : options.env) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
  // setgid must come before setuid, because once the process has given up root it can no longer
  // change its group.
  if (options.uid && (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0)) ::_exit(126);
}

// The pointers point into `argv`, which must outlive the returned vector; the trailing nullptr is
// the terminator execv requires.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// A child killed by signal 9 gives 137. The result is -1 only for a status that is neither an exit
// nor a signal.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) std::abort();
  // Closed before the child exists, so that its first write already finds no reader.
  if (options.stdout_unread) ::close(out[0]);
  auto args = c_args(argv);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {out[1], err[0], err[1]}) ::close(fd);
    if (!options.stdout_unread) ::close(out[0]);
    if (options.close_stdin) ::close(0);
    if (options.close_stdout) ::close(1);
    if (options.close_stderr) ::close(2);
    apply(options);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  // Both pipes are drained together, so the child never blocks on a full pipe that nobody reads.
  // poll skips an entry whose descriptor is -1.
  pollfd fds[2] = {{options.stdout_unread ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = options.stdout_unread ? 1 : 2;
  char buffer[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A read of 0 or a real error closes that stream. An interrupted read leaves it open to be
      // tried again.
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both streams have closed, and the wait is retried when a signal
  // interrupts it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = decode(status);
  return result;
}

int start(const std::vector<std::string>& argv, const RunOptions& options) {
  auto args = c_args(argv);
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    apply(options);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return child;
}

std::string build_path(const std::string& relative) { return std::string(VORLE_BUILD_DIR) + "/" + relative; }
std::string source_path(const std::string& relative) { return std::string(VORLE_SOURCE_DIR) + "/" + relative; }

}  // namespace vorle::test
