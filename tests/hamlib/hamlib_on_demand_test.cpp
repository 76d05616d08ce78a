// The CAT module loaded at the first open: Hamlib is not mapped before it,
// the module keys a radio once loaded, and a module that cannot be loaded is
// an open failure with its reason. This test does not link Hamlib itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/hamlib/hamlib_on_demand.h"
#include "platform/posix/termios_serial.h"
#include "support/ptt_reports.h"
#include "support/serial_test_support.h"

namespace sonvex {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool HamlibMapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libhamlib") != std::string::npos;
}

class HamlibOnDemandTest : public PtyAndFolderTest {
 protected:
  HamlibOnDemand Radio(std::vector<std::string> places) {
    return HamlibOnDemand(reports_, [&](const std::string& p) { return serial_.CheckPortPath(p); }, std::move(places));
  }
  TermiosSerial serial_;
  Reports reports_;
};

// One test only loads the module, so that Hamlib's absence before it means
// something: gtest runs each test of this file in this one process.
TEST_F(HamlibOnDemandTest, HamlibIsMappedOnlyAtTheFirstOpenAndThenKeysTheRadio) {
  HamlibOnDemand radio = Radio({dir_ + "/missing.so", SONVEX_HAMLIB_MODULE});
  radio.SetPtt(false);  // before an open: nothing to send, nothing loaded
  EXPECT_FALSE(HamlibMapped()) << "Hamlib was mapped before any radio was opened";
  radio.Open(CatTarget{false, 1, pty_, 0}, Reports::kWindow);  // Hamlib's dummy radio
  EXPECT_TRUE(HamlibMapped());
  radio.SetPtt(true);
  reports_.WaitKeyed(1, 5s);
  EXPECT_THAT(reports_.Keyed(), ElementsAre(1u)) << radio.LastError();  // the first request the radio got
  radio.SetPtt(false);
  EXPECT_TRUE(radio.Close(2s)) << radio.LastError();
  EXPECT_TRUE(reports_.WaitFor(1, 100ms).empty()) << radio.LastError();
}

enum class Place { Missing, NotALibrary, NoEntry };
struct BadModule {
  const char* name;
  Place place;  // the one place tried
  const char* reason;
};

class HamlibModuleFailure : public HamlibOnDemandTest, public ::testing::WithParamInterface<BadModule> {
 protected:
  std::string PlaceOf(Place p) {
    switch (p) {
      case Place::Missing:
        return dir_ + "/libsonvex-hamlib.so";
      case Place::NotALibrary: {
        const std::string path = MakeFile("libsonvex-hamlib.so", 0644);
        std::ofstream(path) << std::string(200, '#') << "\nnot a library, though named as one\n";
        return path;
      }
      case Place::NoEntry:
        return SONVEX_OTHER_MODULE;  // a real module, without the entry
    }
    return {};
  }
};

TEST_P(HamlibModuleFailure, IsAnOpenFailureWithItsReason) {
  HamlibOnDemand radio = Radio({PlaceOf(GetParam().place)});
  radio.Open(CatTarget{false, 1, pty_, 0}, Reports::kWindow);
  EXPECT_THAT(reports_.WaitFor(1), ElementsAre(PTT_OPEN_FAILED));
  EXPECT_THAT(radio.LastError(), AllOf(HasSubstr("could not load its CAT part"), HasSubstr(GetParam().reason),
                                       HasSubstr("Reinstall Sonvex")));
  radio.SetPtt(true);  // nothing to key, and no second report
  EXPECT_TRUE(radio.Close(100ms));
  EXPECT_THAT(reports_.WaitFor(2, 100ms), ElementsAre(PTT_OPEN_FAILED));
  EXPECT_TRUE(reports_.Keyed().empty());
}

INSTANTIATE_TEST_SUITE_P(Modules, HamlibModuleFailure,
                         ::testing::Values(BadModule{"Missing", Place::Missing, "not found at /tmp/"},
                                           BadModule{"NotALibrary", Place::NotALibrary, "invalid ELF header"},
                                           BadModule{"NoEntry", Place::NoEntry, "has no entry sonvex_hamlib_ptt_new"}),
                         [](const ::testing::TestParamInfo<BadModule>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvex
