#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorle::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables to set (a value) or remove (nothing) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  bool close_stdin = false;
  bool close_stdout = false;
  bool close_stderr = false;
  bool stdout_unread = false;  // standard output is a pipe whose reader has already gone
  std::string cwd;
  std::optional<unsigned> uid;  // run as this user (and its own group id)
};

// Runs a program (argv[0] is a path) and waits for it, capturing both output streams.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Starts a program in the background and returns its pid; the caller reaps it.
int start(const std::vector<std::string>& argv, const RunOptions& options = {});

std::string build_path(const std::string& relative);   // inside the build tree
std::string source_path(const std::string& relative);  // inside the source tree

}  // namespace vorle::test
