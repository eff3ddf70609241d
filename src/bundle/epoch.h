#pragma once

#include <cstdint>
#include <string>

namespace vorle {

// The integer "VorleBuildEpoch" of the bundle's Contents/Info.plist (binary or XML).
// Never fails: a missing file, key or malformed value reads as 0.
std::uint64_t read_build_epoch(const std::string& bundle);

// Whether a candidate of epoch `candidate` may replace an installed bundle of epoch
// `installed`; an older candidate only while arriving on a new channel.
bool epoch_acceptable(std::uint64_t candidate, std::uint64_t installed, bool arriving);

}  // namespace vorle
