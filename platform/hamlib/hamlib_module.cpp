#include "platform/hamlib/hamlib_module.h"

#include <type_traits>

#include "platform/hamlib/hamlib_ptt.h"

extern "C" __attribute__((visibility("default"))) sonvex::PttDevice* sonvex_hamlib_ptt_new(
    sonvex::MessagePoster* poster, const sonvex::PortCheck* checkPort) {
  // Nothing may leave the module as an exception: the caller reports a null.
  try {
    return new sonvex::HamlibPtt(*poster, *checkPort);
  } catch (...) {
    return nullptr;
  }
}

// The caller names the entry by this type; a change to either breaks the build here.
static_assert(std::is_same_v<decltype(&sonvex_hamlib_ptt_new), sonvex::HamlibModuleEntry>);
