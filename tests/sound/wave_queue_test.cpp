// The wave-out's play queue: buffers played back to back across any split
// of the server's requests, each returned exactly when its last sample is
// taken, with the count of samples taken up to its end (the finish moment
// of a return is reckoned from it).
#include "platform/sound/wave_queue.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace sonvex {
namespace {

constexpr std::uint32_t kFlags = WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED;

// Buffer b holds 1000*(b+1) + i at sample i.
class QueueFixture : public ::testing::Test {
 protected:
  WAVEHDR* Buffer(int b, std::uint32_t samples) {
    data[b].resize(samples);
    for (std::uint32_t i = 0; i < samples; ++i) data[b][i] = static_cast<std::int16_t>(1000 * (b + 1) + i);
    headers[b] = WAVEHDR{reinterpret_cast<std::uint8_t*>(data[b].data()), 2 * samples, 0, 0, WHDR_PREPARED, 1,
                         nullptr, 0};
    return &headers[b];
  }
  void Append(WAVEHDR* h) { ASSERT_EQ(queue.Append(h), MMSYSERR_NOERROR); }
  // One request of `frames`: what was taken, with each finished buffer and its end.
  std::vector<std::int16_t> Take(std::uint32_t frames, std::vector<std::pair<WAVEHDR*, std::uint32_t>>* done) {
    std::vector<std::int16_t> out(frames, 0x5555);
    const std::uint32_t taken = queue.Take(out.data(), frames, [&](WAVEHDR* h, std::uint32_t end) {
      // Already unlinked and marked done when it is handed back.
      EXPECT_EQ(h->dwFlags & kFlags, WHDR_DONE | WHDR_PREPARED);
      EXPECT_EQ(h->lpNext, nullptr);
      done->emplace_back(h, end);
    });
    for (std::uint32_t i = taken; i < frames; ++i) EXPECT_EQ(out[i], 0x5555) << "written past what was taken";
    out.resize(taken);
    return out;
  }

