/*
 * Starts nginx with the repository's configuration template for one test and stops it again when
 * the object ends. The placeholders are filled in with a private run folder, a free loopback port,
 * the site folder and the test certificate. The constructor makes up to five tries, because a port
 * found free may be taken before nginx binds it. Each try polls for a connection 100 times, 20 ms
 * apart, so it waits about two seconds. requests() reads back the access log under the run folder.
 */
#include "support/release_service.h"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/run.h"

namespace vorle::test {

namespace {

// Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reports;
// the socket is closed at once, so the port is free only as of that moment.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // Each search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again and the loop cannot run forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Started by root, nginx hands requests to workers of the account that `user` names, nobody
// by default, who cannot read a site below a private folder. The site's owner can.
std::vector<std::string> worker_account(const std::string& site) {
  struct stat st;
  // Only a root process needs this. For any other user, or a site that cannot be examined, no
  // arguments are added and nginx keeps its default workers.
  if (::geteuid() != 0 || ::stat(site.c_str(), &st) != 0) return {};
  const passwd* owner = ::getpwuid(st.st_uid);
  const group* team = ::getgrgid(st.st_gid);
  if (owner == nullptr || team == nullptr) return {};
  // For a site owned by user u and group g, this yields the arguments -g and "user u g;", a global
  // directive passed on nginx's command line.
  return {"-g", std::string("user ") + owner->pw_name + " " + team->gr_name + ";"};
}

}  // namespace

ReleaseService::ReleaseService() : site_(dir_ / "site") {
  EXPECT_TRUE(make_folders(site_).has_value());
  EXPECT_TRUE(make_folders(dir_ / "run").has_value());
  std::string conf = read_file(source_path("service/nginx.conf"));
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::string filled = conf;
    replace_all(filled, "@PREFIX@", dir_ / "run");
    replace_all(filled, "@PORT@", std::to_string(port_));
    replace_all(filled, "@SITE@", site_);
    replace_all(filled, "@CERT@", source_path("tests/pki/localhost.pem"));
    replace_all(filled, "@KEY@", source_path("tests/pki/localhost.key"));
    write_file(dir_ / "run/nginx.conf", filled);
    std::vector<std::string> argv{"/usr/sbin/nginx", "-p", dir_ / "run", "-c", dir_ / "run/nginx.conf",
                                  "-e", dir_ / "run/error.log"};
    for (const std::string& arg : worker_account(site_)) argv.push_back(arg);
    int pid = start(argv);
    for (int i = 0; i < 100; ++i) {
      if (accepts(port_)) {
        pid_ = pid;
        break;
      }
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A try that never accepted a connection is killed and reaped before the next port is tried,
    // so no stray nginx is left running.
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  EXPECT_GT(pid_, 0) << "nginx did not start: " << read_file(dir_ / "run/error.log");
}

ReleaseService::~ReleaseService() {
  // SIGQUIT asks nginx to shut down gracefully. Reaping it here happens before the TempDir member
  // removes the run folder.
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ReleaseService::requests() const {
  std::string log = exists(dir_ / "run/access.log") ? read_file(dir_ / "run/access.log") : "";
  std::string lines;
  // Only quoted fields that begin with GET are kept: a log line holding "GET /v1/x HTTP/1.1" adds
  // GET /v1/x HTTP/1.1 and a newline. A missing log gives "", and an unmatched final quote ends
  // the scan.
  for (std::size_t at = log.find('"'); at != std::string::npos; at = log.find('"', at)) {
    std::size_t end = log.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string quoted = log.substr(at + 1, end - at - 1);
    if (quoted.starts_with("GET ")) lines += quoted + "\n";
    at = end + 1;
  }
  return lines;
}

}  // namespace vorle::test
