#include "tmpl/format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "text/utf8.hpp"
#include "tmpl/number_text.hpp"

namespace tmpl::detail {

namespace {

constexpr char lower_digits[] = "0123456789abcdefx";
constexpr char upper_digits[] = "0123456789ABCDEFX";

/// Widths and precisions above this are refused as BADWIDTH and BADPREC.
constexpr int max_number = 1000000;

/// Gathers output on the stack and hands it to the target in large pieces.
class writer {
 public:
  explicit writer(text_out out) : out_(out) {}
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;
  ~writer() { flush(); }

  void put(std::string_view s) {
    if (s.empty()) {
      return;  // which may have no bytes at all (a default string_view): nothing to copy
    }
    if (s.size() > buf_.size() - n_) {
      flush();
      if (s.size() > buf_.size()) {
        out_.append(out_.target, s);
        return;
      }
    }
    std::memcpy(buf_.data() + n_, s.data(), s.size());
    n_ += s.size();
  }
  void put(char c) {
    if (n_ == buf_.size()) {
      flush();
    }
    buf_[n_++] = c;
  }
  void repeat(char c, std::size_t count) {
    while (count > 0) {
      if (n_ == buf_.size()) {
        flush();
      }
      const std::size_t k = std::min(count, buf_.size() - n_);
      std::memset(buf_.data() + n_, c, k);
      n_ += k;
      count -= k;
    }
  }
  void put_rune(char32_t r) {
    std::array<char, 4> b{};
    put(std::string_view(b.data(), encode(r, b.data())));
  }
  void flush() {
    if (n_ != 0) {
      out_.append(out_.target, std::string_view(buf_.data(), n_));
      n_ = 0;
    }
  }

  /// Writes the UTF-8 form of `r` (a scalar value) at `to`; returns its length.
  static std::size_t encode(char32_t r, char* to) {
    if (r < 0x80) {
      to[0] = static_cast<char>(r);
      return 1;
    }
    if (r < 0x800) {
      to[0] = static_cast<char>(0xC0 | (r >> 6));
      to[1] = static_cast<char>(0x80 | (r & 0x3F));
      return 2;
    }
    if (r < 0x10000) {
      to[0] = static_cast<char>(0xE0 | (r >> 12));
      to[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      to[2] = static_cast<char>(0x80 | (r & 0x3F));
      return 3;
    }
    to[0] = static_cast<char>(0xF0 | (r >> 18));
    to[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    to[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    to[3] = static_cast<char>(0x80 | (r & 0x3F));
    return 4;
  }

 private:
  text_out out_;
  std::array<char, 256> buf_{};
  std::size_t n_ = 0;
};

/// A code point, or U+FFFD for a number that is not a scalar value.
char32_t scalar_or_replacement(std::uint64_t u) {
  return u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF) ? U'\uFFFD' : static_cast<char32_t>(u);
}

/// Whether `r` shows as itself in quoted text. ASCII: the space and the visible characters.
/// Beyond: everything but controls, spaces other than U+0020, format characters, line and
/// paragraph separators, private use and non-characters (code points not yet assigned count
/// as printable: there is no table of them here).
bool printable(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r < 0xA1 || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF) ||
      (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

/// Characters (UTF-8 sequences, or bytes that are none) in `s`.
std::size_t rune_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    i += text::decode_utf8(s.substr(i)).size;
  }
  return n;
}

/// Writes `r` as it stands inside quotes `q`: itself when printable, else an escape.
template <class Emit>
void quote_rune_body(char32_t r, char q, bool ascii_only, Emit& emit) {
  std::array<char, 10> b{};
  if (r == static_cast<char32_t>(q) || r == '\\') {
    b[0] = '\\';
    b[1] = static_cast<char>(r);
    emit(std::string_view(b.data(), 2));
    return;
  }
  if (printable(r) && (!ascii_only || r < 0x80)) {
    emit(std::string_view(b.data(), writer::encode(r, b.data())));
    return;
  }
  const char* named = nullptr;
  switch (r) {
  case '\a': named = "\\a"; break;
  case '\b': named = "\\b"; break;
  case '\f': named = "\\f"; break;
  case '\n': named = "\\n"; break;
  case '\r': named = "\\r"; break;
  case '\t': named = "\\t"; break;
  case '\v': named = "\\v"; break;
  default: break;
  }
  if (named != nullptr) {
    emit(std::string_view(named, 2));
    return;
  }
  std::size_t digits = 8;
  char kind = 'U';
  if (r < 0x20 || r == 0x7F) {
    digits = 2;
    kind = 'x';
  } else if (r < 0x10000) {
    digits = 4;
    kind = 'u';
  }
  b[0] = '\\';
  b[1] = kind;
  for (std::size_t i = 0; i < digits; ++i) {
    b[1 + digits - i] = lower_digits[(r >> (4 * i)) & 0xF];
  }
  emit(std::string_view(b.data(), digits + 2));
}

/// Writes `s` between double quotes with every character that is not printable escaped
/// (\n, \x01, \u00a0, ...), a byte that is not UTF-8 as \xNN; only ASCII when `ascii_only`.
template <class Emit>
void quote_string(std::string_view s, bool ascii_only, Emit& emit) {
  emit(std::string_view("\"", 1));
  for (std::size_t i = 0; i < s.size();) {
    const text::utf8_unit u = text::decode_utf8(s.substr(i));
    if (!u.valid) {
      const auto byte = static_cast<unsigned char>(s[i]);
      const std::array<char, 4> b{'\\', 'x', lower_digits[byte >> 4], lower_digits[byte & 0xF]};
      emit(std::string_view(b.data(), b.size()));
    } else {
      quote_rune_body(u.code_point, '"', ascii_only, emit);
    }
    i += u.size;
  }
  emit(std::string_view("\"", 1));
}

/// Whether `s` can stand between backquotes unchanged, on one line.
bool can_backquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::utf8_unit u = text::decode_utf8(s.substr(i));
    const char32_t r = u.code_point;
    if (!u.valid || r == '`' || (r < 0x20 && r != '\t') || r == 0x7F || r == 0xFEFF) {
      return false;
    }
    i += u.size;
  }
  return true;
}

struct flags {
  bool sharp = false;
  bool zero = false;
  bool plus = false;
  bool minus = false;
  bool space = false;
  bool sharp_v = false;  ///< %#v: values as they are written in templates
  bool plus_v = false;   ///< %+v: records with their field names
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

const char* kind_name(const value& v) {
  switch (v.k) {
  case value::kind::string: return "string";
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: return "string";
  case value::kind::boolean: return "bool";
  case value::kind::integer: return "int";
  case value::kind::unsigned_integer: return "uint";
  case value::kind::floating: return "float64";
  case value::kind::record: return "record";
  case value::kind::sequence: return "sequence";
  case value::kind::map: return "map";
  case value::kind::nil: return "nil";
  default: return "unsupported";
  }
}

/// Room for a number written by %e, %f, %g with the largest precisions that fit on the stack;
/// beyond, the text goes to the heap.
constexpr std::size_t float_room = 800;

class printer {
 public:
  explicit printer(writer& w) : w_(w) {}

