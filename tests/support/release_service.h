#pragma once

#include <string>

#include "support/temp_dir.h"

namespace vorle::test {

// The real release service: nginx with the repository's configuration, serving a site
// folder over TLS on a free loopback port with the test certificate for localhost. Stopped
// (and waited for) when the object ends.
class ReleaseService {
 public:
  ReleaseService();
  ~ReleaseService();
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  std::string origin() const { return "https://localhost:" + std::to_string(port_); }
  const std::string& site() const { return site_; }
  // The request lines seen so far ("GET /v1/... HTTP/1.1"), one per line.
  std::string requests() const;

 private:
  TempDir dir_;
  std::string site_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace vorle::test
