// Paths and small files as the termios binding meets them: a path with its
// links followed, a small file read whole, and bytes shown for the user.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sonvex {

// Names and paths come from the settings file as raw bytes; anything
// outside printable ASCII is shown as \xNN so the box stays readable.
std::string Printable(std::string_view s);
// A small file read whole (at most a little past `limit`); nullopt with
// errno set when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit);
// The path with every link followed; nullopt with errno set on failure.
std::optional<std::string> RealPath(const std::string& path);

}  // namespace sonvex
