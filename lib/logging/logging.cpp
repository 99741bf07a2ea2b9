#include "logging/logging.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#if defined(LOGGING_STACKTRACE_BACKTRACE)
// Frames resolved through libbacktrace: names from the symbol table or the debug information,
// files and lines from the latter.
#  define BOOST_STACKTRACE_USE_BACKTRACE
#  include <boost/stacktrace.hpp>
#elif defined(_WIN32)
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

std::optional<std::uint64_t> throttle::admit(time_point now) noexcept {
  const std::int64_t at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t last = last_.load(std::memory_order_relaxed);
  const bool too_soon = last != INT64_MIN && at - last < interval_;
  // Of events at the same moment, the one whose exchange succeeds writes the line.
  if (too_soon || !last_.compare_exchange_strong(last, at, std::memory_order_relaxed)) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  return held_back_.exchange(0, std::memory_order_relaxed);
}

void write_stack_trace(std::FILE* out) noexcept {
  std::fflush(out);
#if defined(LOGGING_STACKTRACE_BACKTRACE)
  // Skips this function's own frame; the collection's frames are skipped by the library.
  const boost::stacktrace::stacktrace trace(1, 128);
  std::fprintf(out, "stack trace (%zu frames):\n", trace.size());
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const boost::stacktrace::frame& f = trace[i];
    const std::string name = f.name();
    const std::string file = f.source_file();
    const std::size_t line = f.source_line();
    std::fprintf(out, "  #%zu %s", i, name.empty() ? "??" : name.c_str());
    if (!file.empty() && line != 0) {
      std::fprintf(out, " at %s:%zu\n", file.c_str(), line);
    } else {
      std::fprintf(out, " [%p]\n", f.address());
    }
  }
  std::fflush(out);
#elif defined(_WIN32)
  // No symbol reader here: each frame as its module and the offset into it, which stay the
  // same from run to run (addresses do not) and can be looked up in the map of the build.
  void* frames[62];  // CaptureStackBackTrace takes fewer than 63 frames on older systems
  const USHORT count = CaptureStackBackTrace(1, 62, frames, nullptr);  // not this function
  std::fprintf(out, "stack trace (%u frames, module and offset):\n", static_cast<unsigned>(count));
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    wchar_t wide[MAX_PATH];
    DWORD length = 0;
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) != 0) {
      length = GetModuleFileNameW(module, wide, MAX_PATH);
    }
    char name[MAX_PATH * 3];
    int size = 0;
    if (length > 0 && length < MAX_PATH) {
      const wchar_t* leaf = wide;  // the file name without its folders
      for (DWORD k = 0; k < length; ++k) {
        if (wide[k] == L'\\' || wide[k] == L'/') {
          leaf = wide + k + 1;
        }
      }
      size = WideCharToMultiByte(CP_UTF8, 0, leaf, static_cast<int>(wide + length - leaf), name,
                                 static_cast<int>(sizeof name) - 1, nullptr, nullptr);
    }
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    if (size > 0 && address >= base) {
      name[size] = '\0';
      const std::uintptr_t offset = address - base;
      std::fprintf(out, "  #%u %s+0x%llx\n", static_cast<unsigned>(i), name,
                   static_cast<unsigned long long>(offset));
    } else {
      std::fprintf(out, "  #%u %p\n", static_cast<unsigned>(i), frames[i]);
    }
  }
  std::fflush(out);
#elif defined(__GLIBC__)
  void* frames[129];
  const int all = backtrace(frames, 129);
  const int count = all > 0 ? all - 1 : 0;  // without this function's own frame
  std::fprintf(out, "stack trace (%d frames):\n", count);
  std::fflush(out);
  // Writes straight to the descriptor, with no malloc, so it works on a damaged heap too.
  backtrace_symbols_fd(frames + 1, count, fileno(out));
#else
  std::fputs("stack trace: not available on this platform\n", out);
  std::fflush(out);
#endif
}

}  // namespace logging
