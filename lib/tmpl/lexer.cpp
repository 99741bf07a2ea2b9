#include "tmpl/lexer.hpp"

namespace tmpl::detail {

namespace {

constexpr std::string_view open_delim = "{{";
constexpr std::string_view close_delim = "}}";

/// True when "{{" at `pos` is followed by the left trim marker "- ".
bool trims_left(std::string_view src, std::size_t pos) {
  const std::size_t dash = pos + open_delim.size();
  return dash + 1 < src.size() && src[dash] == '-' && is_space(src[dash + 1]);
}

}  // namespace

token lexer::error(std::size_t pos, lex_problem problem) {
  failed_ = true;
  return token{token_kind::error, {}, pos, problem};
}

token lexer::next() {
  if (failed_) {
    return token{token_kind::eof, {}, src_.size()};
  }
  return in_action_ ? lex_action() : lex_text();
}

token lexer::lex_text() {
  for (;;) {
    if (pos_ >= src_.size()) {
      return token{token_kind::eof, {}, src_.size()};
    }
    std::size_t start = pos_;
    if (trim_next_text_) {
      trim_next_text_ = false;
      while (start < src_.size() && is_space(src_[start])) {
        ++start;
      }
    }
    const std::size_t open = src_.find(open_delim, start);
    if (open != start) {
      std::size_t end = open == std::string_view::npos ? src_.size() : open;
      pos_ = end;
      if (open != std::string_view::npos && trims_left(src_, open)) {
        while (end > start && is_space(src_[end - 1])) {
          --end;
        }
      }
      if (end > start) {
        return token{token_kind::text, src_.substr(start, end - start), start};
      }
      if (open == std::string_view::npos) {
        return token{token_kind::eof, {}, src_.size()};
      }
    }
    // At "{{": a comment is consumed here whole; anything else opens an action.
    std::size_t inner = open + open_delim.size();
    const bool trim = trims_left(src_, open);
    if (trim) {
      inner += 2;
    }
    if (src_.compare(inner, 2, "/*") == 0) {
      pos_ = inner;
      action_start_ = open;
      token bad;
      if (!skip_comment(bad)) {
        return bad;
      }
      continue;
    }
    action_start_ = open;
    pos_ = inner;
    in_action_ = true;
    return token{token_kind::open, src_.substr(open, inner - open), open};
  }
}

bool lexer::skip_comment(token& error_token) {
  const std::size_t end = src_.find("*/", pos_ + 2);
  if (end == std::string_view::npos) {
    error_token = error(action_start_, lex_problem::unclosed_comment);
    return false;
  }
  std::size_t after = end + 2;
  if (src_.compare(after, close_delim.size(), close_delim) == 0) {
    pos_ = after + close_delim.size();
    return true;
  }
  if (after + 1 < src_.size() && is_space(src_[after]) && src_.compare(after + 1, 3, "-}}") == 0) {
    pos_ = after + 4;
    trim_next_text_ = true;
    return true;
  }
  error_token = error(action_start_, lex_problem::comment_not_closed);
  return false;
}

token lexer::lex_action() {
  bool spaced = false;
  while (pos_ < src_.size() && is_space(src_[pos_])) {
    ++pos_;
    spaced = true;
  }
  if (pos_ >= src_.size()) {
    return error(action_start_, lex_problem::unclosed_action);
  }
  const std::size_t start = pos_;
  const char c = src_[pos_];
  const bool trim_close = spaced && src_.compare(pos_, 3, "-}}") == 0;
  if (trim_close || src_.compare(pos_, close_delim.size(), close_delim) == 0) {
    if (!open_parens_.empty()) {
      return error(open_parens_.back(), lex_problem::unclosed_paren);
    }
    const std::size_t size = trim_close ? 3 : close_delim.size();
    pos_ += size;
    in_action_ = false;
    trim_next_text_ = trim_close;
    return token{token_kind::close, src_.substr(start, size), start};
  }
  const auto single = [&](token_kind kind) {
    ++pos_;
    return token{kind, src_.substr(start, 1), start};
  };
  switch (c) {
  case '|': return single(token_kind::pipe);
  case ',': return single(token_kind::comma);
  case '=': return single(token_kind::assign);
  case '(': open_parens_.push_back(start); return single(token_kind::left_paren);
  case ')':
    if (open_parens_.empty()) {
      return error(start, lex_problem::unexpected_paren);
    }
    open_parens_.pop_back();
    return single(token_kind::right_paren);
  case ':':
    if (src_.compare(pos_, 2, ":=") == 0) {
      pos_ += 2;
      return token{token_kind::declare, src_.substr(start, 2), start};
    }
    return error(start, lex_problem::unexpected_character);
  case '$':
    ++pos_;
    while (pos_ < src_.size() && is_word(src_[pos_])) {
      ++pos_;
    }
    return token{token_kind::variable, src_.substr(start, pos_ - start), start};
  case '\'': return lex_quoted(start, token_kind::character);
  default: break;
  }
  if (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1])) {
    return lex_number(start);  // .5
  }
  if (c == '.') {
    ++pos_;
    if (pos_ < src_.size() && is_word_start(src_[pos_])) {
      for (;;) {
        while (pos_ < src_.size() && is_word(src_[pos_])) {
          ++pos_;
        }
        if (pos_ < src_.size() && src_[pos_] == '.') {
          ++pos_;
          if (pos_ < src_.size() && is_word_start(src_[pos_])) {
            continue;
          }
          return error(start, lex_problem::bad_field_name);
        }
        break;
      }
      return token{token_kind::field, src_.substr(start, pos_ - start), start};
    }
    if (pos_ < src_.size() && (is_word(src_[pos_]) || src_[pos_] == '.')) {
      return error(start, lex_problem::bad_field_name);
    }
    return token{token_kind::dot, src_.substr(start, 1), start};
  }
  if (is_word_start(c)) {
    while (pos_ < src_.size() && is_word(src_[pos_])) {
      ++pos_;
    }
    return token{token_kind::identifier, src_.substr(start, pos_ - start), start};
  }
  if (c == '"') {
    return lex_quoted(start, token_kind::string);
  }
  if (c == '`') {
    return lex_raw(start);
  }
  if (is_digit(c) || c == '-' || c == '+') {
    return lex_number(start);
  }
  return error(start, lex_problem::unexpected_character);
}

