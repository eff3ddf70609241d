// Removing what a process of the user may plant at a name the updater clears: a chain of
// folders deeper than any descriptor limit, a bundle-like tree of many files, and as many
// folders side by side, flat or with a folder in each. Each shape is built afresh below
// <folder> and removed through a held folder, as the updater removes "Candidate.app"; the
// program prints the time each removal took, the descriptor limit it ran under, and
// whether the tree is gone.
//
//   remove_tree_bench <folder> [depth] [files] [rounds]
//
// Defaults: a chain 15000 deep, 1000 files in 20 folders, 1000 folders side by side, 5
// rounds each. Run it under `ulimit -n 256` to see the limit of a macOS app.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/folder.h"

namespace {

constexpr const char* TREE = "tree";

bool complain(const std::string& text) {
  std::fprintf(stderr, "remove_tree_bench: %s\n", text.c_str());
  return false;
}

// A chain `depth` folders deep at <parent>/tree, made one level at a time through held
// descriptors, since its path outgrows what the system resolves.
bool make_chain(int parent, int depth) {
  if (::mkdirat(parent, TREE, 0755) != 0) return complain("mkdir");
  int at = ::openat(parent, TREE, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; level < depth && at >= 0; ++level) {
    if (::mkdirat(at, "d", 0755) != 0) break;
    int below = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(at);
    at = below;
  }
  if (at < 0) return complain("building the chain");
  ::close(at);
  return true;
}

// `files` small files spread over 20 folders, as the resources of a bundle are.
bool make_wide(int parent, int files) {
  if (::mkdirat(parent, TREE, 0755) != 0) return complain("mkdir");
  int at = ::openat(parent, TREE, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int group = 0; group < 20; ++group) ::mkdirat(at, std::to_string(group).c_str(), 0755);
  for (int i = 0; i < files; ++i) {
    std::string name = std::to_string(i % 20) + "/file" + std::to_string(i);
    int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "resource", 8) != 8) return complain("writing " + name);
    ::close(fd);
  }
  ::close(at);
  return true;
}

// `folders` folders side by side, each holding one file, or, `nested`, one folder that
// holds the file: those the removal has to go down into and come back from, after which
// it reads its way on from the start of their parent.
bool make_side_by_side(int parent, int folders, bool nested) {
  if (::mkdirat(parent, TREE, 0755) != 0) return complain("mkdir");
  int at = ::openat(parent, TREE, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < folders; ++i) {
    std::string name = std::to_string(i);
    ::mkdirat(at, name.c_str(), 0755);
    if (nested) {
      name += "/inner";
      ::mkdirat(at, name.c_str(), 0755);
    }
    int fd = ::openat(at, (name + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return complain("writing " + name);
    ::close(fd);
  }
  ::close(at);
  return true;
}

bool measure(const char* shape, int size, int rounds, const vorle::Folder& folder,
             const std::function<bool(int, int)>& make) {
  std::vector<double> seconds;
  bool gone = true;
  for (int round = 0; round < rounds; ++round) {
    if (!make(folder.fd(), size)) return false;
    auto began = std::chrono::steady_clock::now();
    folder.remove_tree(TREE);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    struct stat st;
    if (::fstatat(folder.fd(), TREE, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      gone = false;
      break;
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-6s %6d: median %.4f s, fastest %.4f s over %zu rounds; %s\n", shape, size,
              seconds[seconds.size() / 2], seconds.front(), seconds.size(),
              gone ? "removed" : "NOT removed");
  return gone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: remove_tree_bench <folder> [depth] [files] [rounds]\n");
    return 2;
  }
  int depth = argc > 2 ? std::atoi(argv[2]) : 15000;
  int files = argc > 3 ? std::atoi(argv[3]) : 1000;
  int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
  if (depth < 1 || files < 1 || rounds < 1) return complain("sizes must be positive"), 2;
  auto opened = vorle::Folder::open_path(argv[1]);
  if (!opened.has_value()) return complain(argv[1] + std::string(": ") + opened.error()), 1;
  struct rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::printf("descriptor limit %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
  opened.value().remove_tree(TREE);
  bool deep = measure("deep", depth, rounds, opened.value(), make_chain);
  opened.value().remove_tree(TREE);
  bool wide = measure("wide", files, rounds, opened.value(), make_wide);
  opened.value().remove_tree(TREE);
  bool flat = measure("flat", files, rounds, opened.value(),
                      [](int parent, int n) { return make_side_by_side(parent, n, false); });
  opened.value().remove_tree(TREE);
  bool nested = measure("nested", files, rounds, opened.value(),
                        [](int parent, int n) { return make_side_by_side(parent, n, true); });
  return deep && wide && flat && nested ? 0 : 1;
}
