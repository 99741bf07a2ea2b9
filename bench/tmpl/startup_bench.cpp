// How start-up grows with the template: writes an index.html of a given size, either dense
// with actions ("<p>{{.Nome}}</p>" over and over) or plain text, then reads, parses and
// prepares it as pageserve does at start-up (with its read), and prints the time of each step, the
// rate and the process's peak memory against the template's size, whole and above what the
// process held before it read the template: the program, its libraries and the engine's code
// and tables, touched by a small template of the same kind first (~4 MB, which weigh on a
// small template's figure). One case per process, so that each peak is its own;
// bench/tmpl/startup.sh runs the curve.
//   startup_bench actions|text MEGABYTES
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include <boost/describe/class.hpp>
#include <sys/resource.h>

#include "files/files.hpp"
#include "tmpl/tmpl.hpp"

namespace {

struct record {
  std::string_view Nome;
  std::string_view Email;
};
BOOST_DESCRIBE_STRUCT(record, (), (Nome, Email))

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: startup_bench actions|text MEGABYTES\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const std::size_t bytes = static_cast<std::size_t>(std::atof(argv[2]) * 1e6);
  if (kind != "actions" && kind != "text") {
    std::fprintf(stderr, "startup_bench: the kind is actions or text\n");
    return 2;
  }
  const std::string_view unit =
      kind == "actions" ? "<p>{{.Nome}}</p>\n"
                        : "<p>Texto corrido de uma página, sem valores a inserir.</p>\n";
  const record data{"Maria", "m@exemplo.pt"};
  std::size_t rendered = 0;
  auto count = [&rendered](std::string_view piece) { rendered += piece.size(); };
  {
    // The small template goes the whole way, from a file written and read back.
    {
      std::ofstream out("warm.html", std::ios::binary);
      for (int i = 0; i < 100; ++i) {
        out << unit;
      }
    }
    tmpl::set warm;
    std::string sample;
    if (files::read_file("warm.html", sample) || warm.parse("warm.html", std::move(sample)) ||
        warm.prepare("warm.html") || warm.execute("warm.html", data, tmpl::sink(count))) {
      std::fprintf(stderr, "startup_bench: the small template fails\n");
      return 1;
    }
    std::remove("warm.html");
  }
  const long base = peak_kib();
  {
    // Written a piece at a time, so that the template's bytes are held once, by the load.
    std::ofstream out("index.html", std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += unit.size()) {
      out << unit;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  std::string text;
  if (auto e = files::read_file("index.html", text)) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  const double read_s = seconds_since(start);
  const double mb = static_cast<double>(text.size()) / 1e6;
  tmpl::set templates;
  const auto parse_start = std::chrono::steady_clock::now();
  if (auto e = templates.parse("index.html", std::move(text))) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  const double parse_s = seconds_since(parse_start);
  const auto prepare_start = std::chrono::steady_clock::now();
  if (auto e = templates.prepare("index.html")) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  const double prepare_s = seconds_since(prepare_start);
  const double total_s = seconds_since(start);

  // One render, so that a template that prepares but cannot run is not counted as a success.
  if (auto e = templates.execute("index.html", data, tmpl::sink(count))) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  const long peak = peak_kib();
  // kind MB read_s parse_s prepare_s total_s MB/s peak_MB peak/size base_MB (peak-base)/size
  const auto per_size = [mb](long kib) { return static_cast<double>(kib) * 1024.0 / (mb * 1e6); };
  std::printf("%-7s %8.1f %8.3f %8.3f %8.3f %8.3f %9.1f %9.1f %7.2f %8.1f %7.2f\n", argv[1], mb,
              read_s, parse_s, prepare_s, total_s, mb / total_s, static_cast<double>(peak) / 1024.0,
              per_size(peak), static_cast<double>(base) / 1024.0, per_size(peak - base));
  return 0;
}
