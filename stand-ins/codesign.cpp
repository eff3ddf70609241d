// Plays the macOS code-signing tool for the uses the updater, its tests and the demo make:
//   codesign --sign <TEAM|-> --identifier <ID> <bundle.app | file>
//   codesign -dv <path>
//   codesign --verify --strict -R <requirement> <bundle>
// A bundle's signature is the file Contents/_CodeSignature/CodeResources: the identifier,
// the team ("-" for an ad-hoc signature) and the SHA-256 of every other regular file of the
// bundle. An executable also carries a signature of its own, as a Mach-O file does: signing
// a bundle first signs each ELF file directly in Contents/MacOS (see
// platform/embedded_signature.h), so that the seal covers the signed files, and the Linux
// updater reads its own back while it runs. Signing a single file signs that file alone.
// For tests, a verification that passed can run a command as it ends (see verify), as
// another process acting right after the tool read the bundle would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "platform/embedded_signature.h"
#include "release/verification.h"

namespace {

constexpr const char* SEAL = "Contents/_CodeSignature/CodeResources";
constexpr const char* MAGIC = "vorle-stand-in-signature 1";
constexpr std::size_t FILE_LIMIT = std::size_t(1) << 31;

struct Signature {
  std::string identifier;
  std::string team;
  std::map<std::string, std::string> files;  // relative path -> sha256 hex
};

int complain(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

std::optional<std::string> sha256_file(const std::string& path) {
  auto bytes = vorle::read_small_file(path, FILE_LIMIT);
  if (!bytes.has_value()) return std::nullopt;
  vorle::Sha256 digest;
  digest.update(bytes.value());
  return digest.finish();
}

// Every regular file below `root` except the seal; false on links or special files.
bool collect(const std::string& root, const std::string& relative,
             std::map<std::string, std::string>& files, std::string& problem) {
  std::string folder = relative.empty() ? root : vorle::join_path(root, relative);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    problem = folder + ": cannot read folder";
    return false;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = vorle::join_path(root, rel);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      problem = full + ": cannot be read";
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!collect(root, rel, files, problem)) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (rel == SEAL) continue;
      if (rel.find('\n') != std::string::npos) {
        problem = full + ": file name holds a line feed";
        return false;
      }
      auto digest = sha256_file(full);
      if (!digest) {
        problem = full + ": cannot be read";
        return false;
      }
      files[rel] = *digest;
    } else {
      problem = full + ": not a regular file or folder";
      return false;
    }
  }
  return true;
}

std::optional<Signature> read_signature(const std::string& bundle) {
  auto text = vorle::read_small_file(vorle::join_path(bundle, SEAL), 1 << 24);
  if (!text.has_value()) return std::nullopt;
  Signature signature;
  std::string_view rest = text.value();
  bool first = true;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != MAGIC) return std::nullopt;
      first = false;
    } else if (line.starts_with("identifier ")) {
      signature.identifier = line.substr(11);
    } else if (line.starts_with("team ")) {
      signature.team = line.substr(5);
    } else if (line.size() > 65 && line[64] == ' ') {
      signature.files[std::string(line.substr(65))] = line.substr(0, 64);
    } else {
      return std::nullopt;
    }
  }
  if (first || signature.identifier.empty() || signature.team.empty()) return std::nullopt;
  return signature;
}

// Signs the regular file `file`, which holds `bytes`, in place of any signature it carried.
// The signed bytes go to a new file that is renamed over it, so that a second name the file
// has elsewhere (the tests link the build's own updater into their bundles) keeps the
// bytes it had.
int embed(const std::string& file, std::string bytes, const std::string& team, const std::string& identifier) {
  vorle::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return complain(file + ": " + vorle::last_os_error().message);
  auto earlier = vorle::platform::read_embedded_signature(fd.get());
  if (!earlier.has_value()) return complain(file + ": " + earlier.error());
  if (earlier.value()) bytes.resize(earlier.value()->start);
  bytes += vorle::platform::embedded_signature_trailer(identifier, team);
  // Signing is no install: nothing here needs to reach the disk before it is used.
  auto written = vorle::write_file_whole(file, file + ".signing", bytes, st.st_mode & 07777,
                                         +[](int) { return vorle::ok(); });
  if (!written.has_value()) return complain(file + ": " + written.error());
  return 0;
}

