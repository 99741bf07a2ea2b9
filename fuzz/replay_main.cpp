// Replays fuzz inputs without libFuzzer, so any compiler can run a corpus as a regression test.
// Each argument is a file, or a folder whose regular files are all replayed, in name order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool replay(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path.string().c_str());
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Named before it runs, so that an input that crashes the target is the last line printed.
  std::fprintf(stderr, "%s\n", path.string().c_str());
  std::fflush(stderr);
  // A copy in its own allocation lets ASan catch reads past the end.
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(copy.data(), copy.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> inputs;
      std::filesystem::directory_iterator it(arg, ec);
      for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) {
          inputs.push_back(it->path());
        }
      }
      if (ec) {
        std::fprintf(stderr, "%s: cannot list: %s\n", arg.string().c_str(), ec.message().c_str());
        ok = false;
      }
      std::sort(inputs.begin(), inputs.end());
      for (const std::filesystem::path& input : inputs) {
        ok = replay(input) && ok;
        ++replayed;
      }
    } else {
      ok = replay(arg) && ok;
      ++replayed;
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  return ok && replayed > 0 ? 0 : 1;
}
