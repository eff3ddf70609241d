// Without libFuzzer, a fuzz target runs once over every file of its committed corpus, so
// each build checks that the seeds (and any crash found earlier) stay harmless.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> paths;
    if (DIR* dir = ::opendir(argv[i])) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') paths.push_back(std::string(argv[i]) + "/" + entry->d_name);
      }
      ::closedir(dir);
    } else {
      paths.push_back(argv[i]);
    }
    for (const std::string& path : paths) {
      auto bytes = vorle::read_small_file(path, std::size_t(1) << 26);
      if (!bytes.has_value()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), bytes.error().c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.value().data()),
                             bytes.value().size());
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  return files > 0 ? 0 : 1;
}
