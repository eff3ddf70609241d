#include "install/watch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

namespace vorle {
namespace {

using namespace std::chrono_literals;

TEST(MarkerConfirms, AcceptsOnlyThePlainDecimalEpochAmidWhiteSpace) {
  struct Case {
    const char* name;
    std::string marker;
    std::uint64_t epoch;
    bool confirms;
  } cases[] = {
      {"plain", "1700000000", 1700000000, true},
      {"line feed", "1700000000\n", 1700000000, true},
      {"spaces around", "  1700000000  ", 1700000000, true},
      {"tabs and CR LF", "\t1700000000\r\n", 1700000000, true},
      {"unicode spaces", "\u3000\u00a01700000000\u2028\u0085", 1700000000, true},
      {"zero", "0", 0, true},
      {"largest", "18446744073709551615", 18446744073709551615u, true},
      {"leading zero", "01700000000", 1700000000, false},
      {"plus sign", "+1700000000", 1700000000, false},
      {"minus zero", "-0", 0, false},
      {"hexadecimal", "0x6553f100", 1700000000, false},
      {"other epoch", "1700000001", 1700000000, false},
      {"space inside", "1700 000000", 1700000000, false},
      {"zero-width space is not white space", "\u200b1700000000", 1700000000, false},
      {"trailing NUL", std::string("1700000000\0", 11), 1700000000, false},
      {"invalid UTF-8 after", "1700000000\n\xff", 1700000000, false},
      {"cut-off sequence before", "\xe3\x80 1700000000", 1700000000, false},
      {"empty", "", 0, false},
      {"only white space", " \n ", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(marker_confirms(c.marker, c.epoch), c.confirms);
  }
}

TEST(SleepInFull, SignalsDoNotShortenThePause) {
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: every tick interrupts the sleep
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  itimerval ticks{{0, 5000}, {0, 5000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &ticks, nullptr), 0);

  auto began = MonotonicClock::now();
  sleep_in_full(100ms);
  auto slept = MonotonicClock::now() - began;

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &saved, nullptr);
  EXPECT_GE(slept, 100ms);
}

}  // namespace
}  // namespace vorle
