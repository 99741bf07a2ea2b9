// The entry point of one build of the engine for compare.sh, which compiles this file with a
// tree's engine sources into a shared object: renders one of the benchmark pages `n` times
// and returns the nanoseconds per render.
#include <chrono>
#include <string>

#include "pages.hpp"

namespace {

const tmpl::set& two_kb_set() {
  static const tmpl::set* s = [] {
    auto* set = new tmpl::set;
    (void)set->parse("page.html", bench::pages::ours);
    return set;
  }();
  return *s;
}

}  // namespace

/// page: 0 the ~2 KB page, 1 the example site, 2 the value-dense page.
extern "C" __attribute__((visibility("default"))) double engine_ns_per_render(int page, long n) {
  static std::string out = [] {
    std::string s;
    s.reserve(1 << 17);
    return s;
  }();
  static const bench::pages::page record = bench::pages::sample_page();
  const tmpl::set& s = page == 0   ? two_kb_set()
                       : page == 1 ? bench::pages::example_set()
                                   : bench::pages::dense_set();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    out.clear();
    if (page == 0) {
      (void)s.execute("page.html", record, tmpl::sink(out));
    } else {
      (void)s.execute("index.html", bench::pages::sample_user(), tmpl::sink(out));
    }
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(n);
}
