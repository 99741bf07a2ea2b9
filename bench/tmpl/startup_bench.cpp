// How start-up grows with the template: writes an index.html of a given size, either dense
// with actions ("<p>{{.Nome}}</p>" over and over) or plain text, then reads, parses and
// prepares it as pageserve does at start-up (with its read), and prints the time of each step, the
// rate and the process's peak memory against the template's size. One case per process, so that
// each peak is its own; bench/tmpl/startup.sh runs the curve.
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
  std::size_t rendered = 0;
  auto count = [&rendered](std::string_view piece) { rendered += piece.size(); };
  if (auto e =
          templates.execute("index.html", record{"Maria", "m@exemplo.pt"}, tmpl::sink(count))) {
    std::fprintf(stderr, "%s\n", e->message().c_str());
    return 1;
  }
  const long peak = peak_kib();
  // kind MB read_s parse_s prepare_s total_s MB/s peak_MB peak/size
  std::printf("%-7s %8.1f %8.3f %8.3f %8.3f %8.3f %9.1f %9.1f %7.2f\n", argv[1], mb, read_s,
              parse_s, prepare_s, total_s, mb / total_s, static_cast<double>(peak) / 1024.0,
              static_cast<double>(peak) * 1024.0 / (mb * 1e6));
  return 0;
}
