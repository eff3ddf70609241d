// Any payload is decoded and validated or refused without touching the file system, and
// what passes keeps the promises the writing step relies on.
#include <cstdlib>

#include "bundle/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  auto entries = vorle::read_release_archive(payload);
  if (!entries.has_value()) return 0;
  std::uint64_t total = 0;
  for (const vorle::ArchiveEntry& entry : entries.value()) {
    total += entry.data.view().size();
    if (!entry.path.starts_with("Contents/") || entry.path.size() > vorle::PATH_LIMIT ||
        entry.path.find("/../") != std::string::npos || entry.path.ends_with("/..")) {
      std::abort();
    }
  }
  if (entries.value().empty() || entries.value().size() > vorle::ENTRY_LIMIT || total > vorle::DATA_LIMIT) {
    std::abort();
  }
  return 0;
}