  flags f;

  void print(const value& v, char32_t verb) {
    switch (v.k) {
    case value::kind::none:
    case value::kind::nil:
      if (verb == 'v') {
        pad("<nil>");
      } else {
        bad_verb(verb, v);
      }
      return;
    case value::kind::boolean:
      if (verb == 'v' || verb == 't') {
        pad(v.b ? "true" : "false");
      } else {
        bad_verb(verb, v);
      }
      return;
    case value::kind::integer:
    case value::kind::unsigned_integer: print_integer(v, verb); return;
    case value::kind::floating: print_float(v, verb); return;
    case value::kind::string:
    // Trusted text is text here: the result of formatting is text again, escaped where it
    // lands, so the trust does not carry over.
    case value::kind::trusted_html:
    case value::kind::trusted_attribute:
    case value::kind::trusted_url:
    case value::kind::trusted_js:
    case value::kind::trusted_css:
    case value::kind::trusted_srcset: print_string(v, verb); return;
    case value::kind::record: print_record(v, verb); return;
    case value::kind::sequence: print_sequence(v, verb); return;
    case value::kind::map: print_map(v, verb); return;
    default: break;
    }
    // A field of a type templates cannot read, or a kind this unit does not know, says so.
    w_.put("%!");
    w_.put_rune(verb);
    w_.put("(unsupported)");
  }

  void bad_verb(char32_t verb, const value& v) {
    w_.put("%!");
    w_.put_rune(verb);
    w_.put('(');
    if (v.k == value::kind::none || v.k == value::kind::nil) {
      w_.put("<nil>");
    } else {
      w_.put(kind_name(v));
      w_.put('=');
      print(v, 'v');
    }
    w_.put(')');
  }

