/*
 * Runs a Python HTTPS server as a child process for tests and drives it over two pipes with one
 * JSON command per line. The child's first line announces "ready <port>"; every later command is
 * answered by lines ending in a lone ".", which command collects. serve turns a Reply into a route
 * command, requests parses the server's R, C and H lines back into SeenRequest records, and the
 * destructor ends the server by closing its input, killing it after 5 s.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <thread>

#include "base/files.h"
#include "support/run.h"

namespace vorle::test {

namespace {

constexpr int ANSWER_WAIT_MS = 10000;

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Optional fields go out only when set: file when non-empty, length when not negative, chunked
// when true, trickle_ms and piece when positive.
std::string route_json(const std::string& target, const Reply& reply) {
  std::string json = "{\"op\":\"route\",\"path\":" + json_string(target) +
                     ",\"status\":" + std::to_string(reply.status) + ",\"headers\":[";
  for (std::size_t i = 0; i < reply.headers.size(); ++i) {
    if (i > 0) json += ',';
    json += '[' + json_string(reply.headers[i].first) + ',' +
            json_string(reply.headers[i].second) + ']';
  }
  json += "],\"body\":" + json_string(reply.body);
  if (!reply.file.empty()) json += ",\"file\":" + json_string(reply.file);
  if (reply.length >= 0) json += ",\"length\":" + std::to_string(reply.length);
  if (reply.chunked) json += ",\"chunked\":true";
  if (reply.trickle_ms > 0) json += ",\"trickle_ms\":" + std::to_string(reply.trickle_ms);
  if (reply.piece > 0) json += ",\"piece\":" + std::to_string(reply.piece);
  return json + "}";
}

}  // namespace

// Names compare without case and the first match wins; a missing header gives "", which has_header
// tells apart from an empty value.
std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return "";
}

bool SeenRequest::has_header(const std::string& name) const {
  for (const auto& header : headers) {
    if (::strcasecmp(header.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

HttpsServer::HttpsServer(const std::string& certificate) {
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of the python child except the copies dup2 makes on 0 and 1,
  // which do not inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::string script = source_path("tests/support/https_server.py");
  std::string cert = source_path("tests/pki/" + certificate + ".pem");
  std::string key = source_path("tests/pki/" + certificate + ".key");
  const char* argv[] = {"python3", script.c_str(), cert.c_str(), key.c_str(), nullptr};
  pid_ = ::fork();
  if (pid_ == 0) {
#ifdef __linux__
    // Even a test process that is killed outright takes its server with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The system's interpreter, which the build's dependencies install; PATH otherwise.
    ::execv("/usr/bin/python3", const_cast<char* const*>(argv));
    ::execvp("python3", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_server_ = in[1];
  from_server_ = out[0];
  // Waits up to ANSWER_WAIT_MS for the ready line; without it port_ is never set, and command does
  // nothing while port_ is 0.
  std::string ready = read_line();
  if (ready.rfind("ready ", 0) != 0) {
    ADD_FAILURE() << "the test server did not start: " << ready;
    return;
  }
  // The port follows the six characters of "ready ".
  port_ = std::stoi(ready.substr(6));
}

HttpsServer::~HttpsServer() {
  if (to_server_ >= 0) ::close(to_server_);  // the server ends when its input closes
  if (from_server_ >= 0) ::close(from_server_);
  if (pid_ <= 0) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 10 ms for the child to exit; after 5 s it is killed and reaped with a blocking
  // wait.
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string HttpsServer::origin(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_);
}

std::string HttpsServer::read_line() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
  for (;;) {
    // Bytes after the first newline stay in pending_ for the next call; failures come back as text
    // in parentheses, which command treats as an error.
    if (auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "(no answer from the test server)";
    pollfd waiting{from_server_, POLLIN, 0};
    // The poll timeout shrinks to the time left, so all reads for one line share a single
    // ANSWER_WAIT_MS budget; EINTR retries with the new remainder.
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "(no answer from the test server)";
    char buffer[4096];
    ssize_t n = retry_eintr([&] { return ::read(from_server_, buffer, sizeof buffer); });
    if (n <= 0) return "(the test server ended)";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> HttpsServer::command(const std::string& json) {
  std::vector<std::string> lines;
  if (port_ == 0) return lines;
  if (!write_all(to_server_, json + "\n").has_value()) {
    ADD_FAILURE() << "the test server does not listen";
    return lines;
  }
  for (;;) {
    std::string line = read_line();
    // A lone "." ends an answer.
    if (line == ".") return lines;
    if (line.starts_with("(")) {
      ADD_FAILURE() << line;
      return lines;
    }
    lines.push_back(std::move(line));
  }
}

void HttpsServer::serve(const std::string& target, const Reply& reply) {
  command(route_json(target, reply));
}

void HttpsServer::serve_file(const std::string& target, const std::string& file) {
  serve(target, Reply{.file = file});
}

std::vector<SeenRequest> HttpsServer::requests() {
  std::vector<SeenRequest> seen;
  // An R line opens a request from the two space-separated words after "R "; C and H lines attach
  // a connection number and a header to the latest request and are dropped before any R line.
  for (const std::string& line : command("{\"op\":\"requests\"}")) {
    if (line.starts_with("R ")) {
      auto space = line.find(' ', 2);
      if (space == std::string::npos) continue;
      seen.push_back(SeenRequest{line.substr(2, space - 2), line.substr(space + 1), {}});
    } else if (line.starts_with("C ") && !seen.empty()) {
      seen.back().connection = std::stoi(line.substr(2));
    } else if (line.starts_with("H ") && !seen.empty()) {
      auto colon = line.find(": ", 2);
      if (colon == std::string::npos) continue;
      seen.back().headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
    }
  }
  return seen;
}

bool HttpsServer::saw(const std::string& target) {
  for (const SeenRequest& request : requests()) {
    if (request.target == target) return true;
  }
  return false;
}

void HttpsServer::forget_requests() { command("{\"op\":\"forget\"}"); }

std::string pattern_bytes(std::size_t length) {
  std::string bytes(length, '\0');
  // Byte i is i mod 251, e.g. byte 251 is 0 and byte 252 is 1; a period of 251 divides no power of
  // two.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// Binding port 0 (left zero by the {} initialiser) lets the system pick a free loopback port, read
// back through getsockname; the socket closes on return, so another process can take the port
// before it is used. Failure gives 1.
int unused_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "no free port: " << std::strerror(errno);
    return 1;
  }
  return ntohs(address.sin_port);
}

}  // namespace vorle::test
