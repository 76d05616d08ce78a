#include "platform/hamlib/hamlib_on_demand.h"

#include <dlfcn.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

namespace sonvex {

HamlibOnDemand::HamlibOnDemand(MessagePoster& poster, PortCheck checkPort, std::vector<std::string> places)
    : poster_(poster), checkPort_(std::move(checkPort)), places_(std::move(places)) {}

// The module stays mapped to the end of the process: a radio that hangs at
// the close keeps its thread, which runs the module's code.
HamlibOnDemand::~HamlibOnDemand() = default;

std::vector<std::string> HamlibOnDemand::ModulePlaces() {
  std::vector<std::string> places;
  char exe[PATH_MAX];
  if (realpath("/proc/self/exe", exe) != nullptr) {
    std::string folder(exe);
    folder.erase(folder.rfind('/') + 1);
    places.push_back(folder + kHamlibModuleFile);
    places.push_back(folder + SONVEX_MODULE_DIR_FROM_BIN "/" + kHamlibModuleFile);
  }
  return places;
}

std::unique_ptr<PttDevice> HamlibOnDemand::Load() {
  // A missing file is the usual case for all places but one; a file that is
  // there and does not load (broken, or of another build) is worth telling.
  std::string why;
  for (const std::string& place : places_) {
    if (access(place.c_str(), F_OK) != 0) continue;
    void* module = dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = dlerror();
      why = error != nullptr ? error : place;
      continue;
    }
    auto entry = reinterpret_cast<HamlibModuleEntry>(dlsym(module, kHamlibModuleEntry));
    if (entry == nullptr) {
      why = place + " has no entry " + kHamlibModuleEntry;
      continue;
    }
    if (PttDevice* device = entry(&poster_, &checkPort_)) return std::unique_ptr<PttDevice>(device);
    why = "its radio thread could not be started";
  }
  if (why.empty()) {
    why = "not found";
    for (const std::string& place : places_) why += (&place == &places_.front() ? " at " : " or ") + place;
  }
  error_ = "Sonvex could not load its CAT part: " + why +
           ".\nReinstall Sonvex, or key the transmitter by the serial port's lines.";
  return nullptr;
}

void HamlibOnDemand::Open(const CatTarget& target, HWND window) {
  if (device_ == nullptr) device_ = Load();
  if (device_ == nullptr) {
    poster_.PostMessage(window, WM_PTT_REPORT, PTT_OPEN_FAILED, 0);
    return;
  }
  device_->Open(target, window);
}

void HamlibOnDemand::SetPtt(bool on) {
  if (device_ != nullptr) device_->SetPtt(on);
}

bool HamlibOnDemand::Close(std::chrono::milliseconds limit) { return device_ == nullptr || device_->Close(limit); }

std::string HamlibOnDemand::LastError() const { return device_ != nullptr ? device_->LastError() : error_; }

}  // namespace sonvex
