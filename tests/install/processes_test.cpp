/*
 * Tests running_processes and launch_app with real app processes, started in a test::Sandbox whose
 * home folder logs each app start. running_processes matches the executable by path. Doubled
 * slashes, "." parts and a trailing slash still match. A different letter case, a ".." part,
 * another copy's path, a missing path or an empty string match nothing. The pids come back in the
 * order platform::list_pids gives them.
 */
#include "install/processes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/platform.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle {
namespace {

using test::AppBehaviour;

class ControllerProcesses : public ::testing::Test, protected test::Sandbox {
 protected:
  // Starts the app at `executable` directly, as the system would, and waits until it runs.
  pid_t start_app(const std::string& executable) {
    // Counting the starts first lets the wait look for exactly one more. Without the wait, a pid
    // could be returned before the app runs, and the search would miss it.
    std::size_t before = test::app_starts(home).size();
    pid_t pid = test::start({executable}, {.env = {{"HOME", home}}});
    EXPECT_EQ(test::wait_for_starts(home, before + 1).size(), before + 1);
    return pid;
  }
};

TEST_F(ControllerProcesses, FindsEveryInstanceOfTheExecutableAndNothingElse) {
  const std::string app = root / "Apps/Vorle Remote.app";
  const std::string copy = root / "Elsewhere/Vorle Remote.app";
  test::make_test_app(app, AppBehaviour{.name = "app"});
  test::make_test_app(copy, AppBehaviour{.name = "copy"});
  const std::string executable = app + "/Contents/MacOS/Vorle";
  pid_t first = start_app(executable);
  pid_t second = start_app(executable);
  pid_t other = start_app(copy + "/Contents/MacOS/Vorle");

  // The two instances in the order the system lists them.
  std::vector<pid_t> instances;
  // Filtering list_pids keeps the system's order, and running_processes must return exactly that
  // order.
  for (pid_t pid : platform::list_pids()) {
    if (pid == first || pid == second) instances.push_back(pid);
  }
  ASSERT_EQ(instances.size(), 2u);

  struct Case {
    std::string path;
    std::vector<pid_t> expected;
  } cases[] = {
      {executable, instances},
      {root / "Apps//Vorle Remote.app///Contents/MacOS/Vorle", instances},
      {root / "Apps/./Vorle Remote.app/Contents/./MacOS/Vorle/", instances},
      {root / "Apps/Vorle Remote.app/Contents/MacOS/vorle", {}},
      {root / "Apps/Vorle Remote.app/Contents/../Contents/MacOS/Vorle", {}},
      {copy + "/Contents/MacOS/Vorle", {other}},
      {root / "Nowhere.app/Contents/MacOS/Vorle", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(running_processes(c.path), c.expected);
  }

}

TEST_F(ControllerProcesses, LaunchAppStartsTheBundleAndIgnoresFailures) {
  const std::string app = root / "Apps/Vorle Remote.app";
  test::make_test_app(app, AppBehaviour{.name = "launched"});

  // A missing bundle makes the opener fail. launch_app reports nothing, and the wait below shows
  // it started nothing either.
  launch_app(root / "Apps/Missing.app");  // the opener fails; nothing to report
  launch_app(app);
  EXPECT_EQ(test::wait_for_starts(home, 1), std::vector<std::string>{"launched"});
  // Exactly one instance shows the bundle was started once and runs from the expected executable.
  EXPECT_EQ(running_processes(app + "/Contents/MacOS/Vorle").size(), 1u);
}

}  // namespace
}  // namespace vorle