  /// Writes text of `n` characters made by `body`, padded to the width.
  template <class Body>
  void padded(std::size_t n, Body body) {
    const std::size_t wid = f.wid_present ? static_cast<std::size_t>(f.wid) : 0;
    if (wid <= n) {
      body();
      return;
    }
    if (!f.minus) {
      w_.repeat(f.zero ? '0' : ' ', wid - n);
      body();
    } else {
      body();
      w_.repeat(' ', wid - n);
    }
  }

  void pad(std::string_view s) {
    if (!f.wid_present) {
      w_.put(s);
      return;
    }
    padded(rune_count(s), [&] { w_.put(s); });
  }

  /// pad() with spaces whatever the zero flag says.
  void pad_spaces(std::string_view s) {
    const bool zero = f.zero;
    f.zero = false;
    pad(s);
    f.zero = zero;
  }

 private:
  void print_integer(const value& v, char32_t verb) {
    const bool is_signed = v.k == value::kind::integer;
    switch (verb) {
    case 'v':
      if (f.sharp_v && !is_signed) {
        const bool sharp = f.sharp;
        f.sharp = true;
        integer(v.n, 16, is_signed, verb, lower_digits);
        f.sharp = sharp;
      } else {
        integer(v.n, 10, is_signed, verb, lower_digits);
      }
      return;
    case 'd': integer(v.n, 10, is_signed, verb, lower_digits); return;
    case 'b': integer(v.n, 2, is_signed, verb, lower_digits); return;
    case 'o':
    case 'O': integer(v.n, 8, is_signed, verb, lower_digits); return;
    case 'x': integer(v.n, 16, is_signed, verb, lower_digits); return;
    case 'X': integer(v.n, 16, is_signed, verb, upper_digits); return;
    case 'c': {
      std::array<char, 4> b{};
      pad(std::string_view(b.data(), writer::encode(scalar_or_replacement(v.n), b.data())));
      return;
    }
    case 'q': quoted_rune(scalar_or_replacement(v.n)); return;
    case 'U': unicode(v.n); return;
    default: bad_verb(verb, v); return;
    }
  }

  void integer(std::uint64_t u, unsigned base, bool is_signed, char32_t verb, const char* digits) {
    const bool negative = is_signed && static_cast<std::int64_t>(u) < 0;
    if (negative) {
      u = ~u + 1;
    }
    // Two ways to ask for leading zeros, %.3d and %03d; with both, the width pads with spaces.
    std::size_t prec = 0;
    if (f.prec_present) {
      prec = static_cast<std::size_t>(f.prec);
      if (prec == 0 && u == 0) {  // nothing but the padding, in spaces
        const bool zero = std::exchange(f.zero, false);
        padded(0, [] {});
        f.zero = zero;
        return;
      }
    } else if (f.zero && f.wid_present) {
      prec = static_cast<std::size_t>(f.wid);
      if ((negative || f.plus || f.space) && prec > 0) {
        --prec;  // room for the sign
      }
    }
    std::array<char, 64> buf{};
    std::size_t i = buf.size();
    do {
      buf[--i] = digits[u % base];
      u /= base;
    } while (u != 0);
    const std::string_view number(buf.data() + i, buf.size() - i);
    std::size_t zeros = prec > number.size() ? prec - number.size() : 0;
    std::array<char, 4> prefix_buf{};
    std::size_t p = 0;
    if (negative) {
      prefix_buf[p++] = '-';
    } else if (f.plus) {
      prefix_buf[p++] = '+';
    } else if (f.space) {
      prefix_buf[p++] = ' ';
    }
    if (f.sharp) {
      if (base == 2) {
        prefix_buf[p++] = '0';
        prefix_buf[p++] = 'b';
      } else if (base == 8 && zeros == 0 && number[0] != '0') {
        prefix_buf[p++] = '0';
      } else if (base == 16) {
        prefix_buf[p++] = '0';
        prefix_buf[p++] = digits[16];
      }
    }
    if (verb == 'O') {
      prefix_buf[p++] = '0';
      prefix_buf[p++] = 'o';
    }
    const std::string_view prefix(prefix_buf.data(), p);
    const bool zero = f.zero;
    f.zero = false;  // zeros from the width went in as precision
    padded(prefix.size() + zeros + number.size(), [&] {
      w_.put(prefix);
      w_.repeat('0', zeros);
      w_.put(number);
    });
    f.zero = zero;
  }

  void quoted_rune(char32_t r) {
    std::array<char, 12> b{};
    std::size_t n = 0;
    auto emit = [&](std::string_view s) {
      std::memcpy(b.data() + n, s.data(), s.size());
      n += s.size();
    };
    emit("'");
    quote_rune_body(r, '\'', f.plus, emit);
    emit("'");
    pad(std::string_view(b.data(), n));
  }

