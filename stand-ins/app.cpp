// Plays the controller app in tests and the demo. Placed at Contents/MacOS/Vorle of a bundle and started
// with its own path as argv[0] (as the opener starts it), it reads what to do from
// Contents/Resources/test-app in its bundle, one "key value" per line:
//   name <text>           the name it records when it starts
//   marker_after_ms <n>   write the start marker n ms after starting (absent: never)
//   exit_after_ms <n>     end n ms after starting (absent: keep running)
//   crash                 end by abort() instead of a normal exit
//   descriptors           append "<name> <fd> <fd>...", the descriptors it was started
//                         with, to $HOME/test-app.descriptors
//   signals               append "<name> ignored <n>... blocked <n>...", the signals it
//                         was started ignoring and blocking, to $HOME/test-app.signals
// The marker holds the build epoch of its Info.plist, written through the controller
// library as an app writes it. Tests that need other bytes there put them in
// Contents/Resources/marker, which is written as it stands, without the library's care.
// Each start appends "start <name> <pid> <monotonic ns>" to $HOME/test-app.log. A process
// that nobody kills ends on its own after two minutes.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "vorle_controller.h"

namespace {

constexpr std::chrono::milliseconds LIFETIME{120'000};

std::string read_or_empty(const std::string& path) {
  auto bytes = vorle::read_small_file(path, 1 << 20);
  return bytes.has_value() ? bytes.value() : std::string();
}

void write_whole(const std::string& path, const std::string& bytes, int flags) {
  vorle::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644));
  if (fd.valid()) (void)vorle::write_all(fd.get(), bytes);
}

std::uint64_t epoch_of(const std::string& plist) {
  const std::string key = "<key>VorleBuildEpoch</key>";
  std::size_t at = plist.find(key);
  if (at == std::string::npos) return 0;
  std::size_t open = plist.find("<integer>", at);
  std::size_t close = plist.find("</integer>", open);
  if (open == std::string::npos || close == std::string::npos) return 0;
  open += 9;
  std::uint64_t epoch = 0;
  std::from_chars(plist.data() + open, plist.data() + close, epoch);
  return epoch;
}

std::string strip_to_bundle(std::string path) {
  for (int up = 0; up < 3; ++up) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    path.resize(slash);
  }
  return path;
}

// The descriptors open in this process, in ascending order, found without opening one.
std::string open_descriptors() {
  std::string list;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) list += " " + std::to_string(fd);
  }
  return list;
}

// The signals this process was started ignoring, then those it was started blocking.
std::string signal_settings() {
  std::string ignored = " ignored", blocked = " blocked";
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += " " + std::to_string(sig);
    }
    if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
  }
  return ignored + blocked;
}

}  // namespace

int main(int, char** argv) {
  using namespace std::chrono;
  const auto started = steady_clock::now();
  // Before this program opens anything of its own.
  const std::string descriptors = open_descriptors();
  const std::string signals = signal_settings();
  const std::string bundle = strip_to_bundle(argv[0]);
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr ? home_env : "";

  std::string name = "app";
  std::optional<milliseconds> marker_after, exit_after;
  bool crash = false, list_descriptors = false, list_signals = false;
  std::istringstream lines(read_or_empty(vorle::join_path(bundle, "Contents/Resources/test-app")));
  std::string key;
  while (lines >> key) {
    if (key == "name") lines >> name;
    if (key == "marker_after_ms" || key == "exit_after_ms") {
      long ms = 0;
      lines >> ms;
      (key == "marker_after_ms" ? marker_after : exit_after) = milliseconds(ms);
    }
    if (key == "crash") crash = true;
    if (key == "descriptors") list_descriptors = true;
    if (key == "signals") list_signals = true;
  }
  if (list_descriptors) write_whole(home + "/test-app.descriptors", name + descriptors + "\n", O_APPEND);
  if (list_signals) write_whole(home + "/test-app.signals", name + signals + "\n", O_APPEND);

  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::int64_t stamp = std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  write_whole(home + "/test-app.log",
              "start " + name + " " + std::to_string(::getpid()) + " " + std::to_string(stamp) + "\n",
              O_APPEND);

  const milliseconds end = exit_after.value_or(LIFETIME);
  if (marker_after && *marker_after < end) {
    std::this_thread::sleep_until(started + *marker_after);
    std::string marker_file = vorle::join_path(bundle, "Contents/Resources/marker");
    if (::access(marker_file.c_str(), F_OK) == 0) {
      write_whole(home + "/Library/Application Support/Vorle Remote/Update/launched",
                  read_or_empty(marker_file), O_TRUNC);
    } else {
      (void)vorle_confirm_start(epoch_of(read_or_empty(vorle::join_path(bundle, "Contents/Info.plist"))));
    }
  }
  std::this_thread::sleep_until(started + end);
  if (crash) std::abort();
  return 0;
}