// A string or character constant: up to its closing quote on the same line, a backslash
// taking the byte after it along. Its escapes are read by the parser.
token lexer::lex_quoted(std::size_t start, token_kind kind) {
  const char quote = src_[start];
  ++pos_;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '\\') {
      pos_ += 2;
      continue;
    }
    if (c == '\n') {
      break;
    }
    ++pos_;
    if (c == quote) {
      return token{kind, src_.substr(start, pos_ - start), start};
    }
  }
  return error(start, kind == token_kind::string ? lex_problem::unterminated_string
                                                 : lex_problem::unterminated_character);
}

token lexer::lex_raw(std::size_t start) {
  const std::size_t end = src_.find('`', start + 1);
  if (end == std::string_view::npos) {
    return error(start, lex_problem::unterminated_raw_string);
  }
  pos_ = end + 1;
  return token{token_kind::raw_string, src_.substr(start, pos_ - start), start};
}

// The longest run that can be part of a number: digits and letters of any base, "_", ".",
// and a sign right after an exponent letter. literal.hpp reads it, or says what is wrong.
token lexer::lex_number(std::size_t start) {
  if (src_[pos_] == '-' || src_[pos_] == '+') {
    ++pos_;
  }
  const std::size_t digits = pos_;
  const bool hex = src_.compare(pos_, 2, "0x") == 0 || src_.compare(pos_, 2, "0X") == 0;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    const bool exponent = hex ? (c == 'p' || c == 'P') : (c == 'e' || c == 'E');
    if (exponent && pos_ + 1 < src_.size() && (src_[pos_ + 1] == '-' || src_[pos_ + 1] == '+')) {
      pos_ += 2;
      continue;
    }
    if (!is_word(c) && c != '.') {
      break;
    }
    ++pos_;
  }
  if (pos_ == digits || !(is_digit(src_[digits]) || src_[digits] == '.')) {
    return error(start, lex_problem::bad_number);
  }
  return token{token_kind::number, src_.substr(start, pos_ - start), start};
}

}  // namespace tmpl::detail
