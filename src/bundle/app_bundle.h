#pragma once

// The shape every Vorle Remote bundle has, whether a release builds it or it is installed.

#include <string_view>

namespace vorle {

// The app's executable, relative to its bundle.
inline constexpr std::string_view APP_EXECUTABLE = "Contents/MacOS/Vorle";

}  // namespace vorle
