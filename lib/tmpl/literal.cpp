/*
 * Turns the spelling of number and character tokens into values, with an empty string for success
 * and a message for failure. A number loses its sign, base prefix and separators in that order,
 * and what remains goes to std::from_chars for floating point or to a bounded integer reader. A
 * character is either one UTF-8 sequence or one escape that must fill the space between the
 * quotes. Results are written only on success.
 */
#include "tmpl/literal.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace tmpl::detail {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return text::ascii::hex_value(c);  // -1 for anything but a hex letter
}

bool is_digit_of(char c, int base) {
  // The lower bound matters: the -1 of a byte that is no digit would otherwise pass as below every
  // base.
  const int v = digit_value(c);
  return v >= 0 && v < base;
}

// Drops the "_" of `digits`, each of which must stand between two digits of `base` (or right
// after a base prefix, `after_prefix`). False when one stands anywhere else.
bool drop_separators(std::string_view digits, int base, bool after_prefix, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c != '_') {
      out.push_back(c);
      continue;
    }
    // Each "_" looks at its neighbours in the original text, so in "1__0" the first one fails on
    // the second. "0x_1F" passes through `after_prefix`, while "1_.5" and "1e_3" fail because "."
    // and "e" are not decimal digits.
    const bool before_ok = i == 0 ? after_prefix : is_digit_of(digits[i - 1], base);
    const bool after_ok = i + 1 < digits.size() && is_digit_of(digits[i + 1], base);
    if (!before_ok || !after_ok) {
      return false;
    }
  }
  return true;
}

// The magnitude of `digits` in `base`; false on a digit of another base or when it passes
// `limit`.
bool read_magnitude(std::string_view digits, int base, std::uint64_t limit, std::uint64_t& out) {
  if (digits.empty()) {
    return false;
  }
  std::uint64_t v = 0;
  const auto b = static_cast<std::uint64_t>(base);
  for (const char c : digits) {
    if (!is_digit_of(c, base)) {
      return false;
    }
    const auto d = static_cast<std::uint64_t>(digit_value(c));
    // Tests before multiplying, so v * b + d can neither pass `limit` nor wrap. With limit 255 in
    // base 8, "377" reaches 31 and then 255, while "400" has 32 > 31 at its last digit and gives
    // 256. `limit` must be at least the largest digit, and below the 64-bit maximum so that limit
    // + 1 fits.
    if (v > (limit - d) / b) {
      v = limit + 1;  // too large: told apart from bad syntax by the caller
      out = v;
      return true;
    }
    v = v * b + d;
  }
  out = v;
  return true;
}

}  // namespace

std::string read_number(std::string_view text, number_literal& out) {
  const auto bad = [] { return std::string("bad number syntax"); };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (body.size() >= 2 && body[0] == '0') {
    switch (body[1]) {
    case 'x':
    case 'X': base = 16; break;
    case 'o':
    case 'O': base = 8; break;
    case 'b':
    case 'B': base = 2; break;
    default: break;
    }
    if (base != 10) {
      // std::from_chars takes hex floating point without the "0x", so the prefix has to go for
      // both kinds of number.
      body.remove_prefix(2);
      prefixed = true;
    }
  }
  // The marks depend on the base because "e" is a digit in hex: "0x1e" is the integer 30, "1e3" is
  // floating point. With a binary or octal prefix a "." is left for read_magnitude() to reject.
  const bool decimal_float = base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  const bool hex_float = base == 16 && body.find_first_of(".pP") != std::string_view::npos;
  std::string digits;
  if (!drop_separators(body, base, prefixed, digits)) {
    return bad();
  }
  if (decimal_float || hex_float) {
    if (hex_float && digits.find_first_of("pP") == std::string::npos) {
      return bad();  // a hex mantissa needs its binary exponent
    }
    const char* const first = digits.data();
    const char* const last = first + digits.size();
    double v = 0;
    const auto [end, ec] = std::from_chars(
        first, last, v, hex_float ? std::chars_format::hex : std::chars_format::general);
    // Checked before the syntax test, so that "1e999" gets a message about its range.
    if (ec == std::errc::result_out_of_range) {
      return "number out of range: " + std::string(text);
    }
    // `end != last` catches leftovers, as in "1.5.2". The sign test catches a second sign:
    // std::from_chars accepts a leading minus itself, so "--1.5" would otherwise be read.
    if (ec != std::errc{} || end != last || digits.front() == '+' || digits.front() == '-') {
      return bad();
    }
    out.floating = true;
    out.real = negative ? -v : v;
    return {};
  }
  // Runs after the separators are gone, so "0_17" is octal 15 too. A lone "0" stays decimal, since
  // removing its zero would leave no digits, and "08" fails because 8 is no octal digit.
  if (base == 10 && digits.size() > 1 && digits.front() == '0') {
    base = 8;  // 017, as in C
    digits.erase(0, 1);
  }
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are out of range.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  if (!read_magnitude(digits, base, limit, magnitude)) {
    return bad();
  }
  if (magnitude > limit) {
    return "integer out of range: " + std::string(text);
  }
  // Set explicitly because the caller's `out` may hold an earlier result. `real` is left as it
  // was, so `floating` must be read before choosing a member.
  out.floating = false;
  // Two's complement: the magnitude of the most negative integer is one past the largest.
  out.integer =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return {};
}

std::string read_character(std::string_view text, std::int64_t& code_point) {
  const auto malformed = [text] { return "malformed character constant: " + std::string(text); };
  // Needs both quotes in `text`, which lex_quoted() provides; with fewer than two bytes the length
  // would wrap around.
  std::string_view body = text.substr(1, text.size() - 2);
  if (body.empty()) {
    return "empty character constant";
  }
  if (body.front() != '\\') {
    const text::utf8_unit u = text::decode_utf8(body);
    // The decoded sequence must cover the whole body: 'é' is one sequence of two bytes, while 'ab'
    // leaves a byte over and is malformed.
    if (!u.valid || u.size != body.size()) {
      return malformed();
    }
    code_point = u.code_point;
    return {};
  }
  if (body.size() < 2) {
    return malformed();
  }
  const char e = body[1];
  const std::string_view rest = body.substr(2);
  std::uint32_t v = 0;
  switch (e) {
  case 'a': v = '\a'; break;
  case 'b': v = '\b'; break;
  case 'f': v = '\f'; break;
  case 'n': v = '\n'; break;
  case 'r': v = '\r'; break;
  case 't': v = '\t'; break;
  case 'v': v = '\v'; break;
  case '\\': v = '\\'; break;
  case '\'': v = '\''; break;
  case 'x':
  case 'u':
  case 'U': {
    // The digit count is exact, not a maximum: '\x41' is 65 and '\x4' is malformed. Eight hex
    // digits just fill the 32 bits of `v`, so the loop cannot overflow.
    const std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    if (rest.size() != count) {
      return malformed();
    }
    for (const char c : rest) {
      const int h = text::ascii::hex_value(c);
      if (h < 0) {
        return malformed();
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    if (e != 'x' && (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff))) {
      return malformed();
    }
    code_point = v;
    return {};
  }
  default:
    // An octal escape has exactly three digits, the first of them in `e`, so the read starts at
    // the byte after the backslash: '\101' is 65. '\400' comes back as 256, one over the limit,
    // and is malformed, as is '\0'.
    if (e >= '0' && e <= '7' && rest.size() == 2) {
      std::uint64_t octal = 0;
      if (!read_magnitude(body.substr(1), 8, 255, octal) || octal > 255) {
        return malformed();
      }
      code_point = static_cast<std::int64_t>(octal);
      return {};
    }
    return malformed();
  }
  // Only the one-letter escapes get here, and nothing may follow their letter: '\nx' is malformed.
  if (!rest.empty()) {
    return malformed();
  }
  code_point = v;
  return {};
}

}  // namespace tmpl::detail
