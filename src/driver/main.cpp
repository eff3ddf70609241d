// The process entry: the only place that writes to the standard streams or picks the
// exit status.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/commands.h"
#include "platform/platform.h"
#include "release/service_client.h"

namespace {

// Later writes and children must always find three valid descriptors.
void open_missing_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

bool write_line(int fd, std::string text) {
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int report_failure(const std::string& message) {
  write_line(STDERR_FILENO, message);
  return 1;
}

// What the parent left in the signal settings must not reach the commands: an ignored
// SIGCHLD makes the system reap children itself, so every wait for the code-signing tool
// or the app opener would fail, and a blocked signal would stay blocked in those children.
void reset_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whoever starts the updater chooses its environment, and these variables would let them
// steer it. SSLKEYLOGFILE makes the HTTPS library write the secrets of every connection to a
// file of their naming, and OpenSSL takes the CPU's capabilities from OPENSSL_ia32cap and its
// siblings: claimed instructions that the CPU lacks end the process before it answers. The
// library linked here is built not to read the latter, since it does so before main; cleared
// here, no child sees them either. The C library opens the zone file that TZ and TZDIR name
// the first time it converts any time, UTC included, which TLS does for every certificate,
// and its resolver opens the file that HOSTALIASES names; the updater needs neither.
void clear_steering_environment() {
  for (const char* name : {"SSLKEYLOGFILE", "OPENSSL_ia32cap", "OPENSSL_armcap", "OPENSSL_ppccap",
                           "OPENSSL_sparcv9cap", "OPENSSL_s390xcap", "TZ", "TZDIR", "HOSTALIASES"}) {
    ::unsetenv(name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vorle::platform::restart_without_loader_settings(argv);
  open_missing_standard_streams();
  reset_signals();
  clear_steering_environment();

  std::vector<std::string> args(argv, argv + argc);
  auto command = vorle::parse_command(args);
  if (!command.has_value()) return report_failure(command.error());
  // Only once a command is chosen: a refused command line touches nothing, not even the
  // set-up of the network libraries, which the check makes itself, once it needs them.
  if (auto* check = std::get_if<vorle::CheckCommand>(&command.value())) {
    auto ready = vorle::run_check(check->origin, check->channel);
    if (!ready.has_value()) return report_failure(ready.error());
    if (!write_line(STDOUT_FILENO, ready.value() ? "ready" : "none")) {
      return report_failure("the answer could not be written: " +
                            vorle::last_os_error().message);
    }
    return 0;
  }
  if (auto network = vorle::init_network(); !network.has_value()) return report_failure(network.error());
  auto installed = vorle::run_install(std::get<vorle::InstallCommand>(command.value()).pid);
  if (!installed.has_value()) return report_failure(installed.error());
  return 0;
}
