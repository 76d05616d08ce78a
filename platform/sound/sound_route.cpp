/*
 * Builds the candidate socket paths from the environment, tries a connection to each and folds the
 * answers into one verdict; separately, it turns a failure case into the text shown to the user.
 * The public probes differ only in which path lists they hand to ProbeAll. Nothing is cached, so
 * each call reflects the environment and sockets at that moment. A doubtful result stays apart
 * from a clear absence, because SoundWaveOut skips a route only on NoneListening.
 */
#include "platform/sound/sound_route.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace sonvex {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

enum class Socket { Listening, Absent, Unknown };

Socket ProbeSocket(const std::string& path) {
  sockaddr_un address{};
  // The terminating zero must fit too, since the copy below takes size() + 1 bytes: with a
  // 108-byte sun_path the longest usable path is 107 characters.
  if (path.empty() || path.size() >= sizeof address.sun_path) return Socket::Unknown;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Socket::Unknown;
  const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  close(fd);
  // EAGAIN from a non-blocking Unix socket means the listener's backlog is full, so somebody is
  // listening even though this connection was not made.
  if (result == 0 || error == EAGAIN || error == EINPROGRESS) return Socket::Listening;
  // ECONNREFUSED is the socket file left behind with no listener on it.
  if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR) return Socket::Absent;
  return Socket::Unknown;
}

// Only ever sets `unknown`, never clears it, so the caller must initialise it. A non-empty
// PULSE_SERVER replaces the default paths entirely.
std::vector<std::string> PulseSocketPaths(bool& unknown) {
  std::vector<std::string> paths;
  const std::string servers = Env("PULSE_SERVER");
  if (!servers.empty()) {
    std::istringstream list(servers);
    for (std::string entry; list >> entry;) {
      // "{abc}unix:/tmp/p" becomes "unix:/tmp/p" here and "/tmp/p" below. The id is not compared
      // with this machine's, and an entry with no closing brace becomes empty and counts as
      // unknown.
      if (entry.front() == '{') {  // "{machine-id}address": for that machine only
        const auto close = entry.find('}');
        entry = close == std::string::npos ? std::string() : entry.substr(close + 1);
      }
      if (entry.rfind("unix:", 0) == 0) entry.erase(0, 5);
      if (!entry.empty() && entry.front() == '/')
        paths.push_back(entry);
      else
        unknown = true;  // a network server: not probed
    }
    return paths;
  }
  std::string runtime = Env("PULSE_RUNTIME_PATH");
  // PULSE_RUNTIME_PATH is used as it stands, while XDG_RUNTIME_DIR gets a subdirectory:
  // /run/user/1000 leads to /run/user/1000/pulse/native.
  if (runtime.empty() && !Env("XDG_RUNTIME_DIR").empty()) runtime = Env("XDG_RUNTIME_DIR") + "/pulse";
  if (!runtime.empty()) paths.push_back(runtime + "/native");
  paths.push_back("/run/pulse/native");  // a system-wide daemon
  return paths;
}

std::string PipeWireSocketPath() {
  std::string remote = Env("PIPEWIRE_REMOTE");
  if (remote.empty()) remote = "pipewire-0";
  if (remote.front() == '/') return remote;
  std::string dir = Env("PIPEWIRE_RUNTIME_DIR");
  if (dir.empty()) dir = Env("XDG_RUNTIME_DIR");
  // Empty when a relative name has no directory to stand in; ProbeAll passes over it.
  return dir.empty() ? std::string() : dir + "/" + remote;
}

}  // namespace

namespace {

// The first listener settles it, whatever came before. Otherwise one doubtful path outweighs any
// number of absent ones.
ServerSocket ProbeAll(const std::vector<std::string>& paths, bool unknown) {
  for (const std::string& path : paths) {
    switch (ProbeSocket(path)) {
      case Socket::Listening:
        return ServerSocket::Listening;
      case Socket::Unknown:
        // An empty path also probes as Unknown, but it means there is no place to look, so it must
        // not cast doubt on the result.
        if (!path.empty()) unknown = true;
        break;
      case Socket::Absent:
        break;
    }
  }
  return unknown ? ServerSocket::Unknown : ServerSocket::NoneListening;
}

}  // namespace

ServerSocket ProbeServerSockets() {
  bool unknown = false;
  std::vector<std::string> paths = PulseSocketPaths(unknown);
  paths.push_back(PipeWireSocketPath());
  return ProbeAll(paths, unknown);
}

ServerSocket ProbePulseSockets() {
  bool unknown = false;
  const std::vector<std::string> paths = PulseSocketPaths(unknown);
  return ProbeAll(paths, unknown);
}

ServerSocket ProbePipeWireSocket() { return ProbeAll({PipeWireSocketPath()}, false); }

std::string OpenFailureText(OpenFailure failure, const std::string& soundSystemWords) {
  switch (failure) {
    case OpenFailure::NoServer:
      return "No sound server is running or reachable (PipeWire or PulseAudio). Start it, for example with "
             "\"systemctl --user start pipewire pipewire-pulse\" or \"pulseaudio --start\", then press Turn On "
             "again.";
    case OpenFailure::ServerNotAnswering:
      return "The sound server is not answering (PipeWire or PulseAudio is stopped or hung). Restart it, for "
             "example with \"systemctl --user restart pipewire pipewire-pulse\" or \"pulseaudio -k\", then press "
             "Turn On again.";
    // SoundWaveOut::waveOutOpen recognises this case by comparing the whole string, so it must not
    // vary with soundSystemWords.
    case OpenFailure::NoDevice:
      return "No sound output device was found. Connect or switch on a speaker or headset and choose it in the "
             "desktop's sound settings, then press Turn On again.";
    case OpenFailure::DeviceBusy:
      return "The sound output device is in use by another program. Close that program, then press Turn On "
             "again.";
    case OpenFailure::ServerGone:
      return "The sound server went away while the tone played (PipeWire or PulseAudio stopped or crashed). The "
             "tone is off and the keying lines are down. Start the server again, for example with \"systemctl "
             "--user restart pipewire pipewire-pulse\" or \"pulseaudio --start\", then press Turn On.";
    case OpenFailure::Other:
      break;
  }
  std::string text = "The sound output could not be started";
  if (!soundSystemWords.empty()) text += " (" + soundSystemWords + ")";
  return text + ". Check the output in the desktop's sound settings, then press Turn On again.";
}

}  // namespace sonvex
