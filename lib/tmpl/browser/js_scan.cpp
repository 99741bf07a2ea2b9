#include "tmpl/browser/js_scan.hpp"

#include <cstdint>
#include <string_view>

#include "tmpl/browser/url_scan.hpp"

namespace tmpl::detail {

namespace {

// Kinds of open JS brackets on js_stack.
enum bracket : std::uint8_t {
  br_paren_control = 1,
  br_paren,
  br_bracket,
  br_brace,
  br_substitution,
  br_import,  ///< the parentheses of import(
};
constexpr std::uint8_t max_js_depth = 16;

error_kind js_push(context& c, std::uint8_t kind) {
  if (c.js_depth == max_js_depth) {
    return error_kind::too_deep;
  }
  c.js_stack = (c.js_stack << 3U) | kind;
  ++c.js_depth;
  return error_kind::none;
}

std::uint8_t js_pop(context& c) {
  if (c.js_depth == 0) {
    return 0;
  }
  const auto kind = static_cast<std::uint8_t>(c.js_stack & 7U);
  c.js_stack >>= 3U;
  --c.js_depth;
  return kind;
}

/// Leaves a module specifier string.
void end_specifier(context& c) {
  if (has(c, kf_specifier)) {
    c.flags &= ~kf_specifier;
    c.url = url_part::none;
    clear_word(c);
  }
}

/// Decides what "/" means after the word just ended.
void js_end_word(context& c) {
  if (c.word_len == 0 && !has(c, kf_word_overflow)) {
    return;
  }
  const std::string_view w = has(c, kf_word_overflow) ? std::string_view("-") : word_of(c);
  c.flags &= ~(kf_control | kf_line_start);
  if (has(c, kf_dot)) {
    c.slash = js_slash::division;  // a property name, even when it is a keyword
  } else if (w == "import" || w == "from") {
    // import "m", import x from "m", export ... from "m", import("m"): the string names code
    // to load.
    c.slash = js_slash::regex;
    c.flags |= kf_specifier_next | (w == "import" ? kf_after_import : 0U);
  } else if (is_one_of(w, {"return", "typeof", "instanceof", "in", "of", "new", "delete", "void",
                           "throw", "case", "do", "else", "yield", "await", "extends"})) {
    c.slash = js_slash::regex;
  } else if (is_one_of(w, {"if", "while", "for", "with"})) {
    c.slash = js_slash::regex;
    c.flags |= kf_control;
  } else {
    c.slash = js_slash::division;
  }
  c.flags &= ~kf_dot;
  clear_word(c);
}

error_kind js_code(context& c, char32_t cp, bool module) {
  if (has(c, kf_slash)) {
    c.flags &= ~kf_slash;
    if (cp == '/') {
      c.js = js_state::line_comment;
      return error_kind::none;
    }
    if (cp == '*') {
      c.js = js_state::block_comment;
      c.flags &= ~(kf_star | kf_comment_newline);
      return error_kind::none;
    }
    c.flags &= ~(kf_specifier_next | kf_after_import);
    if (c.slash == js_slash::unknown) {
      return error_kind::ambiguous_slash;
    }
    if (c.slash == js_slash::regex) {
      c.js = js_state::regex;
      return js_feed(c, cp, module);
    }
    c.slash = js_slash::regex;  // the division operator
  }
  if (has(c, kf_word_end)) {
    c.flags &= ~kf_word_end;
    if (is_js_ident(cp)) {
      return error_kind::split_literal;
    }
  }
  const bool after_plus = has(c, kf_plus);
  const bool after_minus = has(c, kf_minus);
  c.flags &= ~(kf_plus | kf_minus);
  if (is_js_ident(cp)) {
    append_word(c, cp);
    return error_kind::none;
  }
  js_end_word(c);
  if (is_js_space(cp)) {
    return error_kind::none;
  }
  if (is_js_line_terminator(cp)) {
    c.flags |= kf_line_start;
    return error_kind::none;
  }
  const bool line_start = has(c, kf_line_start);
  const bool control = has(c, kf_control);
  const std::uint32_t specifier = c.flags & (kf_specifier_next | kf_after_import);
  c.flags &= ~(kf_line_start | kf_control | kf_dot | kf_specifier_next | kf_after_import);
  error_kind e = error_kind::none;
  switch (cp) {
  case '"':
  case '\'':
  case '`':
    c.js = cp == '"'    ? js_state::dq_string
           : cp == '\'' ? js_state::sq_string
                        : js_state::template_text;
    if ((specifier & kf_specifier_next) != 0) {
      c.flags |= kf_specifier;
      c.url = url_part::start;
    }
    break;
  case '/':
    c.flags |= kf_slash | specifier;  // a comment keeps what came before it
    break;
  case '(':
    if ((specifier & kf_after_import) != 0) {
      e = js_push(c, br_import);
      c.flags |= kf_specifier_next;
    } else {
      e = js_push(c, control ? br_paren_control : br_paren);
    }
    c.slash = js_slash::regex;
    break;
  case ')': {
    const auto kind = js_pop(c);
    if (kind != br_paren && kind != br_paren_control && kind != br_import) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = kind == br_paren_control ? js_slash::regex : js_slash::division;
    break;
  }
  case '[':
    e = js_push(c, br_bracket);
    c.slash = js_slash::regex;
    break;
  case ']':
    if (js_pop(c) != br_bracket) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = js_slash::division;
    break;
  case '{':
    e = js_push(c, br_brace);
    c.slash = js_slash::regex;
    break;
  case '}': {
    const auto kind = js_pop(c);
    if (kind == br_substitution) {
      c.js = js_state::template_text;
    } else if (kind != br_brace) {
      return error_kind::unbalanced_brackets;
    }
    c.slash = js_slash::regex;  // a block is assumed to end here
    break;
  }
  case '.':
    c.flags |= kf_dot;
    c.slash = js_slash::regex;
    break;
  case '+':
  case '-':
    if ((cp == '+' && after_plus) || (cp == '-' && after_minus)) {
      c.slash = js_slash::division;  // ++ and -- are taken as postfix
    } else if (cp == '-' && line_start) {
      c.js_pending = 2;  // maybe "-->", an HTML-like comment
    } else {
      c.flags |= cp == '+' ? kf_plus : kf_minus;
      c.slash = js_slash::regex;
    }
    break;
  case '<':
    c.js_pending = 4;  // maybe "<!--", an HTML-like comment
    break;
  default: c.slash = js_slash::regex; break;
  }
  return e;
}

}  // namespace

bool js_in_import_call(const context& c) {
  for (std::uint8_t i = 0; i < c.js_depth; ++i) {
    if (((c.js_stack >> (3U * i)) & 7U) == br_import) {
      return true;
    }
  }
  return false;
}

error_kind js_flush_pending(context& c, bool module) {
  static constexpr std::string_view pending_text[] = {"", "", "-", "--", "<", "<!", "<!-"};
  const std::string_view chars = pending_text[c.js_pending];
  c.js_pending = 0;
  for (const char ch : chars) {
    // Operators again, but never the start of a pending sequence.
    c.flags &= ~kf_line_start;
    if (ch == '<') {
      c.slash = js_slash::regex;
      c.flags &= ~(kf_dot | kf_control | kf_plus | kf_minus);
      continue;
    }
    if (const auto e = js_feed(c, static_cast<unsigned char>(ch), module); e != error_kind::none) {
      return e;
    }
  }
  return error_kind::none;
}

error_kind js_feed(context& c, char32_t cp, bool module) {
  if (has(c, kf_no_comment_next)) {
    c.flags &= ~kf_no_comment_next;
    if (cp == '/' || cp == '*') {
      return error_kind::split_literal;
    }
  }
  if (c.js_pending != 0) {
    const std::uint8_t p = c.js_pending;
    const bool advance = (p == 2 && cp == '-') || (p == 3 && cp == '>') || (p == 4 && cp == '!') ||
                         (p == 5 && cp == '-') || (p == 6 && cp == '-');
    if (advance) {
      if (p == 3 || p == 6) {
        if (module) {
          return error_kind::module_html_comment;
        }
        c.js_pending = 0;
        c.js = js_state::line_comment;
        return error_kind::none;
      }
      c.js_pending = p == 2 ? 3 : static_cast<std::uint8_t>(p + 1);
      return error_kind::none;
    }
    if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
      return e;
    }
  }
  const bool escaped = has(c, kf_escape);
  c.flags &= ~kf_escape;
  switch (c.js) {
  case js_state::code: return js_code(c, cp, module);
  case js_state::dq_string:
  case js_state::sq_string:
    if (escaped) {
      break;  // includes a line continuation
    }
    if (cp == '\\') {
      if (has(c, kf_specifier)) {
        return error_kind::specifier_backslash;  // an escape could spell "/" or ":"
      }
      c.flags |= kf_escape;
    } else if (cp == (c.js == js_state::dq_string ? U'"' : U'\'')) {
      c.js = js_state::code;
      c.slash = js_slash::division;
      end_specifier(c);
    } else if (cp == '\n' || cp == '\r') {
      return error_kind::js_newline_in_string;
    } else if (has(c, kf_specifier)) {
      return url_feed(c, cp);
    }
    break;
  case js_state::template_text: {
    if (has(c, kf_no_brace_next)) {
      c.flags &= ~kf_no_brace_next;
      if (cp == '{' && !escaped) {
        return error_kind::split_literal;
      }
    }
    const bool dollar = has(c, kf_dollar);
    c.flags &= ~kf_dollar;
    if (escaped) {
      break;
    }
    if (cp == '\\') {
      if (has(c, kf_specifier)) {
        return error_kind::specifier_backslash;
      }
      c.flags |= kf_escape;
    } else if (cp == '`') {
      c.js = js_state::code;
      c.slash = js_slash::division;
      end_specifier(c);
    } else if (cp == '{' && dollar) {
      // What follows a substitution is no fixed prefix: values there are refused as inside
      // import() but outside its string.
      end_specifier(c);
      c.js = js_state::code;
      c.slash = js_slash::regex;
      return js_push(c, br_substitution);
    } else {
      if (cp == '$') {
        c.flags |= kf_dollar;
      }
      if (has(c, kf_specifier)) {
        return url_feed(c, cp);
      }
    }
    break;
  }
  case js_state::regex:
  case js_state::regex_class:
    if (is_js_line_terminator(cp)) {
      return error_kind::js_newline_in_regex;
    }
    if (escaped) {
      break;
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (c.js == js_state::regex && cp == '[') {
      c.js = js_state::regex_class;
    } else if (c.js == js_state::regex_class && cp == ']') {
      c.js = js_state::regex;
    } else if (c.js == js_state::regex && cp == '/') {
      c.js = js_state::code;  // the flags that follow read as a word
      c.slash = js_slash::division;
    }
    break;
  case js_state::line_comment:
    if (is_js_line_terminator(cp)) {
      c.js = js_state::code;
      c.flags |= kf_line_start;
    }
    break;
  case js_state::block_comment:
    if (has(c, kf_star) && cp == '/') {
      c.js = js_state::code;
      if (has(c, kf_comment_newline)) {
        c.flags |= kf_line_start;
      }
      c.flags &= ~(kf_star | kf_comment_newline);
      break;
    }
    c.flags = cp == '*' ? (c.flags | kf_star) : (c.flags & ~kf_star);
    if (is_js_line_terminator(cp)) {
      c.flags |= kf_comment_newline;
    }
    break;
  case js_state::none: break;
  }
  return error_kind::none;
}

error_kind js_piece_end(context& c, bool module) {
  if (c.js != js_state::code) {
    return error_kind::none;
  }
  if (c.js_pending != 0) {
    if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
      return e;
    }
  }
  if (c.word_len != 0 || has(c, kf_word_overflow)) {
    js_end_word(c);
    c.flags |= kf_word_end;
  }
  return error_kind::none;
}

error_kind js_finish(context& c, bool module) {
  if (c.js == js_state::code) {
    if (c.js_pending != 0) {
      if (const auto e = js_flush_pending(c, module); e != error_kind::none) {
        return e;
      }
    }
    if (has(c, kf_slash) && c.slash != js_slash::division) {
      return error_kind::unterminated_inner;
    }
  } else if (c.js != js_state::line_comment) {
    return error_kind::unterminated_inner;
  }
  return c.js_depth == 0 ? error_kind::none : error_kind::unbalanced_brackets;
}

}  // namespace tmpl::detail
