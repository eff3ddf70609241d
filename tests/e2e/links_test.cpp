// Links that any process of the user can plant in and above the update folder, aimed at the
// installed app: the built updater never writes through one, never follows one out of the
// update folder, and never creates anything inside the app.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "base/files.h"
#include "support/apps.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit
const std::string NO_SERVICE = "https://127.0.0.1:1";
const std::string LOOP = "Too many levels of symbolic links (os error 40)\n";
const std::string UPDATE = "Library/Application Support/Vorle Remote/Update";

// Every entry below `folder` with what it holds: a file's mode, size and a hash of its bytes,
// a link's target. Links are not followed, so the picture is of the tree itself; the hash
// keeps a failure's report short, where the bytes would print a whole executable.
void picture(const std::string& folder, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = folder + "/" + name;
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    std::string& seen = out[prefix + name];
    seen = std::to_string(st.st_mode) + " ";
    if (S_ISDIR(st.st_mode)) {
      picture(path, prefix + name + "/", out);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      seen += std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
      std::string bytes = read_file(path);
      seen += std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  ::closedir(dir);
}

std::map<std::string, std::string> picture(const std::string& folder) {
  std::map<std::string, std::string> out;
  picture(folder, "", out);
  return out;
}

enum class Link { symbolic, hard };

// Plants a link at `at` to `target`, making the folders above `at`.
void plant(const std::string& at, Link link, const std::string& target) {
  ASSERT_TRUE(make_folders(at.substr(0, at.rfind('/'))).has_value()) << at;
  int made = link == Link::symbolic ? ::symlink(target.c_str(), at.c_str())
                                    : ::link(target.c_str(), at.c_str());
  ASSERT_EQ(made, 0) << at << " -> " << target;
}

// The HTTPS client's message for a refused connection says how long it took ("after 3
// ms"), which no two runs need agree on; the rest of it says that the check went on to the
// network.
std::string without_timing(std::string message) {
  std::size_t at = message.find(" after ");
  std::size_t end = at == std::string::npos ? at : message.find(" ms", at);
  if (end != std::string::npos) message.erase(at, end + 3 - at);
  return message;
}

// A check finds a link at each name, pointing into the installed app. It ends with the
// system's refusal where a link stands on the way to the update folder, and otherwise just
// as it ends with nothing planted (a link at the lock is removed, as a link, and the lock
// file made afresh); the app stays as it was.
TEST(PlantedLinks, ACheckNeverWritesThroughOneOrIntoTheApp) {
  struct Case {
    const char* name;
    std::string at;      // below HOME
    Link link;
    std::string target;  // below the app bundle
    bool refused;        // with the system's ELOOP text
  } cases[] = {
      {"turn, symbolic", UPDATE + "/turn", Link::symbolic, "Contents/Info.plist", false},
      {"turn, hard", UPDATE + "/turn", Link::hard, "Contents/Info.plist", false},
      {"state.json, symbolic", UPDATE + "/state.json", Link::symbolic, "Contents/Info.plist", false},
      {"state.json, hard", UPDATE + "/state.json", Link::hard, "Contents/Info.plist", false},
      {"state.next, symbolic", UPDATE + "/state.next", Link::symbolic, "Contents/Info.plist", false},
      {"state.next, hard", UPDATE + "/state.next", Link::hard, "Contents/Info.plist", false},
      {"installing, symbolic", UPDATE + "/installing", Link::symbolic, "Contents/Info.plist", false},
      {"installing, hard", UPDATE + "/installing", Link::hard, "Contents/Info.plist", false},
      {"installing.next, symbolic", UPDATE + "/installing.next", Link::symbolic, "Contents/Info.plist", false},
      {"installing.next, hard", UPDATE + "/installing.next", Link::hard, "Contents/Info.plist", false},
      {"launched, symbolic", UPDATE + "/launched", Link::symbolic, "Contents/Info.plist", false},
      {"launched, hard", UPDATE + "/launched", Link::hard, "Contents/Info.plist", false},
      {"Candidate.app, to the app", UPDATE + "/Candidate.app", Link::symbolic, ".", false},
      {"Candidate.app, to its Contents", UPDATE + "/Candidate.app", Link::symbolic, "Contents", false},
      {"the update folder", UPDATE, Link::symbolic, "Contents", true},
      {"its parent", "Library/Application Support/Vorle Remote", Link::symbolic, "Contents", true},
      {"Library", "Library", Link::symbolic, "Contents", true},
  };
  TempDir clean_root;
  Installation clean = test_installation(clean_root.path(), AppBehaviour{.name = "clean"});
  RunResult unplanted = clean.run({"check", NO_SERVICE, "stable"});
  ASSERT_EQ(unplanted.status, 1);
  ASSERT_NE(unplanted.err, LOOP);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ProcessSweeper sweeper{root.path()};
    Installation app = test_installation(root.path(), AppBehaviour{.name = "installed"});
    const auto before = picture(app.bundle);
    // A staged release makes the check look at the candidate before the network.
    if (!c.refused && c.at != UPDATE + "/state.json") {
      write_file(app.update_dir() + "/state.json", staged_state({}));
    }
    plant(app.home + "/" + c.at, c.link, app.bundle + "/" + c.target);

    RunResult result = app.run({"check", NO_SERVICE, "stable"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(without_timing(result.err), c.refused ? LOOP : without_timing(unplanted.err));
    EXPECT_EQ(picture(app.bundle), before);
  }
}

// Nothing is created inside the app, however HOME places the update folder there.
TEST(PlantedLinks, AnUpdateFolderInsideTheAppIsRefusedBeforeAnythingIsCreated) {
  TempDir root;
  Installation app = test_installation(root.path(), AppBehaviour{.name = "installed"});
  // A link to the app lies outside it, but resolves into it all the same.
  ASSERT_EQ(::symlink(app.bundle.c_str(), (root / "via-link").c_str()), 0);
  const auto before = picture(app.bundle);
  for (const std::string& home :
       {app.bundle, app.bundle + "/Contents", app.bundle + "/Contents/MacOS", root / "via-link/Contents"}) {
    SCOPED_TRACE(home);
    RunResult result = app.run({"check", NO_SERVICE, "stable"}, {.env = {{"HOME", home}}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "the update folder is inside Vorle Remote\n");
    EXPECT_EQ(picture(app.bundle), before);
  }
  // The usual way round, the app inside HOME (~/Applications), is fine.
  RunResult around = app.run({"check", NO_SERVICE, "stable"}, {.env = {{"HOME", root.path()}}});
  EXPECT_NE(around.err, "the update folder is inside Vorle Remote\n");
  EXPECT_TRUE(exists(root / UPDATE + "/state.json"));
  EXPECT_EQ(picture(app.bundle), before);
}

// An install with a link at each file it writes or reads puts the staged release in place
// exactly as it was staged: the links aim at the release itself, by path (which names it
// once it is in place) or as a second name of one of its files. A second name that the
// install does not replace (the lock file is never written) keeps a way into the staged
// release open, which reaches nothing placed: what goes in is a copy.
TEST(PlantedLinks, AnInstallPutsTheReleaseInPlaceUntouched) {
  struct Case {
    const char* name;
    std::string at;  // in the update folder
    Link link;
  } cases[] = {
      {"installing, symbolic", "installing", Link::symbolic},
      {"installing, hard", "installing", Link::hard},
      {"state.next, symbolic", "state.next", Link::symbolic},
      {"state.next, hard", "state.next", Link::hard},
      {"installing.next, symbolic", "installing.next", Link::symbolic},
      {"installing.next, hard", "installing.next", Link::hard},
      {"launched, symbolic", "launched", Link::symbolic},
      {"launched, hard", "launched", Link::hard},
      {"turn, symbolic", "turn", Link::symbolic},
      {"turn, hard", "turn", Link::hard},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    ProcessSweeper sweeper{root.path()};
    Installation app = test_installation(
        root.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
    const std::string candidate = app.update_dir() + "/Candidate.app";
    stage_release(app.update_dir(), AppBehaviour{.name = "new", .marker_after_ms = 0}, 2,
                  staged_state({}));
    const auto release = picture(candidate);
    plant(app.update_dir() + "/" + c.at, c.link,
          c.link == Link::symbolic ? app.bundle + "/Contents/Info.plist"
                                   : candidate + "/Contents/Info.plist");

    RunResult result = app.run({"install", GONE});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(app_name(app.bundle), "new");
    EXPECT_EQ(picture(app.bundle), release);
  }
}

}  // namespace
}  // namespace vorle::test
