#pragma once

#include <string>
#include <string_view>

#include "base/folder.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "bundle/candidate.h"

namespace vorle {

// The open lock file on which this process holds an exclusive flock. Closing the
// descriptor, when the layout ends, releases the lock.
struct UpdateLock {
  UniqueFd fd;
};

// Where this run's installation is. Created once per run by locate_install; the lock is
// held for as long as the record lives. Everything in the update folder is reached through
// `update`, and a bundle is judged as an entry of a held folder; the paths are only for
// the opener, the process list and the location test.
struct InstallLayout {
  std::string bundle;       // the installed app, three folders above this executable
  std::string update_dir;   // HOME + "Library/Application Support/Vorle Remote/Update"
  std::string requirement;  // what a candidate's code signature must satisfy
  Folder update;            // the update folder, as the walk opened it
  Folder apps;              // the folder that holds the installed app
  std::string bundle_name;  // the installed app's name in `apps`
  UpdateLock lock;
};

inline constexpr std::string_view UPDATE_FOLDER = "Library/Application Support/Vorle Remote/Update";
inline constexpr std::string_view LOCK_FILE = "turn";
inline constexpr std::string_view STATE_FILE = "state.json";
inline constexpr std::string_view STATE_NEXT_FILE = "state.next";
inline constexpr std::string_view CANDIDATE_NAME = "Candidate.app";
inline constexpr std::string_view LAUNCHED_NAME = "launched";
// The name through which the started app writes the marker (the controller library's).
inline constexpr std::string_view LAUNCHED_NEXT_NAME = "launched.next";
inline constexpr std::string_view INSIDE_APP = "the update folder is inside Vorle Remote";
// Beside the app, in its own folder, an install keeps the release it puts in place and then
// the earlier app it takes out: "." + the app's name + this. Hidden, and not named as an app,
// so that the system never takes it for one.
inline constexpr std::string_view BESIDE_SUFFIX = ".updating";
// Beside the app too, a take-back makes its copy of the earlier app, which then trades places
// with the release that did not start: "." + the app's name + this.
inline constexpr std::string_view RESTORING_SUFFIX = ".restoring";
// Present while the installed app must be replaced by a sound release even of its own build.
inline constexpr std::string_view REPAIR_FILE = "repair";

std::string candidate_path(const InstallLayout& layout);
std::string app_executable(const InstallLayout& layout);
// The installed app and the candidate as entries of their held folders.
BundleEntry installed_entry(const InstallLayout& layout);
BundleEntry candidate_entry(const InstallLayout& layout);
// The name of the entry beside the app, and that entry.
std::string beside_name(const InstallLayout& layout);
BundleEntry beside_entry(const InstallLayout& layout);
// The name of the take-back's copy beside the app.
std::string restoring_name(const InstallLayout& layout);
// The path of the entry `name` of the folder that holds the app, for messages.
std::string path_beside(const InstallLayout& layout, std::string_view name);

// Finds the bundle around this executable (by its resolved path), opens the update folder,
// takes the update lock (blocking for as long as another updater holds it) and derives the
// code requirement. HOME is opened as given, then each folder of UPDATE_FOLDER below it
// without following a link, the missing ones made with mode 0777 before the umask; a
// folder on the way that is a link or not a folder is refused with the system's error,
// never replaced. Anything but a regular file at "turn" (a link, which is not followed, a
// folder, a socket, a fifo) is removed and the lock file made afresh. Fails
// with "the updater runs from inside Vorle Remote" (also for a path that holds a line
// break), "no home", "the update folder is inside Vorle Remote" (before anything is
// created, when HOME or a folder on the way is the installed app or lies inside it), an
// operating-system error, or the code requirement's message; a failure holds no lock.
Result<InstallLayout> locate_install();


// The bundle that an updater at `executable` belongs to: the ancestor three folders up,
// whose name must end in ".app". Empty when there is none.
std::string bundle_around(std::string_view executable);

// Whether the check command may replace the bundle where it stands, so that a release it
// stages can be put in place: not translocated, the bundle and its folder writable by the
// real user, on the update folder's file system, and that volume able to exchange two
// folders. Fails with "no folder",
// "Vorle Remote is not where it can be updated. Move it to Applications.", or the
// operating system's error when the volume cannot be asked.
Result<void> check_updatable_location(const InstallLayout& layout);

}  // namespace vorle
