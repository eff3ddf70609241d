#pragma once

// A real HTTPS server on 127.0.0.1 for tests and benchmarks, run by
// tests/support/https_server.py (see the top of that file for what it can do).
//
//   HttpsServer server;  // certificate tests/pki/localhost.pem, trusted by test builds
//   server.serve("/v1/releases/macos-arm64-controller", Reply{.body = manifest_json});
//   server.serve_file("/v1/releases/macos-arm64-controller/binary?sha256=" + digest, path);
//   ... run the updater with server.origin() ...
//   EXPECT_TRUE(server.saw("/v1/releases/macos-arm64-controller"));
//
// The server process ends with the object, and by itself when the test process dies.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorle::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How the server answers requests for one path. The body is `file`'s bytes when a file is
// named, else `length` bytes of pattern_bytes when a length is given, else `body`.
struct Reply {
  int status = 200;
  Headers headers;  // sent in this order; any byte may appear in a value
  std::string body;
  std::string file;
  std::int64_t length = -1;
  bool chunked = false;
  int trickle_ms = 0;     // pause before each piece of the body
  std::size_t piece = 0;  // bytes per piece; 0: 1 when trickling, else 64 KiB
};

struct SeenRequest {
  std::string version;  // "HTTP/1.1"
  std::string target;   // the path and query, as requested
  Headers headers;
  int connection = 0;   // which connection it came on, counted from 1 by the server
  // The first header of that name, compared without regard to case; "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class HttpsServer {
 public:
  // `certificate` names a pair tests/pki/<name>.pem and tests/pki/<name>.key.
  explicit HttpsServer(const std::string& certificate = "localhost");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>", the form a release origin takes.
  std::string origin(const std::string& host = "localhost") const;
  std::string url(const std::string& target, const std::string& host = "localhost") const {
    return origin(host) + target;
  }

  // `target` is a path, or a path and query, which wins over the bare path.
  void serve(const std::string& target, const Reply& reply);
  void serve_file(const std::string& target, const std::string& file);

  std::vector<SeenRequest> requests();
  bool saw(const std::string& target);
  void forget_requests();

 private:
  std::vector<std::string> command(const std::string& json);
  std::string read_line();

  int pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  int port_ = 0;
  std::string pending_;
};

// Byte i is i % 251, so that a shifted or repeated block shows.
std::string pattern_bytes(std::size_t length);

// A 127.0.0.1 port that nothing listens on (it was free a moment ago).
int unused_port();

}  // namespace vorle::test