int sign(const std::string& team, const std::string& identifier, const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) return complain(target + ": " + vorle::last_os_error().message);
  if (S_ISREG(st.st_mode)) {
    auto bytes = vorle::read_small_file(target, FILE_LIMIT, false);
    if (!bytes.has_value()) return complain(target + ": " + bytes.error());
    return embed(target, std::move(bytes).value(), team, identifier);
  }
  std::string executables = vorle::join_path(target, "Contents/MacOS");
  if (DIR* dir = ::opendir(executables.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
      std::string file = vorle::join_path(executables, name);
      if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      auto bytes = vorle::read_small_file(file, FILE_LIMIT, false);
      if (!bytes.has_value() || !bytes.value().starts_with("\x7f" "ELF")) continue;
      if (int failed = embed(file, std::move(bytes).value(), team, identifier); failed != 0) return failed;
    }
  }
  std::map<std::string, std::string> files;
  std::string problem;
  if (!collect(target, "", files, problem)) return complain(problem);
  std::string text = std::string(MAGIC) + "\nidentifier " + identifier + "\nteam " + team + "\n";
  for (const auto& [path, digest] : files) text += digest + " " + path + "\n";
  std::string seal_dir = vorle::join_path(target, "Contents/_CodeSignature");
  if (auto made = vorle::make_folders(seal_dir); !made.has_value()) return complain(made.error());
  std::string seal = vorle::join_path(target, SEAL);
  vorle::UniqueFd fd(::open(seal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return complain(seal + ": " + vorle::last_os_error().message);
  if (auto written = vorle::write_all(fd.get(), text); !written.has_value()) {
    return complain(seal + ": " + written.error());
  }
  return 0;
}

// The signed bundle that covers `path`: the path itself, or the nearest ancestor whose
// signature lists it.
std::optional<std::pair<std::string, Signature>> find_signer(const std::string& path) {
  if (auto own = read_signature(path)) return std::make_pair(path, *own);
  std::string current = path;
  while (true) {
    std::size_t slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    std::string parent = current.substr(0, slash);
    std::string relative = path.substr(slash + 1);
    if (auto signature = read_signature(parent)) {
      if (signature->files.count(relative)) return std::make_pair(parent, *signature);
      return std::nullopt;
    }
    current = parent;
  }
}

int report(const std::string& path, const std::string& format, const std::string& identifier,
           const std::string& team, std::size_t files) {
  std::fprintf(stderr, "Executable=%s\nIdentifier=%s\nFormat=%s\nTeamIdentifier=%s\nSealed Resources files=%zu\n",
               path.c_str(), identifier.c_str(), format.c_str(), team == "-" ? "not set" : team.c_str(), files);
  return 0;
}

int display(const std::string& path) {
  // A signed file speaks for itself, as a Mach-O file does; otherwise the bundle around it.
  vorle::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.valid()) {
    auto own = vorle::platform::read_embedded_signature(fd.get());
    if (own.has_value() && own.value()) return report(path, "ELF", own.value()->identifier, own.value()->team, 0);
  }
  auto signer = find_signer(path);
  if (!signer) return complain(path + ": code object is not signed at all");
  const Signature& signature = signer->second;
  return report(path, "app bundle", signature.identifier, signature.team, signature.files.size());
}

int verify(const std::string& requirement, const std::string& bundle) {
  auto signature = read_signature(bundle);
  if (!signature) return complain(bundle + ": code object is not signed at all");
  if (signature->team == "-") return complain(bundle + ": test-requirement: code failed to satisfy specified code requirement(s)");
  std::string expected = "=identifier \"" + signature->identifier +
                         "\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                         signature->team + "\"";
  if (requirement != expected) {
    return complain(bundle + ": test-requirement: code failed to satisfy specified code requirement(s)");
  }
  std::map<std::string, std::string> files;
  std::string problem;
  if (!collect(bundle, "", files, problem)) return complain(bundle + ": " + problem);
  if (files != signature->files) return complain(bundle + ": a sealed resource is missing or invalid");
  // Tests play a process that changes the bundle right after the tool has read it: once the
  // files have passed, the shell command VORLE_TEST_CODESIGN_THEN runs, and the verdict waits
  // for it.
  if (const char* then = std::getenv("VORLE_TEST_CODESIGN_THEN")) (void)std::system(then);
  return 0;
}

int usage() {
  return complain(
      "usage: codesign --sign <team|-> --identifier <id> <bundle|file>\n"
      "       codesign -dv <path>\n"
      "       codesign --verify --strict -R <requirement> <bundle>");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // An operand that begins with "-" is an option to the real tool, which knows no such one.
  if (args.empty() || args.back().starts_with('-')) return usage();
  if (args.size() == 5 && args[0] == "--sign" && args[2] == "--identifier") {
    return sign(args[1], args[3], args[4]);
  }
  if (args.size() == 2 && args[0] == "-dv") return display(args[1]);
  if (args.size() == 5 && args[0] == "--verify" && args[1] == "--strict" && args[2] == "-R") {
    return verify(args[3], args[4]);
  }
  return usage();
}
