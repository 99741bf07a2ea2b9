// The classifier reads only the first word, so a 1 MiB address should cost about what a
// 30-byte one does. The naive peer lowers the whole text and then splits it.
#include <string>

#include <benchmark/benchmark.h>

#include "enderecos/enderecos.hpp"
#include "ratio_reporter.hpp"
#include "text/text.hpp"

namespace {

std::string endereco(std::size_t size) {
  std::string s = "Avenida Central ";
  while (s.size() < size) {
    s += "da Rep\xC3\xBA"
         "blica ";
  }
  s.resize(size, 'x');
  return s;
}

void ClassifierArgs(benchmark::internal::Benchmark* b) {
  b->Arg(30)->Arg(1 << 20);
}

void BM_TipoDeEndereco(benchmark::State& state) {
  const std::string e = endereco(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(enderecos::TipoDeEndereco(e));
  }
}
BENCHMARK(BM_TipoDeEndereco)->Apply(ClassifierArgs);

// Lowers everything, then splits: what the classifier would cost without its early stop.
void BM_LowerWholeThenSplit(benchmark::State& state) {
  const std::string e = endereco(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string lowered = text::to_lower(e);
    benchmark::DoNotOptimize(text::first_piece(lowered, ' '));
  }
}
BENCHMARK(BM_LowerWholeThenSplit)->Apply(ClassifierArgs);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"BM_TipoDeEndereco/1048576", "BM_TipoDeEndereco/30"},
                                 {"BM_LowerWholeThenSplit/1048576", "BM_TipoDeEndereco/1048576"}});
}
