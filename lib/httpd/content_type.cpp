// The content type of a body that a handler left untyped.
#include "httpd/wire.hpp"
#include "sniff/sniff.hpp"

namespace httpd::detail {

void append_sniffed_type(std::string& out, std::string_view first_bytes) {
  out.append(sniff::content_type(first_bytes.substr(0, sniff::header_size)));
}

}  // namespace httpd::detail
