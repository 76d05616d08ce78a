// Push-to-talk by CAT command through the CAT module, which is loaded at the
// first Open: until then, and in a run that keys no radio by CAT, Hamlib is
// not mapped at all. A module that cannot be loaded is an open failure,
// reported as any other, with the loader's reason.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/hamlib/hamlib_module.h"

namespace sonvex {

class HamlibOnDemand : public PttDevice {
 public:
  // `places` are the module files tried in turn; by default the one beside
  // the program (a build folder), then the installed one.
  HamlibOnDemand(MessagePoster& poster, PortCheck checkPort, std::vector<std::string> places = ModulePlaces());
  ~HamlibOnDemand() override;

  void Open(const CatTarget& target, HWND window) override;
  void SetPtt(bool on) override;
  bool Close(std::chrono::milliseconds limit) override;
  std::string LastError() const override;

  static std::vector<std::string> ModulePlaces();

 private:
  // The device from the first place that loads, else null with error_ set.
  std::unique_ptr<PttDevice> Load();

  MessagePoster& poster_;
  PortCheck checkPort_;
  std::vector<std::string> places_;
  std::unique_ptr<PttDevice> device_;
  std::string error_;
};

}  // namespace sonvex
