// Unpacking a release payload of 1000 entries and 32 MiB of data. bench/unpack.sh runs
// it beside tar on the same files and reports both; this program does one side:
//
//   unpack_bench make <folder>            writes <folder>/payload.bplist and, unpacked from
//                                         it, <folder>/tree (the files tar gets)
//   unpack_bench unpack <payload> <target>  reads the payload into memory, unpacks it, and
//                                         prints the payload size, the time taken and the
//                                         process's peak resident memory
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/folder.h"
#include "bundle/archive.h"
#include "bundle/archive_writer.h"

namespace {

int complain(const std::string& text) {
  std::fprintf(stderr, "unpack_bench: %s\n", text.c_str());
  return 1;
}

// The three members every bundle needs and 997 resources in 20 folders; the data fills
// the limit exactly.
std::vector<vorle::ArchiveEntry> sample_entries(const std::string& data) {
  std::vector<std::string> paths{"Contents/Info.plist", "Contents/MacOS/Vorle",
                                 "Contents/_CodeSignature/CodeResources"};
  for (int i = 0; paths.size() < vorle::ENTRY_LIMIT; ++i) {
    paths.push_back("Contents/Resources/Group" + std::to_string(i % 20) + "/file" + std::to_string(i));
  }
  std::vector<vorle::ArchiveEntry> entries;
  std::size_t share = data.size() / paths.size();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::size_t length = i + 1 == paths.size() ? data.size() - i * share : share;
    entries.push_back({paths[i], vorle::plist::Bytes::borrow(std::string_view(data).substr(i * share, length)),
                       paths[i] == "Contents/MacOS/Vorle"});
  }
  return entries;
}

int make(const std::string& folder) {
  std::string data(vorle::DATA_LIMIT, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    std::uint64_t word = random();
    std::memcpy(&data[i], &word, 8);
  }
  std::string payload = vorle::write_release_archive(sample_entries(data));
  std::string path = vorle::join_path(folder, "payload.bplist");
  vorle::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return complain(path + ": " + vorle::last_os_error().message);
  if (auto written = vorle::write_all(fd.get(), payload); !written.has_value()) return complain(written.error());
  auto held = vorle::Folder::open_path(folder);
  if (!held.has_value()) return complain(folder + ": " + held.error());
  auto unpacked = vorle::unpack_release(std::move(payload), held.value(), "tree");
  if (!unpacked.has_value()) return complain(unpacked.error());
  return 0;
}

// The whole file in one buffer of its exact size, as the downloaded payload would be.
vorle::Result<std::string> read_exactly(const std::string& path) {
  vorle::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return vorle::last_os_error();
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) return n < 0 ? vorle::last_os_error() : vorle::os_error(EIO);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// `target` names a new folder in an existing one, which the unpacking holds as it will hold
// the update folder.
int unpack(const std::string& payload_path, const std::string& target) {
  auto payload = read_exactly(payload_path);
  if (!payload.has_value()) return complain(payload.error());
  std::size_t slash = target.rfind('/');
  auto held = vorle::Folder::open_path(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash));
  if (!held.has_value()) return complain(target + ": " + held.error());
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::size_t payload_bytes = payload.value().size();
  auto start = std::chrono::steady_clock::now();
  auto unpacked = vorle::unpack_release(std::move(payload).value(), held.value(), name);
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!unpacked.has_value()) return complain(unpacked.error());
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("payload_bytes=%zu unpack_ms=%.1f peak_rss_kib=%ld\n", payload_bytes,
              std::chrono::duration<double, std::milli>(elapsed).count(), usage.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make") return make(args[1]);
  if (args.size() == 3 && args[0] == "unpack") return unpack(args[1], args[2]);
  return complain("usage: unpack_bench make <folder> | unpack <payload> <target>");
}
