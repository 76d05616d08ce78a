// The CAT module: HamlibPtt with Hamlib behind it, built as a module of its
// own and mapped only when a radio is opened. Hamlib's rig tables and the
// libraries it pulls in take about 4 MB of memory once mapped, which a run
// that keys no radio by CAT should not pay.
#pragma once

#include <functional>
#include <string>

#include "platform/ptt_device.h"

namespace sonvex {

// Looks at a radio's device path before it is opened: empty when it may be.
using PortCheck = std::function<std::string(const std::string&)>;

inline constexpr const char* kHamlibModuleFile = "libsonvex-hamlib.so";
// The module's one entry: a new HamlibPtt, or null when it cannot be made.
inline constexpr const char* kHamlibModuleEntry = "sonvex_hamlib_ptt_new";
using HamlibModuleEntry = PttDevice* (*)(MessagePoster* poster, const PortCheck* checkPort);

}  // namespace sonvex
