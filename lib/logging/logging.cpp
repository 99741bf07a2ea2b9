#include "logging/logging.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#if defined(_WIN32)
#  ifndef WIN32_LEAN_AND_MEAN
#    define WIN32_LEAN_AND_MEAN
#  endif
#  ifndef NOMINMAX
#    define NOMINMAX
#  endif
#  include <windows.h>
#elif defined(__GLIBC__)
#  include <execinfo.h>
#  include <unistd.h>
#endif

namespace logging {
namespace {

// The one platform-dependent step of a log line: the thread-safe local-time conversion.
bool to_local_time(std::time_t when, std::tm& out) noexcept {
#if defined(_WIN32)
  return localtime_s(&out, &when) == 0;
#else
  return localtime_r(&when, &out) != nullptr;
#endif
}

}  // namespace

std::string line(std::time_t when, std::string_view message) {
  std::tm tm{};
  if (!to_local_time(when, tm)) {
    tm = std::tm{};
    tm.tm_year = -1900;
    tm.tm_mon = -1;
  }
  char stamp[64];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  out.append(stamp, static_cast<std::size_t>(n));
  out.append(message);
  if (message.empty() || message.back() != '\n') {
    out.push_back('\n');
  }
  return out;
}

void logger::print(std::string_view message) const {
  write_(target_, line(std::time(nullptr), message));
}

void write_stack_trace(std::FILE* out) noexcept {
  std::fflush(out);
#if defined(_WIN32)
  void* frames[62];  // CaptureStackBackTrace takes fewer than 63 frames on older systems
  const USHORT count = CaptureStackBackTrace(0, 62, frames, nullptr);
  std::fprintf(out, "stack trace (%u frames, addresses only):\n", static_cast<unsigned>(count));
  for (USHORT i = 0; i < count; ++i) {
    std::fprintf(out, "  #%u %p\n", static_cast<unsigned>(i), frames[i]);
  }
  std::fflush(out);
#elif defined(__GLIBC__)
  void* frames[128];
  const int count = backtrace(frames, 128);
  std::fprintf(out, "stack trace (%d frames):\n", count);
  std::fflush(out);
  // Writes straight to the descriptor, with no malloc, so it works on a damaged heap too.
  backtrace_symbols_fd(frames, count, fileno(out));
#else
  std::fputs("stack trace: not available on this platform\n", out);
  std::fflush(out);
#endif
}

}  // namespace logging
