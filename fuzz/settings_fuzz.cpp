// Arbitrary bytes as a settings file and as a numeric setting.
//
// The file goes through the program's own start and exit: it is kept as it
// is (with one line saying why), or the first exit writes a form that every
// later start reads back to the same values and writes back unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/memory/memory_files.h"
#include "settings/settings_file.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Read like LoadSettings: six values, each leaving the source further on
  // (or at the end), never past it.
  sonvex::MemoryByteSource source(bytes);
  sonvex::Settings read;
  std::string* fields[] = {&read.Callsign,   &read.LowFrequency, &read.HighFrequency,
                           &read.IdInterval, &read.DotLength,    &read.ComportNumber};
  std::size_t before = 0;
  for (std::string* field : fields) {
    *field = sonvex::ReadField(source);
    Check(source.Position() >= before && source.Position() <= size);
    Check(field->size() <= source.Position() - before);
    before = source.Position();
  }

  // Values without a double quote survive a write and a read unchanged.
  bool quoteFree = true;
  for (std::string* field : fields) quoteFree = quoteFree && field->find('"') == std::string::npos;
  if (quoteFree) {
    std::string written = sonvex::SettingsFileContent(read);
    sonvex::MemoryByteSource again(written);
    for (std::string* field : fields) Check(sonvex::ReadField(again) == *field);
  }

  // Two starts and exits: kept, or a fixed point after the first.
  sonvex::MemoryFiles files;
  const std::string name = sonvex::SETTINGS_FILE_NAME;
  files.files[name] = std::string(bytes);
  sonvex::Settings first, second;
  sonvex::SettingsFileState state;
  sonvex::LoadSettings(first, state, files);
  sonvex::SaveSettings(first, state, files);
  const std::string afterFirst = files.files[name];
  const bool kept = files.replaces.empty();
  Check(kept == !quoteFree);
  Check(kept ? afterFirst == bytes && files.reports.size() == 1 : files.reports.empty());
  sonvex::LoadSettings(second, state, files);
  sonvex::SaveSettings(second, state, files);
  Check(files.files[name] == afterFirst);
  if (!kept) {
    Check(second.Callsign == first.Callsign && second.LowFrequency == first.LowFrequency &&
          second.HighFrequency == first.HighFrequency && second.IdInterval == first.IdInterval &&
          second.DotLength == first.DotLength && second.ComportNumber == first.ComportNumber);
  }

  // Every value (and the raw input) converts without failing and never to NaN.
  for (std::string* field : fields) Check(!std::isnan(sonvex::NumberFromText(*field)));
  long double whole = sonvex::NumberFromText(bytes);
  Check(!std::isnan(whole));
  // Text after the number is ignored.
  Check(sonvex::NumberFromText(std::string(bytes) + "x") == whole ||
        std::isnan(whole));
  return 0;
}
