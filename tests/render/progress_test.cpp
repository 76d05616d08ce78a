// The progress line: nothing for the first second or off a terminal, then
// one line rewritten in place, erased at the end.
#include "render/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sonvex {
namespace {

using namespace std::chrono_literals;

struct FakeTerminal {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&text, &size);
  ~FakeTerminal() {
    if (file) std::fclose(file);
    std::free(text);
  }
  std::string Text() {
    std::fflush(file);
    return std::string(text, size);
  }
};

// Moves a fake clock by `step` for every buffer of 64 frames rendered.
struct Rendering {
  std::chrono::steady_clock::time_point now{};
  std::int64_t done = 0;
  void Buffers(Progress& p, int n, std::chrono::microseconds step) {
    for (int i = 0; i < n; ++i) {
      now += step;
      done += 64;
      p.Update(done);
    }
  }
};

TEST(Progress, NothingForTheFirstSecondThenOneLineRewrittenAndErased) {
  FakeTerminal term;
  Rendering run;
  Progress p(22050 * 600, 22050, term.file, [&] { return run.now; });
  run.Buffers(p, 2048, 400us);  // 0.8 s
  EXPECT_EQ(term.Text(), "");
  run.Buffers(p, 1024, 400us);  // past 1 s
  const std::string line = term.Text();
  EXPECT_EQ(line.rfind("\rsonvex-render: ", 0), 0u) << line;
  EXPECT_NE(line.find(" of 600.0 s rendered"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // At most five rewrites a second.
  const std::size_t before = term.Text().size();
  run.Buffers(p, 2560, 400us);  // one more second
  const std::string more = term.Text().substr(before);
  EXPECT_GE(std::count(more.begin(), more.end(), '\r'), 4);
  EXPECT_LE(std::count(more.begin(), more.end(), '\r'), 6);
  p.Clear();
  EXPECT_EQ(term.Text().substr(term.Text().size() - 4), "\r\033[K");
}

TEST(Progress, NoLineOffATerminalOrForAShortRender) {
  Rendering run;
  Progress none(22050 * 600, 22050, nullptr, [&] { return run.now; });
  run.Buffers(none, 100000, 400us);
  none.Clear();

  FakeTerminal term;
  Rendering quick;
  Progress shortRender(22050 * 60, 22050, term.file, [&] { return quick.now; });
  quick.Buffers(shortRender, 20672, 20us);  // 60 s in 0.4 s
  shortRender.Clear();
  EXPECT_EQ(term.Text(), "");
}

}  // namespace
}  // namespace sonvex
