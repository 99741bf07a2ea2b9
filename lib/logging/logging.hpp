// One logger that writes dated lines ("YYYY/MM/DD HH:MM:SS message") to a destination, a
// throttle for lines that may come in floods, and the stack trace written after a fatal error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

/// Writes log lines, each in one write, to a FILE* (standard error by default), a string or a
/// callable. Refers to its string or callable, which must outlive it; cheap to copy.
class logger {
 public:
  /// Writes to standard error.
  logger() noexcept : logger(stderr) {}

  /// Writes each line to `out` with one fwrite and flushes it. Lines from several threads never
  /// mix, because the C library locks the stream around each call. A line that cannot be written
  /// (a full disk, a pipe whose reader has gone) is dropped: a log never ends the program. On
  /// POSIX a broken pipe also raises SIGPIPE, which the program must ignore for that.
  explicit logger(std::FILE* out) noexcept
      : target_(out), write_([](void* t, std::string_view line) {
          auto* file = static_cast<std::FILE*>(t);
          std::fwrite(line.data(), 1, line.size(), file);
          std::fflush(file);
        }) {}

  /// Appends each line to `s` (for tests; not safe across threads).
  explicit logger(std::string& s) noexcept
      : target_(&s),
        write_([](void* t, std::string_view line) { static_cast<std::string*>(t)->append(line); }) {
  }

  /// Calls `f(std::string_view line)` once per line, the line ending in LF.
  template <class F>
  requires(!std::is_same_v<std::remove_cv_t<F>, std::string> &&
           std::is_invocable_v<F&, std::string_view>) explicit logger(F& f) noexcept
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        write_([](void* t, std::string_view line) { (*static_cast<F*>(t))(line); }) {}

  /// Writes `message` as one line stamped with the current local date and time.
  void print(std::string_view message) const;

 private:
  void* target_;
  void (*write_)(void*, std::string_view);
};

/// Returns the line that print() writes at time `when`: the local date and time as
/// "YYYY/MM/DD HH:MM:SS", a space, `message` and LF. A message that already ends in LF gets no
/// second one. A time the C library cannot convert is written as "0000/00/00 00:00:00".
[[nodiscard]] std::string line(std::time_t when, std::string_view message);

/// Decides which of a stream of like events get a log line: the first at once, then at most one
/// per interval; the events in between are only counted, and the next line reports how many
/// they were. Safe across threads without a lock, so a flood of events never queues up behind
/// it. Time comes from the caller (a steady clock reading), so it can be driven in tests.
class throttle {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit throttle(std::chrono::nanoseconds interval) noexcept : interval_(interval.count()) {}

  /// For an event at `now`: nullopt when it is only counted, otherwise the number of events
  /// counted since the previous line (0 if none), to be written with this event's line.
  [[nodiscard]] std::optional<std::uint64_t> admit(time_point now) noexcept;

 private:
  std::int64_t interval_;                      // nanoseconds
  std::atomic<std::int64_t> last_{INT64_MIN};  // when the last line was let through
  std::atomic<std::uint64_t> held_back_{0};
};

/// Writes a trace of the calling thread's stack to `out`, one frame a line, as far as the
/// platform offers one, starting at the caller: demangled function names with source file and
/// line where the program has debug information (on Linux), otherwise module and offset or
/// address; where there is no trace at all, one line saying so.
void write_stack_trace(std::FILE* out) noexcept;

}  // namespace logging
