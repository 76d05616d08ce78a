// Whether a sound server listens, as the failure box's words depend on it:
// "no sound server" only when no socket answers, never for a network server
// that cannot be probed. No sound server is started here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "audio/audio_test_support.h"
#include "platform/sound_route.h"

namespace sonvex {
namespace {

// A unix socket at `path`; listening, or bound and closed again (a stale file).
int BindSocket(const std::string& path, bool listening) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
  if (listening) {
    listen(fd, 4);
    return fd;
  }
  close(fd);
  return -1;
}

struct Case {
  const char* name;
  const char* pulse;     // what PULSE_SERVER names: "listening", "stale", "missing" or a literal address
  const char* pipewire;  // the PipeWire socket: "listening", "stale" or "missing"
  ServerSocket expected;
};

class ServerSocketTest : public ::testing::TestWithParam<Case> {};

TEST_P(ServerSocketTest, TellsWhetherAnyServerListens) {
  const Case& c = GetParam();
  const std::string dir = audio_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  int held[2] = {-1, -1};
  auto place = [&](const std::string& kind, const std::string& path, int& fd) {
    if (kind == "listening") fd = BindSocket(path, true);
    if (kind == "stale") BindSocket(path, false);
  };
  const std::string pulsePath = dir + "/pulse-native";
  const std::string pipewirePath = dir + "/pipewire-0";
  const std::string pulse = c.pulse;
  if (pulse == "listening" || pulse == "stale" || pulse == "missing") {
    place(pulse, pulsePath, held[0]);
    setenv("PULSE_SERVER", ("unix:" + pulsePath).c_str(), 1);
  } else {
    setenv("PULSE_SERVER", c.pulse, 1);
  }
  place(c.pipewire, pipewirePath, held[1]);
  setenv("PIPEWIRE_REMOTE", pipewirePath.c_str(), 1);

  EXPECT_EQ(ProbeServerSockets(), c.expected);

  for (const int fd : held)
    if (fd >= 0) close(fd);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ServerSocketTest,
    ::testing::Values(Case{"PulseListens", "listening", "missing", ServerSocket::Listening},
                      Case{"PipeWireListens", "missing", "listening", ServerSocket::Listening},
                      Case{"BothStale", "stale", "stale", ServerSocket::NoneListening},
                      Case{"NoneThere", "missing", "missing", ServerSocket::NoneListening},
                      Case{"NetworkServer", "tcp:192.0.2.1:4713", "missing", ServerSocket::Unknown},
                      Case{"NetworkServerButPipeWireListens", "tcp:192.0.2.1", "listening", ServerSocket::Listening}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvex
