// compare A.so B.so [ROUNDS]: two builds of the engine loaded side by side in one process,
// each page rendered in short slices that alternate between them (which goes first alternates
// too), so that both see the same spells of load on a shared machine. Prints per page the
// median ns per render of each and the median of the paired ratios B/A.
//
// compare --once A.so PAGE N: renders page PAGE N times with A alone (for callgrind).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <dlfcn.h>

namespace {

using render_fn = double (*)(int, long);

render_fn load(const char* path) {
  // Each object keeps its own copy of the engine: nothing binds across them.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  return reinterpret_cast<render_fn>(dlsym(h, "engine_ns_per_render"));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--once") == 0) {
    load(argv[2])(std::atoi(argv[3]), std::atol(argv[4]));
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: compare A.so B.so [ROUNDS] | compare --once A.so PAGE N\n");
    return 2;
  }
  const render_fn f[2] = {load(argv[1]), load(argv[2])};
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 31;
  const char* names[] = {"2 KB page", "example", "dense"};
  const long renders[] = {20000, 60000, 2000};  // about 20 ms a slice
  for (int page = 0; page < 3; ++page) {
    f[0](page, renders[page] / 4);  // warm up: caches, the first execution's preparation
    f[1](page, renders[page] / 4);
    std::vector<double> a;
    std::vector<double> b;
    std::vector<double> ratio;
    for (int k = 0; k < rounds; ++k) {
      const int first = k % 2;
      double t[2];
      t[first] = f[first](page, renders[page]);
      t[1 - first] = f[1 - first](page, renders[page]);
      a.push_back(t[0]);
      b.push_back(t[1]);
      ratio.push_back(t[1] / t[0]);
    }
    std::printf("%-10s A %8.1f ns   B %8.1f ns   B/A %.3f\n", names[page], median(a), median(b),
                median(ratio));
  }
  return 0;
}
