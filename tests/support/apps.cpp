/*
 * Builds and watches real test-app processes for install tests. make_test_app lays out a bundle,
 * swaps in a copy of the built test app as its executable, writes a behaviour script into
 * Contents/Resources/test-app and signs it last; app_starts and app_descriptors read back the logs
 * those apps write under HOME. processes_below, ProcessSweeper and ScopedEnv keep processes and
 * environment changes from outliving a test, and Sandbox joins them into one fixture whose members
 * are built in declaration order.
 */
#include "support/apps.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/built_in.h"
#include "base/files.h"
#include "bundle/code_requirement.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace vorle::test {

namespace {

// No escaping, so items must hold no quotes or backslashes; the size check tells the first item
// (text still "[") from later ones, which get a leading comma.
std::string json_strings(const std::vector<std::string>& items) {
  std::string text = "[";
  for (const std::string& item : items) text += (text.size() > 1 ? ",\"" : "\"") + item + "\"";
  return text + "]";
}

// True only for paths strictly inside root by whole components: with root /a/b, /a/b/c matches,
// while /a/b and /a/bc do not.
bool below(const std::string& path, const std::string& root) {
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace

void make_test_app(const std::string& bundle, const AppBehaviour& behaviour, std::uint64_t epoch,
                   bool with_updater) {
  // Left unsigned (team nullopt) because the executable and files change next; sign_bundle runs
  // once at the end, over the final contents.
  make_app(bundle, AppSpec{.epoch = epoch, .with_updater = with_updater, .team = std::nullopt});
  // A copy rather than a link: the bundle is changed and removed freely by the tests.
  write_file(bundle + "/Contents/MacOS/Vorle", read_file(build_path("stand-ins/app")), 0755);
  std::string script = "name " + behaviour.name + "\n";
  if (behaviour.marker_after_ms) script += "marker_after_ms " + std::to_string(*behaviour.marker_after_ms) + "\n";
  if (behaviour.exit_after_ms) script += "exit_after_ms " + std::to_string(*behaviour.exit_after_ms) + "\n";
  if (behaviour.crash) script += "crash\n";
  if (behaviour.descriptors) script += "descriptors\n";
  if (behaviour.signals) script += "signals\n";
  write_file(bundle + "/Contents/Resources/test-app", script);
  if (behaviour.marker) write_file(bundle + "/Contents/Resources/marker", *behaviour.marker);
  sign_bundle(bundle);
}

std::string app_name(const std::string& bundle) {
  std::string script = read_file(bundle + "/Contents/Resources/test-app");
  // Relies on the script starting with "name ", as make_test_app writes it; 5 is that prefix's
  // length.
  return script.substr(5, script.find('\n') - 5);  // after "name "
}

Installation test_installation(const std::string& root, const AppBehaviour& behaviour,
                               std::uint64_t epoch) {
  // The updater goes in once, with the test app.
  Installation app(root, AppSpec{.epoch = epoch, .with_updater = false, .team = std::nullopt});
  make_test_app(app.bundle, behaviour, epoch, true);
  return app;
}

std::string staged_state(const std::vector<std::string>& retires,
                         const std::vector<std::string>& retired, bool arriving) {
  // Hand-written JSON; newest gives the empty channel a fixed 7, and staged lists only retires.
  return std::string("{\"channel\":\"\",\"arriving\":") + (arriving ? "true" : "false") +
         ",\"newest\":{\"\":7},\"examined\":\"feed\",\"staged\":{\"retires\":" +
         json_strings(retires) + "},\"retired\":" + json_strings(retired) + "}";
}

void stage_release(const std::string& update_dir, const AppBehaviour& behaviour,
                   std::uint64_t epoch, const std::string& state) {
  // Signed by make_test_app before seal takes write permission away below its top folder.
  make_test_app(update_dir + "/Candidate.app", behaviour, epoch);
  seal(update_dir + "/Candidate.app");
  write_file(update_dir + "/state.json", state);
}

std::vector<std::string> app_starts(const std::string& home) {
  std::vector<std::string> names;
  // A missing log (no app started yet) gives an empty list; reading is capped at 1 MiB.
  auto log = read_small_file(home + "/test-app.log", 1 << 20);
  if (!log.has_value()) return names;
  std::istringstream lines(log.value());
  // Each line is a word, then the name; the rest of the line is read and dropped so the next read
  // starts on a fresh line.
  std::string word, name, rest;
  while (lines >> word >> name && std::getline(lines, rest)) names.push_back(name);
  return names;
}

std::vector<std::string> app_descriptors(const std::string& home) {
  std::vector<std::string> lines;
  auto log = read_small_file(home + "/test-app.descriptors", 1 << 20);
  if (!log.has_value()) return lines;
  std::istringstream in(log.value());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls every 10 ms until count names are logged or the limit passes, returning the last read even
// if it holds fewer than count.
std::vector<std::string> wait_for_starts(const std::string& home, std::size_t count, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  auto names = app_starts(home);
  while (names.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    names = app_starts(home);
  }
  return names;
}

std::vector<pid_t> processes_below(const std::string& root) {
  std::vector<pid_t> found;
  std::string path;
  for (pid_t pid : platform::list_pids()) {
    // Skips this process and any pid whose executable path cannot be read.
    if (pid != ::getpid() && platform::pid_executable_path(pid, path) && below(path, root)) {
      found.push_back(pid);
    }
  }
  return found;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // The old value is saved only if the variable was set, so the destructor can tell unset from
  // empty.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void ProcessSweeper::sweep() {
  // Apps started through the opener are not our children; they disappear from the list
  // once killed. Our own children are reaped so that they do not linger as zombies.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Repeats until a pass finds no process below root or 5 s have passed; each pass kills and reaps
  // before checking, so even the last pass kills what it found.
  for (;;) {
    auto pids = processes_below(root_);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // waitpid(-1) reaps any finished child, not only those below root, and stops when none is
    // ready.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (pids.empty() || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void hold_folders(InstallLayout& layout) {
  // The bundle path must contain a slash: its parent becomes the held apps folder and its last
  // component the bundle name.
  std::size_t slash = layout.bundle.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  layout.bundle_name = layout.bundle.substr(slash + 1);
  layout.apps = held(layout.bundle.substr(0, slash));
  layout.update = held(layout.update_dir);
}

Sandbox::Sandbox() {
  // Members are built in declaration order, so root, the sweeper, home and HOME already exist when
  // this runs.
  layout.bundle = root / "Apps/Vorle Remote.app";
  layout.update_dir = home + "/Library/Application Support/Vorle Remote/Update";
  layout.requirement = compose_requirement(CONTROLLER_BUNDLE_ID, TEST_TEAM);
  hold_folders(layout);
}

}  // namespace vorle::test