  void unicode(std::uint64_t u) {
    const std::size_t prec =
        f.prec_present && f.prec > 4 ? static_cast<std::size_t>(f.prec) : std::size_t{4};
    std::array<char, 16> hex{};
    std::size_t i = hex.size();
    std::uint64_t rest = u;
    do {
      hex[--i] = upper_digits[rest & 0xF];
      rest >>= 4;
    } while (rest != 0);
    const std::string_view digits(hex.data() + i, hex.size() - i);
    const std::size_t zeros = prec > digits.size() ? prec - digits.size() : 0;
    std::array<char, 8> tail{};
    std::size_t t = 0;
    if (f.sharp && u <= 0x10FFFF && printable(static_cast<char32_t>(u))) {
      tail[t++] = ' ';
      tail[t++] = '\'';
      t += writer::encode(static_cast<char32_t>(u), tail.data() + t);
      tail[t++] = '\'';
    }
    const bool zero = f.zero;
    f.zero = false;
    padded(2 + zeros + digits.size() + (t == 0 ? 0 : 4), [&] {
      w_.put("U+");
      w_.repeat('0', zeros);
      w_.put(digits);
      w_.put(std::string_view(tail.data(), t));
    });
    f.zero = zero;
  }

  void print_string(const value& v, char32_t verb) {
    std::string_view s = v.str();
    switch (verb) {
    case 'v':
      if (f.sharp_v) {
        quoted(truncate(s));
      } else {
        pad(truncate(s));
      }
      return;
    case 's': pad(truncate(s)); return;
    case 'q': quoted(truncate(s)); return;
    case 'x': hex_bytes(s, lower_digits); return;
    case 'X': hex_bytes(s, upper_digits); return;
    default: bad_verb(verb, v); return;
    }
  }

  /// `s` cut to the precision, in characters.
  std::string_view truncate(std::string_view s) const {
    if (!f.prec_present) {
      return s;
    }
    std::size_t i = 0;
    for (int n = f.prec; n > 0 && i < s.size(); --n) {
      i += text::decode_utf8(s.substr(i)).size;
    }
    return s.substr(0, i);
  }

  void quoted(std::string_view s) {
    if (f.sharp && can_backquote(s)) {
      padded(rune_count(s) + 2, [&] {
        w_.put('`');
        w_.put(s);
        w_.put('`');
      });
      return;
    }
    std::size_t n = 0;
    auto count = [&n](std::string_view piece) { n += rune_count(piece); };
    if (f.wid_present) {
      quote_string(s, f.plus, count);
    }
    auto write = [this](std::string_view piece) { w_.put(piece); };
    padded(n, [&] { quote_string(s, f.plus, write); });
  }

  /// Two hex digits a byte; the space flag separates them, # adds 0x (to each with space).
  void hex_bytes(std::string_view s, const char* digits) {
    const std::size_t length = f.prec_present && static_cast<std::size_t>(f.prec) < s.size()
                                   ? static_cast<std::size_t>(f.prec)
                                   : s.size();
    if (length == 0) {
      padded(0, [] {});
      return;
    }
    std::size_t width = 2 * length;
    if (f.space) {
      width = (f.sharp ? 2 * width : width) + length - 1;
    } else if (f.sharp) {
      width += 2;
    }
    const bool zero = f.zero;
    f.zero = false;
    padded(width, [&] {
      if (f.sharp) {
        w_.put('0');
        w_.put(digits[16]);
      }
      for (std::size_t i = 0; i < length; ++i) {
        if (f.space && i > 0) {
          w_.put(' ');
          if (f.sharp) {
            w_.put('0');
            w_.put(digits[16]);
          }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        w_.put(digits[c >> 4]);
        w_.put(digits[c & 0xF]);
      }
    });
    f.zero = zero;
  }

  void print_record(const value& v, char32_t verb) {
    w_.put('{');
    for (std::size_t i = 0; i < v.type->size; ++i) {
      if (i > 0) {
        w_.put(f.sharp_v ? ", " : " ");
      }
      const field_info& field = v.type->fields[i];
      if (f.plus_v || f.sharp_v) {
        w_.put(field.name);
        w_.put(':');
      }
      value member;
      field.get(v.p, member);
      print(member, verb);
    }
    w_.put('}');
  }

  void print_sequence(const value& v, char32_t verb) {
    w_.put(f.sharp_v ? '{' : '[');
    const std::size_t n = sequence_length(v);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        w_.put(f.sharp_v ? ", " : " ");
      }
      value element;
      sequence_element(v, i, element);
      print(element, verb);
    }
    w_.put(f.sharp_v ? '}' : ']');
  }

