// Runs the program's own handler, stream, synthesizer and keyer in virtual
// time and hands over exactly what the sound device plays: "Turn On" is
// pressed at 0 ms and its MM_WOM_OPEN handled at once; with identification,
// "cwid" is ticked at a given moment after that, at 0 ms right after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/due_order.h"
#include "platform/files.h"
#include "settings/settings_file.h"

namespace sonvex {

// The device's format while rendering: what the program opens.
constexpr int RENDER_CHANNELS = 1;
constexpr int RENDER_BITS = 16;

class RenderListener {
 public:
  virtual ~RenderListener() = default;
  // The next `frames` frames played, little-endian 16-bit samples, in play
  // order. False stops the render.
  virtual bool Played(const std::uint8_t* bytes, std::size_t frames) = 0;
  // The played tone changes at frame `frame` to the mark or to the carrier.
  virtual void ToneChanged(std::int64_t frame, bool mark) = 0;
};

enum class RenderResult {
  Done,        // every frame asked for was handed over
  Stopped,     // the listener stopped it
  NoSound,     // the program did not start the tone, or it stopped playing
};

// Renders the first `frames` frames the device plays for these settings,
// with "cwid" ticked `cwidAt` after "Turn On" if given (after the buffers
// that come back by then); a tick too late to be heard in the render leaves
// the tone on the carrier.
// `files` serves the program for the whole run (it never writes the settings:
// the window is not ended).
RenderResult RenderProgram(const Settings& settings, Files& files, std::int64_t frames,
                           std::optional<Nanoseconds> cwidAt, RenderListener& listener);

}  // namespace sonvex
