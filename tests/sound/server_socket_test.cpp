// Whether a sound server listens, as the failure box's words and the choice
// of route depend on it: "no sound server" only when no socket answers, never
// for a network server that cannot be probed; the server's own API only where
// a pulse socket answers. No sound server is started here.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "sound/audio_test_support.h"
#include "platform/sound/sound_route.h"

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
  ServerSocket expected;       // any server
  ServerSocket expectedPulse;  // one that speaks the pulse protocol
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServerSocketTest : public ::testing::TestWithParam<Case> {};

TEST_P(ServerSocketTest, TellsWhetherAnyServerAndAPulseServerListen) {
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
  // PipeWire's own socket does not speak pulse: only a pulse socket counts.
  EXPECT_EQ(ProbePulseSockets(), c.expectedPulse);

  for (const int fd : held)
    if (fd >= 0) close(fd);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, ServerSocketTest,
    ::testing::Values(
        Case{"PulseListens", "listening", "missing", ServerSocket::Listening, ServerSocket::Listening},
        Case{"PipeWireListens", "missing", "listening", ServerSocket::Listening, ServerSocket::NoneListening},
        Case{"PulseStalePipeWireListens", "stale", "listening", ServerSocket::Listening,
             ServerSocket::NoneListening},
        Case{"BothListen", "listening", "listening", ServerSocket::Listening, ServerSocket::Listening},
        Case{"BothStale", "stale", "stale", ServerSocket::NoneListening, ServerSocket::NoneListening},
        Case{"NoneThere", "missing", "missing", ServerSocket::NoneListening, ServerSocket::NoneListening},
        Case{"NetworkServer", "tcp:192.0.2.1:4713", "missing", ServerSocket::Unknown, ServerSocket::Unknown},
        Case{"NetworkServerButPipeWireListens", "tcp:192.0.2.1", "listening", ServerSocket::Listening,
             ServerSocket::Unknown}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvex
