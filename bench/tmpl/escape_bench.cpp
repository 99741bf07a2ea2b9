// The cost of each escaper on one value, as execution pays it: the value written through
// raw_writer into room reserved for the most it can write. The values are the ones pages
// insert: a name and an e-mail address of the program's record, a 16-byte one and a 200-byte
// one, mostly ASCII letters with some accented letters and a few bytes to escape, and a URL
// with a scheme. Each
// escaper is measured against memcpy of the same value in the same run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_reporter.hpp"
#include "tmpl/escape.hpp"
#include "tmpl/escape_comment.hpp"
#include "tmpl/escape_toolkit.hpp"

namespace {

using tmpl::detail::raw_writer;

struct sample {
  const char* name;
  std::string_view text;
};

// Nome and Email of the program's record, a short and a long value of the same kind, and a
// URL such as pages insert whole (one byte to encode).
constexpr std::array<sample, 5> samples{{
    {"nome", "Maria da Concei\xC3\xA7\xC3\xA3o D'\xC3\x81vila"},
    {"email", "conceicao.davila@exemplo.com.br"},
    {"short16", "S\xC3\xA3o Paulo & Rio"},
    {"long200",
     "A Associa\xC3\xA7\xC3\xA3o de Moradores da Vila Concei\xC3\xA7\xC3\xA3o re\xC3\xBAne-se toda "
     "ter\xC3\xA7"
     "a-feira na sala 12 do centro comunit\xC3\xA1rio; tragam as suas sugest\xC3\xB5"
     "es para a festa de S\xC3\xA3o Jo\xC3\xA3o e o caf\xC3\xA9 d'Ana & do Jos\xC3\xA9."},
    {"url", "https://cdn.example.com/avatars/ana maria.png"},
}};

// CSS values are checked, not escaped: names, quantities and colours of the same sizes, and
// the record's own fields, which the check refuses.
constexpr std::array<sample, 4> css_samples{{
    {"nome", samples[0].text},
    {"email", samples[1].text},
    {"short16", "bold italic 12px"},
    {"long200",
     "Helvetica Neue, Arial, Liberation Sans, Nimbus Sans, sans-serif, Segoe UI, Roboto, "
     "Ubuntu, Cantarell, Noto Sans, Fira Sans, Droid Sans, DejaVu Sans, Verdana, Tahoma, "
     "system-ui, 1.25em, 600, #336699"},
}};

/// Room for the most an escaper writes for `in`, as execution reserves it.
std::vector<char> room_for(std::string_view in) {
  return std::vector<char>(tmpl::detail::most_output(in.size()));
}

template <class Escape>
void run_escaper(benchmark::State& state, std::string_view in, Escape escape) {
  std::vector<char> room = room_for(in);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    raw_writer w(room.data());
    escape(in, w);
    benchmark::DoNotOptimize(w.end());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void run_memcpy(benchmark::State& state, std::string_view in) {
  std::vector<char> room = room_for(in);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    std::memcpy(room.data(), in.data(), in.size());
    benchmark::DoNotOptimize(room.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

void run_css_value(benchmark::State& state, std::string_view in) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.data());
    benchmark::DoNotOptimize(tmpl::detail::css_value_ok(in));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}

using escape_fn = void (*)(std::string_view, raw_writer&);

struct escaper_case {
  const char* name;
  escape_fn escape;
};

constexpr std::array<escaper_case, 8> escapers{{
    {"html", [](std::string_view in, raw_writer& w) { tmpl::detail::escape_html(in, w, false); }},
    {"html_unquoted",
     [](std::string_view in, raw_writer& w) { tmpl::detail::escape_html(in, w, true); }},
    {"url_start_html",
     [](std::string_view in, raw_writer& w) { tmpl::detail::filter_url_start(in, w, true); }},
    {"percent_path",
     [](std::string_view in, raw_writer& w) { tmpl::detail::percent_encode(in, w, true); }},
    {"percent_part",
     [](std::string_view in, raw_writer& w) { tmpl::detail::percent_encode(in, w, false); }},
    {"js_text", [](std::string_view in, raw_writer& w) { tmpl::detail::escape_js_text(in, w); }},
    {"css_text", [](std::string_view in, raw_writer& w) { tmpl::detail::escape_css_text(in, w); }},
    {"comment", [](std::string_view in, raw_writer& w) { tmpl::detail::escape_comment(in, w); }},
}};

/// Registers every benchmark; returns the (subject, memcpy peer) pairs for the ratios.
std::vector<std::pair<std::string, std::string>> register_all() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const sample& s : samples) {
    const std::string peer = std::string("memcpy/") + s.name;
    benchmark::RegisterBenchmark(peer.c_str(),
                                 [in = s.text](benchmark::State& st) { run_memcpy(st, in); });
    for (const escaper_case& e : escapers) {
      const std::string name = std::string(e.name) + "/" + s.name;
      benchmark::RegisterBenchmark(name.c_str(), [in = s.text, f = e.escape](benchmark::State& st) {
        run_escaper(st, in, f);
      });
      pairs.emplace_back(name, peer);
    }
  }
  for (const sample& s : css_samples) {
    const std::string name = std::string("css_value/") + s.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [in = s.text](benchmark::State& st) { run_css_value(st, in); });
    pairs.emplace_back(name, std::string("memcpy/") + s.name);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  // With "--show", print what each escaper writes for each value, so that runs of different
  // builds can be compared byte for byte.
  if (argc > 1 && std::string(argv[1]) == "--show") {
    for (const sample& s : samples) {
      for (const escaper_case& e : escapers) {
        std::vector<char> room = room_for(s.text);
        raw_writer w(room.data());
        e.escape(s.text, w);
        std::printf("%s/%s: %.*s\n", e.name, s.name, static_cast<int>(w.end() - room.data()),
                    room.data());
      }
    }
    for (const sample& s : css_samples) {
      std::printf("css_value/%s: %d\n", s.name, tmpl::detail::css_value_ok(s.text) ? 1 : 0);
    }
    return 0;
  }
  // With "--repeat N VALUE ESCAPER", run one escaper (or css_value, or memcpy) N times on the
  // value named VALUE and nothing else: for instruction counts under callgrind, free of the
  // machine's noise (the count with N = 0 is the program's own).
  if (argc > 4 && std::string(argv[1]) == "--repeat") {
    const long n = std::atol(argv[2]);
    const std::string_view value = argv[3];
    const std::string_view escaper = argv[4];
    for (std::size_t k = 0; k < samples.size(); ++k) {
      if (samples[k].name != value) {
        continue;
      }
      const std::string_view in = samples[k].text;
      std::vector<char> room = room_for(in);
      if (escaper == "css_value" && k < css_samples.size()) {
        for (long i = 0; i < n; ++i) {
          benchmark::DoNotOptimize(tmpl::detail::css_value_ok(css_samples[k].text));
        }
      } else if (escaper == "memcpy") {
        for (long i = 0; i < n; ++i) {
          benchmark::DoNotOptimize(in.data());
          std::memcpy(room.data(), in.data(), in.size());
          benchmark::ClobberMemory();
        }
      }
      for (const escaper_case& e : escapers) {
        if (e.name != escaper) {
          continue;
        }
        for (long i = 0; i < n; ++i) {
          raw_writer w(room.data());
          e.escape(in, w);
          benchmark::DoNotOptimize(w.end());
          benchmark::ClobberMemory();
        }
      }
    }
    return 0;
  }
  const auto pairs = register_all();
  // The machine is shared: unless told otherwise, each benchmark runs nine times for a short
  // while, interleaved with the others so that both sides of a ratio see the same spells of
  // load, and the ratios use medians. The load is printed before and after.
  bench::command_line args(argc, argv);
  args.default_to("--benchmark_repetitions",
                  {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
  args.default_to("--benchmark_min_time", {"--benchmark_min_time=0.1"});
  bench::print_load("before");
  int count = args.argc();
  const int status = bench::run_with_ratios(count, args.argv(), pairs);
  bench::print_load("after");
  return status;
}
