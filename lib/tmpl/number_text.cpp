#include "tmpl/number_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tmpl::detail {

char* write_shortest(double x, char* to) {
  char* const end = to + float_text_room;
  if (std::isnan(x)) {
    return std::copy_n("NaN", 3, to);
  }
  if (std::isinf(x)) {
    return std::copy_n(x < 0 ? "-Inf" : "+Inf", 4, to);
  }
  // The shortest digits in scientific form tell the decimal exponent; small exponents are
  // written again as plain digits, which to_chars also keeps shortest.
  const char* const sci_end = std::to_chars(to, end, x, std::chars_format::scientific).ptr;
  const char* const e =
      static_cast<const char*>(std::memchr(to, 'e', static_cast<std::size_t>(sci_end - to)));
  // The exponent is read within the text: the bytes after it are not a terminator.
  const char* digits = e + 2;  // past the sign, which to_chars always writes
  int exponent = 0;
  std::from_chars(digits, sci_end, exponent);
  if (e[1] == '-') {
    exponent = -exponent;
  }
  if (exponent >= -4 && exponent < 21) {
    return std::to_chars(to, end, x, std::chars_format::fixed).ptr;
  }
  // to_chars writes at least two exponent digits and a sign, as wanted.
  return const_cast<char*>(sci_end);
}

}  // namespace tmpl::detail
