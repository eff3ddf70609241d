// Starting children is POSIX on both systems, so it has one implementation; only the way a
// child is kept to the standard streams differs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/platform.h"

extern char** environ;

namespace vorle::platform {

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attributes;
  Attributes() { posix_spawnattr_init(&attributes); }
  ~Attributes() { posix_spawnattr_destroy(&attributes); }
};

// A child starts with every signal at its default and none blocked: an ignored signal is
// inherited through exec, and the updater ignores SIGPIPE, as its own parent may have
// ignored others; the app would otherwise run with them.
Result<short> reset_signals(Attributes& attributes) {
  sigset_t all, none;
  sigfillset(&all);
  // Never anything but their default; left out, no system can refuse the set for them.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&attributes.attributes, &all); rc != 0) return os_error(rc);
  if (int rc = posix_spawnattr_setsigmask(&attributes.attributes, &none); rc != 0) return os_error(rc);
  return static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// A child gets the three standard streams and nothing else, whatever this process holds
// open: a descriptor that the updater's parent or a library left without close-on-exec
// would otherwise reach the code-signing tool, the opener and, through it, the app.
// Gives the spawn flags this needs.
Result<short> keep_only_standard_streams(FileActions& files, const bool inherited[3]) {
#ifdef __APPLE__
  // Under this flag the streams that file actions set up stay open; an inherited one must
  // be named.
  for (int fd = 0; fd < 3; ++fd) {
    if (!inherited[fd]) continue;
    if (int rc = posix_spawn_file_actions_addinherit_np(&files.actions, fd); rc != 0) return os_error(rc);
  }
  return static_cast<short>(POSIX_SPAWN_CLOEXEC_DEFAULT);
#else
  (void)inherited;
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3); rc != 0) return os_error(rc);
  return static_cast<short>(0);
#endif
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return last_os_error();
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return pipe;
}

// Reads both pipes until each reaches its end, whichever fills first.
Result<void> drain(std::vector<std::pair<UniqueFd*, std::string*>> sources) {
  char buffer[8192];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (auto& [fd, sink] : sources) {
      if (fd->valid()) fds[count++] = pollfd{fd->get(), POLLIN, 0};
    }
    if (count == 0) return ok();
    if (retry_eintr([&] { return ::poll(fds, count, -1); }) < 0) return last_os_error();
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      // Named pointers, not a structured binding: clang before 16 cannot capture one.
      for (auto& source : sources) {
        UniqueFd* fd = source.first;
        std::string* sink = source.second;
        if (fd->get() != fds[i].fd) continue;
        ssize_t n = retry_eintr([&] { return ::read(fd->get(), buffer, sizeof buffer); });
        if (n < 0) return last_os_error();
        if (n == 0) {
          fd->reset();
        } else {
          sink->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
}

}  // namespace

Result<Spawned> spawn_and_wait(const std::vector<std::string>& argv, Stream in, Stream out,
                               Stream err, const Meanwhile& meanwhile, int working_folder) {
  FileActions files;
  Attributes attributes;
  // First, while the folder's descriptor is still open in the child: the stream set-up may
  // reuse its number, and the descriptors above 2 are closed after it.
  if (working_folder >= 0) {
    if (int rc = posix_spawn_file_actions_addfchdir_np(&files.actions, working_folder); rc != 0) {
      return os_error(rc);
    }
  }
  Stream modes[3] = {in, out, err};
  Pipe pipes[3];
  bool inherited[3];
  for (int target = 0; target < 3; ++target) {
    inherited[target] = modes[target] == Stream::inherit;
    if (modes[target] == Stream::null) {
      int flags = target == 0 ? O_RDONLY : O_WRONLY;
      posix_spawn_file_actions_addopen(&files.actions, target, "/dev/null", flags, 0);
    } else if (modes[target] == Stream::capture) {
      if (target == 0) return os_error(EINVAL);
      auto pipe = make_pipe();
      if (!pipe.has_value()) return pipe.failure();
      pipes[target] = std::move(pipe).value();
      posix_spawn_file_actions_adddup2(&files.actions, pipes[target].write.get(), target);
    }
  }
  if (working_folder >= 0) {
    if (int rc = posix_spawn_file_actions_addfchdir_np(&files.actions, working_folder); rc != 0) {
      return os_error(rc);
    }
  }
  auto kept = keep_only_standard_streams(files, inherited);
  if (!kept.has_value()) return kept.failure();
  auto signals = reset_signals(attributes);
  if (!signals.has_value()) return signals.failure();
  const auto flags = static_cast<short>(kept.value() | signals.value());
  if (int rc = posix_spawnattr_setflags(&attributes.attributes, flags); rc != 0) return os_error(rc);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t child;
  int rc = ::posix_spawn(&child, args[0], &files.actions, &attributes.attributes, args.data(), environ);
  if (rc != 0) return os_error(rc);
  for (Pipe& pipe : pipes) pipe.write.reset();

  Result<void> done = meanwhile ? meanwhile() : ok();
  Spawned result;
  auto drained = drain({{&pipes[1].read, &result.output}, {&pipes[2].read, &result.errors}});
  for (Pipe& pipe : pipes) pipe.read.reset();  // a child still writing gets EPIPE, not a stall
  if (retry_eintr([&] { return ::waitpid(child, &result.status, 0); }) < 0) return last_os_error();
  if (!done.has_value()) return done.failure();
  if (!drained.has_value()) return drained.failure();
  return result;
}

}  // namespace vorle::platform
