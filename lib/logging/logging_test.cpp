#include "logging/logging.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#  include <unistd.h>
#endif

namespace {

// Reads back everything written to a temporary FILE*.
std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
  }
  return out;
}

TEST(Logger, OneDatedLinePerMessage) {
  std::vector<std::string> calls;
  auto collect = [&](std::string_view l) { calls.emplace_back(l); };
  const logging::logger log(collect);
  log.print("listen tcp :5000: bind: address already in use");
  log.print("ends in a line feed\n");
  log.print("");
  ASSERT_EQ(calls.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& c : calls) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(std::regex_search(c, stamp));
    EXPECT_EQ(c.find('\n'), c.size() - 1);  // exactly one LF, at the end
  }
  EXPECT_EQ(calls[0].substr(20), "listen tcp :5000: bind: address already in use\n");
  EXPECT_EQ(calls[1].substr(20), "ends in a line feed\n");
  EXPECT_EQ(calls[2].substr(20), "\n");
}

// Sets (or, with nullptr, removes) the time zone of the C runtime and applies it.
void set_time_zone(const char* tz) {
#ifdef _WIN32
  ::_putenv_s("TZ", tz != nullptr ? tz : "");  // an empty value removes it
  ::_tzset();
#else
  if (tz != nullptr) {
    ::setenv("TZ", tz, 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
#endif
}

TEST(Logger, StampIsTheLocalTimeZeroPadded) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  set_time_zone("BRT3");  // three hours behind UTC, no summer time
  struct row {
    std::time_t when;
    std::string_view expected;
  };
  const row rows[] = {
      {0, "1969/12/31 21:00:00 m\n"},          {3 * 3600, "1970/01/01 00:00:00 m\n"},
      {1709251199, "2024/02/29 20:59:59 m\n"},  // 2024-02-29T23:59:59Z, a leap day
      {1798772399, "2026/12/31 23:59:59 m\n"},  // the day before in local time
      {1735797845, "2025/01/02 03:04:05 m\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.when);
    EXPECT_EQ(logging::line(r.when, "m"), r.expected);
  }
  set_time_zone(old ? saved.c_str() : nullptr);
}

TEST(Logger, StringAndFileDestinations) {
  std::string captured;
  logging::logger(captured).print("a");
  logging::logger(captured).print("b");
  ASSERT_EQ(captured.size(), 2 * 22u);
  EXPECT_EQ(captured.substr(20, 2), "a\n");
  EXPECT_EQ(captured.substr(42, 2), "b\n");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  logging::logger(f).print("to a file");
  EXPECT_EQ(contents(f).substr(20), "to a file\n");
  std::fclose(f);
}

TEST(Logger, LinesFromManyThreadsStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  const logging::logger log(f);
  const std::string message(3000, 'x');  // longer than a typical stdio buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        log.print(message);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const std::string all = contents(f);
  std::fclose(f);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < all.size(); ++lines) {
    const std::size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(all.substr(at + 20, end - at - 20), message) << "line " << lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, 8u * 50u);
}

#ifndef _WIN32
// A line that cannot be written is lost, and nothing else: the next call returns too, and the
// logger stays usable. SIGPIPE is ignored here as the program ignores it.
TEST(Logger, FailedWritesAreDroppedQuietly) {
  std::signal(SIGPIPE, SIG_IGN);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);  // the reader has gone
  std::FILE* broken = ::fdopen(ends[1], "w");
  ASSERT_NE(broken, nullptr);
  std::FILE* full = std::fopen("/dev/full", "w");  // every write fails with ENOSPC
  for (std::FILE* f : {broken, full}) {
    if (f == nullptr) {
      continue;
    }
    const logging::logger log(f);
    for (int i = 0; i < 3; ++i) {
      log.print("lost");
    }
    std::fclose(f);
  }
}
#endif

TEST(Throttle, FirstAtOnceThenOnePerIntervalWithTheCount) {
  using namespace std::chrono_literals;
  const logging::throttle::time_point t0{};  // the clock's epoch: no special value
  logging::throttle limit(1s);
  struct row {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> expected;  // nullopt: only counted
  };
  const row rows[] = {
      {0ms, 0},               // the first event: at once, nothing held back
      {0ms, std::nullopt},    // same moment
      {999ms, std::nullopt},  // not yet a second later
      {1000ms, 2},            // a second after the last line: the two in between
      {1500ms, std::nullopt},
      {5000ms, 1},  // a long pause: one line, one held back
      {6000ms, 0},
      {5500ms, std::nullopt},  // a reading from before the last line is too soon
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.at.count());
    EXPECT_EQ(limit.admit(t0 + r.at), r.expected);
  }
}

TEST(Throttle, ManyThreadsAtOnceLetOneThroughAndCountTheRest) {
  logging::throttle limit(std::chrono::hours(1));
  const auto now = std::chrono::steady_clock::now();
  std::atomic<int> through{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (limit.admit(now).has_value()) {
          through.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(through.load(), 1);
  // The next line, an interval later, accounts for every event held back.
  EXPECT_EQ(limit.admit(now + std::chrono::hours(1)), 8u * 1000u - 1u);
}

void caller_of_the_trace() {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  logging::write_stack_trace(f);
  const std::string trace = contents(f);
  std::fclose(f);
  EXPECT_EQ(trace.rfind("stack trace", 0), 0u) << trace;
  EXPECT_EQ(trace.back(), '\n');
#if defined(LOGGING_STACKTRACE_BACKTRACE)
  // The first frame is the caller, by its demangled name, file and line; the trace's own
  // frames are left out.
  const std::string first = trace.substr(trace.find('\n') + 1);
  EXPECT_EQ(first.rfind("  #0 ", 0), 0u) << trace;
  EXPECT_NE(first.find("caller_of_the_trace()"), std::string::npos) << trace;
  EXPECT_LT(first.find("caller_of_the_trace()"), first.find('\n')) << trace;
  EXPECT_NE(trace.find("logging_test.cpp:"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" testing::Test::Run()"), std::string::npos) << trace;  // demangled
  EXPECT_EQ(trace.find("stacktrace"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("write_stack_trace"), std::string::npos) << trace;
#elif defined(_WIN32)
  EXPECT_NE(trace.find("  #0 logging_test.exe+0x"), std::string::npos) << trace;
#elif defined(__GLIBC__)
  EXPECT_NE(trace.find("[0x"), std::string::npos) << trace;  // at least one frame address
#endif
}

TEST(StackTrace, StartsAtTheCallerWithNamesAndLines) {
  caller_of_the_trace();
}

}  // namespace
