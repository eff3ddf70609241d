#pragma once

// Real app processes for install tests: bundles whose Contents/MacOS/Vorle is the test app
// (test_app.cpp), and a guard that leaves no such process behind.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "install/layout.h"
#include "install/timing.h"
#include "support/bundle.h"
#include "support/temp_dir.h"

namespace vorle::test {

// The install's waits cut short, for in-process tests.
inline constexpr InstallTimings QUICK_TIMINGS{
    .quit_limit = Milliseconds{600}, .quit_poll = Milliseconds{20}, .start_limit = Milliseconds{1500},
    .start_grace = Milliseconds{600}, .start_poll = Milliseconds{20}, .kill_settle = Milliseconds{50}};

// What the test app does once started.
struct AppBehaviour {
  std::string name = "app";            // recorded in the start log
  std::optional<int> marker_after_ms;  // nothing: never writes the start marker
  std::optional<std::string> marker;   // the marker's bytes; nothing: its epoch in decimal
  std::optional<int> exit_after_ms;    // nothing: runs until killed
  bool crash = false;                  // end by abort() rather than a normal exit
  bool descriptors = false;            // record the descriptors it was started with
  bool signals = false;                // record the signals it was started ignoring or blocking
};

// Makes `bundle` (Info.plist with `epoch`, the updater when asked) an app whose executable
// is the test app behaving as told, and signs it for the test team.
void make_test_app(const std::string& bundle, const AppBehaviour& behaviour,
                   std::uint64_t epoch = 1, bool with_updater = false);

// The name of the test app at `bundle`, as its behaviour file gives it.
std::string app_name(const std::string& bundle);

// An installation (see Installation) whose app is the test app.
Installation test_installation(const std::string& root, const AppBehaviour& behaviour,
                               std::uint64_t epoch = 1);

// A state file with a staged release, as a check that staged it would have written it.
std::string staged_state(const std::vector<std::string>& retires,
                         const std::vector<std::string>& retired = {}, bool arriving = false);

// Stages a release without the check command: the candidate bundle at
// <update_dir>/Candidate.app, sealed as the check leaves it, and `state` as the state file.
void stage_release(const std::string& update_dir, const AppBehaviour& behaviour,
                   std::uint64_t epoch, const std::string& state = staged_state({}));

// The names recorded by test apps started with `home` as HOME, in start order.
std::vector<std::string> app_starts(const std::string& home);

// The descriptors that test apps started with `home` as HOME were started with, when
// their behaviour asked for it: one "<name> 0 1 2" line per start, in start order.
std::vector<std::string> app_descriptors(const std::string& home);

// Processes whose executable lies below `root` (by path components).
std::vector<pid_t> processes_below(const std::string& root);

// Waits up to `limit_ms` for `count` starts to be recorded; the names recorded so far.
std::vector<std::string> wait_for_starts(const std::string& home, std::size_t count,
                                         int limit_ms = 5000);

// Sets an environment variable of this process for as long as it lives; apps started
// through the opener from in-process tests inherit it (HOME, above all).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Kills, when it ends, every process whose executable lies below `root` and reaps those
// that are this process's children, so that a failed test leaves nothing running.
class ProcessSweeper {
 public:
  explicit ProcessSweeper(std::string root) : root_(std::move(root)) {}
  ~ProcessSweeper() { sweep(); }
  // Kills them now and waits (briefly) until they are gone.
  void sweep();
  ProcessSweeper(const ProcessSweeper&) = delete;
  ProcessSweeper& operator=(const ProcessSweeper&) = delete;

 private:
  std::string root_;
};

// Opens the layout's folders by their paths (making them if missing), as the walk of
// locate_install would hold them.
void hold_folders(InstallLayout& layout);

// An installation for in-process tests: the app at <root>/Apps/Vorle Remote.app, HOME
// set to <root>/home (apps started through the opener inherit it) with its update folder,
// a layout as locate_install would give it (without the lock), and every process
// started below the root killed at the end.
struct Sandbox {
  Sandbox();

  TempDir root;
  ProcessSweeper sweeper{root.path()};
  std::string home = root / "home";
  ScopedEnv home_env{"HOME", home};
  InstallLayout layout;
};

}  // namespace vorle::test
