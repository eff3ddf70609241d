// Plays the macOS app opener: `open <bundle.app>` starts the bundle's main executable,
// named by CFBundleExecutable in its Info.plist, detached from the caller (new session,
// standard streams on /dev/null, the caller's environment), and exits 0 once the program
// has started.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/files.h"
#include "bundle/plist.h"

namespace {

int complain(const std::string& text) {
  std::fprintf(stderr, "open: %s\n", text.c_str());
  return 1;
}

// The CFBundleExecutable of a binary or XML Info.plist, when it names a plain file name.
std::optional<std::string> bundle_executable(const std::string& plist) {
  auto info = vorle::plist::parse(plist);
  if (!info.has_value() || info.value().kind() != vorle::plist::Kind::dict) return std::nullopt;
  const vorle::plist::Value* name = info.value().find("CFBundleExecutable");
  if (name == nullptr || name->kind() != vorle::plist::Kind::string) return std::nullopt;
  std::string text(name->bytes());
  if (text.empty() || text.find('/') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return complain("usage: open <bundle.app>");
  // The system's opener may talk too (warnings about the app, say); a test makes this one
  // talk on both streams to see where its words end up.
  if (const char* says = std::getenv("VORLE_TEST_OPENER_SAYS")) {
    std::printf("%s\n", says);
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", says);
  }
  std::string bundle = argv[1];
  auto plist = vorle::read_small_file(vorle::join_path(bundle, "Contents/Info.plist"), 1 << 20);
  if (!plist.has_value()) return complain(bundle + ": " + plist.error());
  auto name = bundle_executable(plist.value());
  if (!name) return complain(bundle + ": Info.plist names no CFBundleExecutable");
  std::string program = vorle::join_path(bundle, "Contents/MacOS/" + *name);

  // The app reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return complain(std::strerror(errno));
  pid_t keeper = ::fork();
  if (keeper < 0) return complain(std::strerror(errno));
  if (keeper == 0) {
    // A keeper in a session of its own parents the app and reaps it the moment it ends,
    // as the system's launcher does on macOS; an orphaned app would linger as a zombie
    // until init got round to it, and a zombie still answers the liveness probe.
    ::close(report[0]);
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    pid_t app = ::fork();
    if (app < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (app == 0) {
      char* args[] = {program.data(), nullptr};
      ::execv(program.c_str(), args);
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::close(report[1]);
    while (::waitpid(app, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) return complain(program + ": " + std::strerror(err));
  return 0;
}
