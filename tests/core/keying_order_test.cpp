// Keying edges fall on the buffer whose return comes after the tick, however
// the device batches its returns: the whole program over the in-memory
// platform, on its virtual clock, with returns that carry their moments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_fixture.h"

namespace sonvex {
namespace {

using testing::TestProgram;

constexpr Nanoseconds kBuffer = 64LL * 1000000000 / 22050;  // one buffer's play time
constexpr Nanoseconds kMs = 1000000;

// The mark is far from the carrier (5000 Hz against 1000 Hz), so a buffer's
// sign changes tell which one it holds.
bool IsMark(const std::vector<std::uint8_t>& bytes) {
  int changes = 0;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<std::int16_t>(bytes[i - 2] | (bytes[i - 1] << 8));
    const auto b = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
    changes += (a < 0) != (b < 0);
  }
  return changes > 16;  // about 6 at the carrier, 29 at the mark
}

struct BatchCase {
  const char* name;
  int perBatch;        // returns per wake of the device
  Nanoseconds ahead;   // how long before the first one finishes they are posted
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class KeyingOrderTest : public ::testing::TestWithParam<BatchCase> {};

TEST_P(KeyingOrderTest, EachRefillSeesTheUnitInEffectWhenItsBufferFinished) {
  const int dot = 20;
  TestProgram p;
  p.StartWith(Settings{"nocall", "1000", "5000", "100000", std::to_string(dot), "3"});
  p.Click(IDC_ONOFF);
  p.dialog.RunUntil(p.window, 0);
  ASSERT_EQ(p.waveOut.Queued(), 48u);
  p.Click(IDC_CWID);  // at 0: element ticks at 20, 40, ... ms
  const std::string message = p.program.keyer.IdMessage;
  ASSERT_GT(message.size(), 30u);

  // The device plays on: batch b comes at b * perBatch buffers' time.
  std::vector<Nanoseconds> finished;  // of each return, in return order
  const int per = GetParam().perBatch;
  for (int b = 0; b < 1000 / per; ++b) {
    const Nanoseconds at = b * per * kBuffer;
    p.dialog.RunUntil(p.window, at);
    const Nanoseconds first = at + GetParam().ahead;
    ASSERT_EQ(p.waveOut.ReturnBuffersAt(per, first, kBuffer), per);
    for (int i = 0; i < per; ++i) finished.push_back(first + i * kBuffer);
    p.dialog.RunUntil(p.window, at);
  }
  p.dialog.RunUntil(p.window, p.dialog.now + 1000 * kMs);

  // Every return was refilled and written, in return order, after the first 48.
  ASSERT_EQ(p.waveOut.written.size(), 48 + finished.size());
  int marks = 0;
  for (std::size_t i = 0; i < finished.size(); ++i) {
    // Ticks strictly before the moment have been handled; at the moment itself the return goes first.
    const Nanoseconds ticks = (finished[i] - 1) / (dot * kMs);
    const bool mark = ticks >= 1 && static_cast<std::size_t>(ticks) <= message.size() && message[ticks - 1] == '1';
    ASSERT_EQ(IsMark(p.waveOut.written[48 + i]), mark)
        << "return " << i << " finished at " << finished[i] / 1000 << " us, after " << ticks << " ticks";
    marks += mark;
  }
  EXPECT_GT(marks, 50);
}

INSTANTIATE_TEST_SUITE_P(Batches, KeyingOrderTest,
                         ::testing::Values(BatchCase{"OneAtATime", 1, 3 * kMs},
                                           BatchCase{"FivePerWake", 5, 40 * kMs},
                                           BatchCase{"EightPerWake", 8, 60 * kMs},
                                           BatchCase{"LargePeriod", 16, 90 * kMs}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvex
