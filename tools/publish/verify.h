#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vorle::publish {

struct VerifyOptions {
  std::string site;    // a site folder, or
  std::string origin;  // the live release service, as users' updaters are given it
  std::string roots;   // PEM file the service must chain to; "" for the system's bundle
  std::vector<std::string> release_keys;
  std::string development_key;
  std::string channel;
};

// Runs the updater's own checks on what the site folder holds. Adds a line to `report`
// for each step that passed; fails with the first thing the updater would refuse, and why.
Result<void> verify_site(const VerifyOptions& options, std::string& report);

// The same checks on what the service answers, fetched by the updater's own client under
// its own rules and limits; only the trusted roots differ. The report also has a line per
// request, and warnings about service settings that cost users without failing them.
Result<void> verify_origin(const VerifyOptions& options, std::string& report);

}  // namespace vorle::publish
