// Splits template source into tokens: runs of text between actions, and the words of each
// action. Tokens are views into the source with byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/ascii.hpp"

namespace tmpl::detail {

enum class token_kind : std::uint8_t {
  eof,          ///< end of the source
  text,         ///< template text between actions (already trimmed)
  open,         ///< {{  or  {{-
  close,        ///< }}  or  -}}
  pipe,         ///< |
  dot,          ///< .
  field,        ///< .Name  or  .A.B (after a variable or ")" with no space: a field of it)
  variable,     ///< $  or  $name
  declare,      ///< :=
  assign,       ///< =
  left_paren,   ///< (
  right_paren,  ///< )
  comma,        ///< ,  (between the two variables of a range)
  identifier,   ///< if, else, end, with, define, template, block, true, false, not, eq, ...
  string,       ///< "..."  (text includes the quotes)
  raw_string,   ///< `...`  (text includes the quotes)
  character,    ///< 'a'  '\n'  (text includes the quotes)
  number,       ///< 42  -7  0x1F  0o17  0b101  1_000  1.5  1e3  .5  0x1p-2 (read by literal.hpp)
  error,        ///< a lexical error: problem says which
};

/// What is wrong with the source where the lexer stopped; the parser words it.
enum class lex_problem : std::uint8_t {
  none,
  unclosed_comment,         ///< "{{/*" without "*/"
  comment_not_closed,       ///< "*/" not followed by "}}" or " -}}"
  unclosed_action,          ///< the source ends inside an action
  bad_field_name,           ///< "." followed by something other than a name
  unexpected_character,     ///< a byte that starts no token
  unterminated_string,      ///< "..." without its closing quote on the line
  unterminated_raw_string,  ///< `...` without its closing quote
  unterminated_character,   ///< '...' without its closing quote on the line
  bad_number,               ///< a sign without digits, or digits run into a word
  unclosed_paren,           ///< the action ends inside "(" (the error is at the "(")
  unexpected_paren,         ///< ")" without its "("
};

struct token {
  token_kind kind = token_kind::eof;
  std::string_view text;
  std::size_t pos = 0;
  lex_problem problem = lex_problem::none;
};

/// Pulls tokens one at a time. White space inside actions is skipped; comments produce no
/// token; the trim markers "{{- " and " -}}" remove the white space of the text beside them.
class lexer {
 public:
  explicit lexer(std::string_view source) : src_(source) {}

  token next();

 private:
  token lex_text();
  token lex_action();
  token lex_quoted(std::size_t start, token_kind kind);
  token lex_raw(std::size_t start);
  token lex_number(std::size_t start);
  token error(std::size_t pos, lex_problem problem);
  /// Skips a comment that starts at pos_ ("/*"); returns false with an error token when bad.
  bool skip_comment(token& error_token);

  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t action_start_ = 0;
  /// Where the "(" of the action that are not closed yet stand, innermost last.
  std::vector<std::size_t> open_parens_;
  bool in_action_ = false;
  bool trim_next_text_ = false;
  bool failed_ = false;
};

/// True for the bytes that trim markers remove and that separate words in actions.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
using text::ascii::is_alpha;
using text::ascii::is_digit;
constexpr bool is_word_start(char c) {
  return is_alpha(c) || c == '_';
}
constexpr bool is_word(char c) {
  return is_word_start(c) || is_digit(c);
}

}  // namespace tmpl::detail
