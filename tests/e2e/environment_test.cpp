// Whoever starts the updater picks its environment and may leave descriptors open in it.
// Neither may steer it: a check and an install of a real release, traced by strace, with
// the variables that name files, proxies and CPU capabilities set, must open none of the
// named files, answer as usual, pass none of those variables on, and start the app with
// descriptors 0 to 2 alone.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <utility>

#include "base/files.h"
#include "support/apps.h"
#include "support/release_service.h"
#include "support/temp_dir.h"

namespace vorle::test {
namespace {

const std::string GONE = "2147483647";  // above any pid_max: the controller has quit

// Entries of a folder other than "." and "..".
std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    std::string bundle = root / "release/Vorle Remote.app";
    make_test_app(bundle, AppBehaviour{.name = "new", .marker_after_ms = 0, .exit_after_ms = 500,
                                       .descriptors = true},
                  2);
    RunResult published = run({build_path("vorle-publish"), "release", "--key",
                               source_path("tests/keys/release1.pem"), "--bundle", bundle, "--site",
                               service.site()});
    ASSERT_EQ(published.status, 0) << published.err;
  }

  // Runs the installed updater of `app` under strace (through `wrapper`, when given) with
  // `env` on top of HOME, and leaves the trace at `trace`. Every file call and every
  // program start is traced, the latter with its whole environment.
  RunResult traced(const Installation& app, const std::vector<std::string>& wrapper,
                   const std::map<std::string, std::optional<std::string>>& env,
                   const std::vector<std::string>& args, const std::string& trace) {
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-v", "-s", "4096", "-o", trace,
                                  "-e", "trace=%file"};
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
    argv.push_back(app.updater());
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options{.env = env};
    options.env["HOME"] = app.home;
    // Leak detection needs ptrace itself, which strace holds, in a sanitizer build.
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return run(argv, options);
  }

  TempDir root;
  ProcessSweeper sweeper{root.path()};
  ReleaseService service;
};

// What in a trace shows the updater steered: a file call that names `named`, or a program
// started with one of `withheld` in its environment. The updater's first start (and a
// wrapper's) carries them, as its parent set them; a start of the updater again, as when
// it clears what steers the C library, must not. Until that second start, the first one's
// own file calls do not count either: where the updater is linked to shared libraries (the
// sanitizer build), the loader searches LD_LIBRARY_PATH before any of its code runs.
std::vector<std::string> steered(const std::string& trace, const std::string& updater,
                                 const std::string& named, const std::vector<std::string>& withheld) {
  std::vector<std::string> found;
  std::istringstream lines(trace);
  bool first_start = true;
  std::string loading;                // "<pid> " of the first start until it starts again
  std::vector<std::string> set_aside;  // its own file calls meanwhile: they count unless it does
  for (std::string line; std::getline(lines, line);) {
    auto start = line.find(" execve(\"");
    bool of_first = !loading.empty() && line.rfind(loading, 0) == 0;
    if (start == std::string::npos) {
      if (line.find(named) != std::string::npos) (of_first ? set_aside : found).push_back(line);
      continue;
    }
    if (of_first) {
      loading.clear();
      set_aside.clear();
    }
    std::string program = line.substr(start + 9, line.find('"', start + 9) - start - 9);
    if (program == "/bin/sh") continue;
    if (program == updater && std::exchange(first_start, false)) {
      loading = line.substr(0, line.find(' ')) + " ";
      continue;
    }
    for (const std::string& name : withheld) {
      if (line.find("\"" + name + "=") != std::string::npos) found.push_back(name + " reached " + program);
    }
  }
  found.insert(found.end(), set_aside.begin(), set_aside.end());
  return found;
}

TEST_F(Environment, NeitherVariablesNorOpenDescriptorsSteerCheckOrInstall) {
  const std::string named = root / "named";
  ASSERT_TRUE(make_folders(named).has_value());
  const std::string closed_port = "http://127.0.0.1:1";
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> wrapper;
  } cases[] = {
      {"TLS key log, proxies, certificate files, zone and host aliases",
       {{"SSLKEYLOGFILE", named + "/keylog"},
        {"http_proxy", closed_port},
        {"https_proxy", closed_port},
        {"HTTPS_PROXY", closed_port},
        {"ALL_PROXY", closed_port},
        {"NO_PROXY", "example.com"},
        {"SSL_CERT_FILE", named + "/cert.pem"},
        {"SSL_CERT_DIR", named + "/certs"},
        {"CURL_CA_BUNDLE", named + "/ca-bundle.crt"},
        {"OPENSSL_CONF", named + "/openssl.cnf"},
        {"OPENSSL_MODULES", named + "/modules"},
        {"TZ", "Zone"},
        {"TZDIR", named + "/zoneinfo"},
        {"HOSTALIASES", named + "/hosts"}},
       {}},
      // Claims instructions this CPU lacks; a library that took them would die of SIGILL.
      {"every CPU capability bit",
       {{"OPENSSL_ia32cap", "0xffffffffffffffff:0xffffffffffffffff"}, {"OPENSSL_armcap", "0xffffffff"}},
       {}},
      // What the C library and its loader read: a module search path, tunables (harmless
      // ones: a huge glibc.malloc.top_pad crashes a static glibc before main) and the
      // allocator's settings.
      {"loader and allocator settings",
       {{"LD_LIBRARY_PATH", named + "/lib"},
        {"LD_BIND_NOW", "1"},
        {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"},
        {"MALLOC_ARENA_MAX", "1"},
        {"MALLOC_PERTURB_", "85"}},
       {}},
      {"a descriptor the parent left open",
       {},
       {"/bin/sh", "-c", "exec 7<>\"$HOME/left-open\" 9</dev/null; exec \"$0\" \"$@\""}},
  };
  const std::vector<std::string> withheld = {"SSLKEYLOGFILE", "OPENSSL_ia32cap", "OPENSSL_armcap", "TZ",
                                             "TZDIR", "HOSTALIASES", "LD_LIBRARY_PATH", "LD_BIND_NOW",
                                             "GLIBC_TUNABLES", "MALLOC_ARENA_MAX", "MALLOC_PERTURB_"};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    Installation app = test_installation(
        other.path(), AppBehaviour{.name = "earlier", .marker_after_ms = 0, .exit_after_ms = 500}, 1);
    ASSERT_TRUE(make_folders(app.update_dir()).has_value());
    std::string trace = root / ("trace-" + std::to_string(++round));

    RunResult checked = traced(app, c.wrapper, c.env, {"check", service.origin(), "stable"}, trace + "-check");
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, "ready\n");
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(steered(read_file(trace + "-check"), app.updater(), named, withheld),
              std::vector<std::string>{});

    RunResult installed = traced(app, c.wrapper, c.env, {"install", GONE}, trace + "-install");
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(installed.out, "");
    EXPECT_EQ(installed.err, "");
    EXPECT_EQ(app_starts(app.home), std::vector<std::string>{"new"});
    EXPECT_EQ(app_descriptors(app.home), std::vector<std::string>{"new 0 1 2"});
    EXPECT_EQ(steered(read_file(trace + "-install"), app.updater(), named, withheld),
              std::vector<std::string>{});

    EXPECT_EQ(folder_entries(named), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vorle::test