  /// map[k:v k:v] in key order ({k:v, k:v} for %#v), the verb applied to keys and values.
  void print_map(const value& v, char32_t verb) {
    struct walk {
      printer* self;
      char32_t verb;
      bool first;
    } w{this, verb, true};
    w_.put(f.sharp_v ? "{" : "map[");
    v.type->entries(v.p, &w, [](void* context, const value& key, const value& element) {
      auto& at = *static_cast<walk*>(context);
      if (!at.first) {
        at.self->w_.put(at.self->f.sharp_v ? ", " : " ");
      }
      at.first = false;
      at.self->print(key, at.verb);
      at.self->w_.put(':');
      at.self->print(element, at.verb);
      return true;
    });
    w_.put(f.sharp_v ? '}' : ']');
  }

  void print_float(const value& v, char32_t verb) {
    const double x = v.floating_point();
    switch (verb) {
    case 'v':
      if (f.prec_present) {
        float_verb(x, 'g', f.prec);
      } else {
        float_verb(x, 'v', -1);
      }
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X': float_verb(x, static_cast<char>(verb), f.prec_present ? f.prec : -1); return;
    case 'e':
    case 'E':
    case 'f':
    case 'F': float_verb(x, static_cast<char>(verb), f.prec_present ? f.prec : 6); return;
    default: bad_verb(verb, v); return;
    }
  }

  /// The digits of `x` (positive, finite) rounded to `prec` significant digits, or the
  /// shortest that read back when `prec` is -1; and the decimal exponent of the first.
  static std::string_view significant(double x, int prec, char* room, int& exponent) {
    char* const end = room + float_room;
    const std::to_chars_result r =
        prec < 0
            ? std::to_chars(room, end, x, std::chars_format::scientific)
            : std::to_chars(room, end, x, std::chars_format::scientific, std::max(prec, 1) - 1);
    // d.ddde+XX: the digits move over the point.
    char* e = room;
    while (*e != 'e') {
      ++e;
    }
    std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exponent);
    std::size_t n = 1;
    for (const char* c = room + 2; c < e; ++c) {
      room[n++] = *c;
    }
    while (n > 1 && room[n - 1] == '0') {
      --n;
    }
    return {room, n};
  }