  WaveQueue queue;
  std::vector<std::int16_t> data[4];
  WAVEHDR headers[4]{};
};

struct SplitCase {
  const char* name;
  std::vector<std::uint32_t> calls;  // frames asked for per request
  // For each buffer: the request it finishes in and the samples taken in it up to its end.
  std::vector<std::pair<std::size_t, std::uint32_t>> finish;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class WaveQueueSplitTest : public QueueFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(WaveQueueSplitTest, PlaysBuffersBackToBackAndReturnsEachWhenItsLastSampleIsTaken) {
  // 64, 3 and 70 samples: 137 in all.
  const std::uint32_t lengths[] = {64, 3, 70};
  std::vector<std::int16_t> expected;
  for (int b = 0; b < 3; ++b) {
    Append(Buffer(b, lengths[b]));
    expected.insert(expected.end(), data[b].begin(), data[b].end());
  }
  EXPECT_EQ(queue.QueuedFrames(), 137u);
  const std::size_t ends[] = {64, 67, 137};  // samples taken in all when each buffer is finished

  std::vector<std::int16_t> played;
  std::vector<std::pair<WAVEHDR*, std::uint32_t>> done;
  std::vector<std::size_t> finishedIn;
  const auto& calls = GetParam().calls;
  for (std::size_t c = 0; c < calls.size(); ++c) {
    const std::size_t before = done.size();
    const auto pcm = Take(calls[c], &done);
    played.insert(played.end(), pcm.begin(), pcm.end());
    for (std::size_t d = before; d < done.size(); ++d) finishedIn.push_back(c);
    // Exactly the buffers whose last sample has been taken are back, in order.
    std::size_t finished = 0;
    while (finished < 3 && ends[finished] <= played.size()) ++finished;
    ASSERT_EQ(done.size(), finished) << "after " << played.size() << " samples";
    for (std::size_t b = finished; b < 3; ++b) EXPECT_TRUE(headers[b].dwFlags & WHDR_INQUEUE);
    EXPECT_EQ(queue.QueuedFrames(), 137u - played.size());
  }
  EXPECT_EQ(played, expected);
  EXPECT_TRUE(queue.Empty());
  ASSERT_EQ(done.size(), 3u);
  for (std::size_t b = 0; b < 3; ++b) {
    EXPECT_EQ(done[b].first, &headers[b]);
    EXPECT_EQ(finishedIn[b], GetParam().finish[b].first) << "buffer " << b;
    EXPECT_EQ(done[b].second, GetParam().finish[b].second) << "buffer " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Splits, WaveQueueSplitTest,
    ::testing::Values(SplitCase{"Aligned64", {64, 64, 64}, {{0, 64}, {1, 3}, {2, 9}}},
                      SplitCase{"OneRequestForAll", {256}, {{0, 64}, {0, 67}, {0, 137}}},
                      SplitCase{"Odd", {1, 62, 2, 1, 33, 50}, {{2, 1}, {4, 1}, {5, 38}}},
                      SplitCase{"EndsExactly", {67, 70}, {{0, 64}, {0, 67}, {1, 70}}},
                      SplitCase{"SingleFrames", std::vector<std::uint32_t>(140, 1), {{63, 1}, {66, 1}, {136, 1}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(QueueFixture, TakeFromAnEmptyQueueTakesNothing) {
  std::vector<std::pair<WAVEHDR*, std::uint32_t>> done;
  EXPECT_TRUE(Take(64, &done).empty());
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(queue.Empty());
}

TEST_F(QueueFixture, TakeAllUnlinksFrontFirstMarkingEachDoneAndTheQueueStartsAfresh) {
  for (int b = 0; b < 3; ++b) Append(Buffer(b, 64));
  std::vector<std::pair<WAVEHDR*, std::uint32_t>> done;
  Take(10, &done);  // buffer 0 partly taken
  EXPECT_TRUE(done.empty());

  std::vector<WAVEHDR*> all;
  queue.TakeAll([&](WAVEHDR* h) {
    EXPECT_EQ(h->dwFlags & kFlags, WHDR_DONE | WHDR_PREPARED);
    EXPECT_EQ(h->lpNext, nullptr);
    all.push_back(h);
  });
  EXPECT_EQ(all, (std::vector<WAVEHDR*>{&headers[0], &headers[1], &headers[2]}));
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(queue.QueuedFrames(), 0u);

  // A buffer written again plays from its beginning.
  Append(&headers[1]);
  EXPECT_EQ(headers[1].dwFlags & kFlags, WHDR_INQUEUE | WHDR_PREPARED);
  EXPECT_EQ(Take(64, &done), data[1]);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, &headers[1]);
}

TEST_F(QueueFixture, AppendRefusesWhatWouldBreakTheQueue) {
  WAVEHDR* h = Buffer(0, 64);
  WAVEHDR unprepared = *h;
  unprepared.dwFlags = 0;
  EXPECT_EQ(queue.Append(&unprepared), WAVERR_UNPREPARED);
  EXPECT_EQ(queue.Append(nullptr), MMSYSERR_INVALPARAM);
  WAVEHDR noData{nullptr, 128, 0, 0, WHDR_PREPARED, 1, nullptr, 0};
  EXPECT_EQ(queue.Append(&noData), MMSYSERR_INVALPARAM);
  EXPECT_TRUE(queue.Empty());

  // Queued once only: linking it twice would loop the queue.
  Append(h);
  Append(Buffer(1, 64));
  EXPECT_EQ(queue.Append(h), WAVERR_STILLPLAYING);
  EXPECT_EQ(queue.QueuedFrames(), 128u);
  std::vector<std::pair<WAVEHDR*, std::uint32_t>> done;
  std::vector<std::int16_t> both = data[0];
  both.insert(both.end(), data[1].begin(), data[1].end());
  EXPECT_EQ(Take(256, &done), both);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].first, h);
  EXPECT_EQ(done[1].first, &headers[1]);
}

}  // namespace
}  // namespace sonvex
