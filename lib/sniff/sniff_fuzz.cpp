// Feeds arbitrary bytes to the sniffer: it must answer every input with one of its types.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sniff/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view type = sniff::content_type(bytes);
  // Later bytes never change the answer.
  if (type.empty() || sniff::content_type(bytes.substr(0, sniff::header_size)) != type) {
    std::abort();
  }
  return 0;
}