  /// Writes "d.ddde+XX" with `decimals` digits after the point, from `digits`, zero filled.
  static char* write_e(std::string_view digits, int exponent, int decimals, char e, char* to) {
    *to++ = digits[0];
    if (decimals > 0) {
      *to++ = '.';
      for (int i = 1; i <= decimals; ++i) {
        *to++ =
            static_cast<std::size_t>(i) < digits.size() ? digits[static_cast<std::size_t>(i)] : '0';
      }
    }
    *to++ = e;
    *to++ = exponent < 0 ? '-' : '+';
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) {
      *to++ = '0';
    }
    return std::to_chars(to, to + 4, a).ptr;
  }

  /// Writes the plain form of 0.digits × 10^point with `decimals` digits after the point.
  static char* write_f(std::string_view digits, int point, int decimals, char* to) {
    const auto digit = [&](int i) {
      return i >= 0 && static_cast<std::size_t>(i) < digits.size()
                 ? digits[static_cast<std::size_t>(i)]
                 : '0';
    };
    if (point <= 0) {
      *to++ = '0';
    } else {
      for (int i = 0; i < point; ++i) {
        *to++ = digit(i);
      }
    }
    if (decimals > 0) {
      *to++ = '.';
      for (int i = 0; i < decimals; ++i) {
        *to++ = digit(point + i);
      }
    }
    return to;
  }

  /// %g: the exponent form when the exponent is below -4 or at least the precision (6 for the
  /// shortest form), else the plain one; no trailing zeros.
  static char* write_g(double x, int prec, bool upper, char* to) {
    std::array<char, float_room> room{};
    int exponent = 0;
    // No double has more than 767 significant digits: those past them are zeros.
    const std::string_view digits = significant(x, std::min(prec, 780), room.data(), exponent);
    const int nd = static_cast<int>(digits.size());
    const int point = exponent + 1;
    int p = prec < 0 ? nd : std::max(prec, 1);
    int eprec = p;
    if (eprec > nd && nd >= point) {
      eprec = nd;
    }
    if (prec < 0) {
      eprec = 6;
    }
    if (exponent < -4 || exponent >= eprec) {
      return write_e(digits, exponent, std::min(p, nd) - 1, upper ? 'E' : 'e', to);
    }
    if (p > point) {
      p = nd;
    }
    return write_f(digits, point, std::max(p - point, 0), to);
  }

  /// The 53-bit mantissa and the biased exponent of `x`, subnormals read with exponent 1.
  static void split_binary(double x, std::uint64_t& mant, int& exp) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    mant = bits & ((std::uint64_t{1} << 52) - 1);
    exp = static_cast<int>((bits >> 52) & 0x7FF);
    if (exp == 0) {
      exp = 1;
    } else {
      mant |= std::uint64_t{1} << 52;
    }
  }

  /// %b: decimal mantissa and binary exponent, "4503599627370496p-52".
  static char* write_b(double x, char* to) {
    std::uint64_t mant = 0;
    int exp = 0;
    split_binary(x, mant, exp);
    exp -= 1023 + 52;
    to = std::to_chars(to, to + 20, mant).ptr;
    *to++ = 'p';
    if (exp >= 0) {
      *to++ = '+';
    }
    return std::to_chars(to, to + 8, exp).ptr;
  }

  /// %x: "0x1.8p+00", the shortest hex digits, or `prec` of them rounded to even.
  static char* write_x(double x, int prec, bool upper, char* to) {
    std::uint64_t mant = 0;
    int exp = 0;
    split_binary(x, mant, exp);
    exp -= 1023;
    if (mant == 0) {
      exp = 0;
    }
    // The leading 1, if any, at bit 60.
    constexpr std::uint64_t lead = std::uint64_t{1} << 60;
    mant <<= 8;
    while (mant != 0 && (mant & lead) == 0) {
      mant <<= 1;
      --exp;
    }
    if (prec >= 0 && prec < 15) {
      const auto shift = static_cast<unsigned>(prec * 4);
      const std::uint64_t extra = (mant << shift) & (lead - 1);
      mant >>= 60 - shift;
      if ((extra | (mant & 1)) > (lead >> 1)) {
        ++mant;
      }
      mant <<= 60 - shift;
      if ((mant & (lead << 1)) != 0) {
        mant >>= 1;
        ++exp;
      }
    }
    const char* digits = upper ? upper_digits : lower_digits;
    *to++ = '0';
    *to++ = upper ? 'X' : 'x';
    *to++ = static_cast<char>('0' + ((mant >> 60) & 1));
    mant <<= 4;
    if (prec < 0 && mant != 0) {
      *to++ = '.';
      while (mant != 0) {
        *to++ = digits[(mant >> 60) & 0xF];
        mant <<= 4;
      }
    } else if (prec > 0) {
      *to++ = '.';
      for (int i = 0; i < prec; ++i) {
        *to++ = digits[(mant >> 60) & 0xF];
        mant <<= 4;
      }
    }
    *to++ = upper ? 'P' : 'p';
    *to++ = exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) {
      *to++ = '0';
    }
    return std::to_chars(to, to + 6, a).ptr;
  }

  /// Writes `x` for `verb` ('v' the shortest plain form, else e E f F g G b x X) with `prec`
  /// digits (-1: as few as read back), then signs, # and padding.
  void float_verb(double x, char verb, int prec) {
    // Sign first, then the number: "+" stands for no sign until the flags decide.
    const bool negative = std::signbit(x);
    if (x != x || x - x != 0) {  // NaN and the infinities are not padded with zeros
      std::array<char, 4> b{};
      std::string_view s = x != x ? "+NaN" : negative ? "-Inf" : "+Inf";
      std::memcpy(b.data(), s.data(), 4);
      if (f.space && b[0] == '+' && !f.plus) {
        b[0] = ' ';
      }
      s = std::string_view(b.data(), 4);
      if (x != x && !f.space && !f.plus) {
        s.remove_prefix(1);
      }
      pad_spaces(s);
      return;
    }
    const double a = negative ? -x : x;
    const std::size_t room = static_cast<std::size_t>(std::max(prec, 0)) + 400;
    std::array<char, float_room + 16> stack{};
    std::string heap;
    char* start = stack.data();
    if (room > float_room) {
      heap.resize(room + 16);
      start = heap.data();
    }
    char* num = start;
    *num++ = negative ? '-' : '+';
    char* end = num;
    switch (verb) {
    case 'v': end = write_shortest(a, num); break;
    case 'e':
    case 'E':
      end = std::to_chars(num, start + room, a, std::chars_format::scientific, prec).ptr;
      if (verb == 'E') {
        for (char* c = num; c < end; ++c) {
          *c = *c == 'e' ? 'E' : *c;
        }
      }
      break;
    case 'f':
    case 'F': end = std::to_chars(num, start + room, a, std::chars_format::fixed, prec).ptr; break;
    case 'g':
    case 'G': end = write_g(a, prec, verb == 'G', num); break;
    case 'b': end = write_b(a, num); break;
    default: end = write_x(a, prec, verb == 'X', num); break;
    }
    if (f.space && start[0] == '+' && !f.plus) {
      start[0] = ' ';
    }
    if (f.sharp && verb != 'b') {
      end = alternate(start, end, verb, prec);
    }
    std::string_view text(start, static_cast<std::size_t>(end - start));
    if (f.plus || text[0] != '+') {
      // Zeros from the width go between the sign and the digits.
      if (f.zero && f.wid_present && static_cast<std::size_t>(f.wid) > text.size()) {
        w_.put(text[0]);
        w_.repeat('0', static_cast<std::size_t>(f.wid) - text.size());
        w_.put(text.substr(1));
        return;
      }
      pad(text);
      return;
    }
    pad(text.substr(1));
  }

  /// The # form of a number in [start, end): always a decimal point, and for %g (and %x) the
  /// trailing zeros up to the precision (6 when none is given). Returns the new end.
  static char* alternate(char* start, char* end, char verb, int prec) {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x' || verb == 'X') {
      digits = prec == -1 ? 6 : prec;
    }
    std::array<char, 8> tail{};
    std::size_t tail_size = 0;
    bool point = false;
    bool nonzero = false;
    for (char* c = start + 1; c < end; ++c) {
      const bool hex = verb == 'x' || verb == 'X';
      if (*c == '.') {
        point = true;
      } else if (*c == 'p' || *c == 'P' || ((*c == 'e' || *c == 'E') && !hex)) {
        tail_size = static_cast<std::size_t>(end - c);
        std::memcpy(tail.data(), c, tail_size);
        end = c;
        break;
      } else {
        nonzero = nonzero || *c != '0';
        if (nonzero) {
          --digits;
        }
      }
    }
    if (!point) {
      if (end - start == 2 && start[1] == '0') {
        --digits;
      }
      *end++ = '.';
    }
    while (digits > 0) {
      *end++ = '0';
      --digits;
    }
    std::memcpy(end, tail.data(), tail_size);
    return end + tail_size;
  }

  writer& w_;
};

/// Reads a decimal number at `i`: false when there are no digits; `too_large` (and n 0) when it
/// is above max_number.
bool parse_number(std::string_view s, std::size_t& i, int& n, bool& too_large) {
  n = 0;
  too_large = false;
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (n > max_number) {
      too_large = true;
    } else {
      n = n * 10 + (s[i] - '0');
    }
    ++i;
  }
  if (too_large || n > max_number) {
    too_large = true;
    n = 0;
  }
  return i != start;
}

class formatter {
 public:
  formatter(std::string_view format, std::span<const value> values, writer& w)
      : format_(format), values_(values), w_(w), p_(w) {}

  void run() {
    const std::string_view s = format_;
    std::size_t i = 0;
    while (i < s.size()) {
      good_index_ = true;
      const std::size_t text_end = std::min(s.find('%', i), s.size());
      w_.put(s.substr(i, text_end - i));
      i = text_end;
      if (i >= s.size()) {
        break;
      }
      ++i;
      p_.f = flags{};
      flags& f = p_.f;
      for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '#') {
          f.sharp = true;
        } else if (c == '0') {
          f.zero = !f.minus;  // zeros pad only on the left
        } else if (c == '+') {
          f.plus = true;
        } else if (c == '-') {
          f.minus = true;
          f.zero = false;
        } else if (c == ' ') {
          f.space = true;
        } else {
          break;
        }
      }
      bool after_index = index(i);
      if (i < s.size() && s[i] == '*') {
        ++i;
        f.wid_present = int_argument(f.wid);
        if (!f.wid_present) {
          w_.put("%!(BADWIDTH)");
        }
        if (f.wid < 0) {  // a negative width pads on the right
          f.wid = -f.wid;
          f.minus = true;
          f.zero = false;
        }
        after_index = false;
      } else {
        bool too_large = false;
        f.wid_present = parse_number(s, i, f.wid, too_large);
        if (too_large) {
          f.wid_present = false;
          w_.put("%!(BADWIDTH)");
        }
        if (after_index && f.wid_present) {  // "%[3]2d"
          good_index_ = false;
        }
      }
      if (i + 1 < s.size() && s[i] == '.') {
        ++i;
        if (after_index) {  // "%[3].2d"
          good_index_ = false;
        }
        after_index = index(i);
        if (i < s.size() && s[i] == '*') {
          ++i;
          f.prec_present = int_argument(f.prec);
          if (f.prec < 0) {
            f.prec = 0;
            f.prec_present = false;
          }
          if (!f.prec_present) {
            w_.put("%!(BADPREC)");
          }
          after_index = false;
        } else {
          bool too_large = false;
          f.prec_present = true;
          parse_number(s, i, f.prec, too_large);
          if (too_large) {
            f.prec_present = false;
            w_.put("%!(BADPREC)");
          }
        }
      }
      if (!after_index) {
        after_index = index(i);
      }
      if (i >= s.size()) {
        w_.put("%!(NOVERB)");
        break;
      }
      const text::utf8_unit u = text::decode_utf8(s.substr(i));
      const char32_t verb = u.valid ? u.code_point : U'\uFFFD';
      i += u.size;
      if (verb == '%') {  // takes no value, and ignores width and precision
        w_.put('%');
      } else if (!good_index_) {
        w_.put("%!");
        w_.put_rune(verb);
        w_.put("(BADINDEX)");
      } else if (next_ >= values_.size()) {
        w_.put("%!");
        w_.put_rune(verb);
        w_.put("(MISSING)");
      } else {
        if (verb == 'v') {
          f.sharp_v = std::exchange(f.sharp, false);
          f.plus_v = std::exchange(f.plus, false);
        }
        p_.print(values_[next_++], verb);
      }
    }
    // Values left over, unless indexes chose the order, when leaving some out may be meant.
    if (!reordered_ && next_ < values_.size()) {
      p_.f = flags{};
      w_.put("%!(EXTRA ");
      for (std::size_t k = next_; k < values_.size(); ++k) {
        if (k > next_) {
          w_.put(", ");
        }
        if (values_[k].k == value::kind::none) {
          w_.put("<nil>");
        } else {
          w_.put(kind_name(values_[k]));
          w_.put('=');
          p_.print(values_[k], 'v');
        }
      }
      w_.put(')');
    }
  }

 private:
  /// Reads an index "[n]" at `i`, which chooses the next value; true when there was one that
  /// is well-formed.
  bool index(std::size_t& i) {
    const std::string_view s = format_;
    if (i >= s.size() || s[i] != '[') {
      return false;
    }
    reordered_ = true;
    const std::size_t close = s.find(']', i + 1);
    if (close == std::string_view::npos) {
      ++i;
      good_index_ = false;
      return false;
    }
    std::size_t k = i + 1;
    int n = 0;
    bool too_large = false;
    const bool ok = parse_number(s, k, n, too_large) && !too_large && k == close;
    i = close + 1;
    if (ok && n >= 1 && static_cast<std::size_t>(n) <= values_.size()) {
      next_ = static_cast<std::size_t>(n) - 1;
      return true;
    }
    good_index_ = false;
    return ok;
  }

  /// Reads the next value as a width or precision: an integer of at most max_number.
  bool int_argument(int& n) {
    n = 0;
    if (next_ >= values_.size()) {
      return false;
    }
    const value& v = values_[next_++];
    if (v.k == value::kind::integer && v.signed_integer() >= -max_number &&
        v.signed_integer() <= max_number) {
      n = static_cast<int>(v.signed_integer());
      return true;
    }
    if (v.k == value::kind::unsigned_integer && v.n <= max_number) {
      n = static_cast<int>(v.n);
      return true;
    }
    return false;
  }

  std::string_view format_;
  std::span<const value> values_;
  writer& w_;
  printer p_;
  std::size_t next_ = 0;
  bool good_index_ = true;
  bool reordered_ = false;
};

}  // namespace

void format_print(std::span<const value> values, bool line, text_out out) {
  writer w(out);
  printer p(w);
  bool previous_string = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const bool is_string = values[i].k == value::kind::string || is_trusted_kind(values[i].k);
    if (i > 0 && (line || (!is_string && !previous_string))) {
      w.put(' ');
    }
    p.print(values[i], 'v');
    previous_string = is_string;
  }
  if (line) {
    w.put('\n');
  }
}

void format_printf(std::string_view format, std::span<const value> values, text_out out) {
  writer w(out);
  formatter(format, values, w).run();
}

}  // namespace tmpl::detail
