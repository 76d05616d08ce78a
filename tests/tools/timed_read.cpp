// Records a capture with the moment each part of it arrived, so that a
// captured sample can be given the moment it was played.
//
//   timed_read now                 prints CLOCK_MONOTONIC in ns
//   timed_read record RAW TIMES    copies standard input to RAW; after each
//                                  read appends "NS SAMPLES" to TIMES: the
//                                  moment and the samples received so far
//   timed_read lateness OUT SECS   for SECS seconds sleeps 1 ms at a time and
//                                  appends "NS LATE_NS" to OUT for each wake
//                                  more than 2 ms late: when a process at
//                                  its priority could not run
//   timed_read moment TIMES INDEX  prints the moment (ns) sample INDEX
//                                  reached the capture: from the read that
//                                  waited least, i.e. the earliest moment
//                                  minus its samples' duration
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace {

long long Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "now") {
    std::printf("%lld\n", Now());
    return 0;
  }
  if (mode == "record" && argc == 4) {
    std::FILE* raw = std::fopen(argv[2], "wb");
    std::FILE* times = std::fopen(argv[3], "w");
    if (raw == nullptr || times == nullptr) return 2;
    char buffer[1024];
    long long bytes = 0;
    for (ssize_t n; (n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
      const long long at = Now();
      std::fwrite(buffer, 1, static_cast<std::size_t>(n), raw);
      bytes += n;
      std::fprintf(times, "%lld %lld\n", at, bytes / 2);
    }
    std::fclose(raw);
    std::fclose(times);
    return 0;
  }
  if (mode == "lateness" && argc == 4) {
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 2;
    const long long end = Now() + static_cast<long long>(std::atof(argv[3]) * 1e9);
    for (long long before = Now(); before < end;) {
      const timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
      const long long after = Now();
      if (after - before - 1000000 > 2000000) {
        std::fprintf(out, "%lld %lld\n", after, after - before - 1000000);
        std::fflush(out);
      }
      before = after;
    }
    std::fclose(out);
    return 0;
  }
  if (mode == "moment" && argc == 4) {
    std::ifstream in(argv[2]);
    const long long index = std::atoll(argv[3]);
    long long at = 0, samples = 0;
    double zero = std::numeric_limits<double>::infinity();  // moment of sample 0
    while (in >> at >> samples) {
      const double z = static_cast<double>(at) - static_cast<double>(samples) * 1e9 / 22050.0;
      if (z < zero) zero = z;
    }
    if (zero == std::numeric_limits<double>::infinity()) return 1;
    std::printf("%.0f\n", zero + static_cast<double>(index) * 1e9 / 22050.0);
    return 0;
  }
  std::fprintf(stderr, "usage: timed_read now | record RAW TIMES | lateness OUT SECS | moment TIMES INDEX\n");
  return 2;
}
