#include "tmpl/browser/css_scan.hpp"

#include "tmpl/browser/url_scan.hpp"

namespace tmpl::detail {

namespace {

/// Returns to CSS code after the ")" of a url() or the closing quote of an @import string.
void end_css_url(context& c) {
  c.css = css_state::code;
  c.url = url_part::none;
  clear_word(c);
  c.flags &= ~(kf_import_string | kf_css_import);
}

}  // namespace

error_kind css_feed(context& c, char32_t cp) {
  if (cp == '\r' || cp == '\f') {
    cp = '\n';
  }
  if (has(c, kf_no_comment_next)) {
    c.flags &= ~kf_no_comment_next;
    if (cp == '*') {
      return error_kind::split_literal;
    }
  }
  const bool escaped = has(c, kf_escape);
  c.flags &= ~kf_escape;
  const bool space = cp == ' ' || cp == '\t' || cp == '\n';
  switch (c.css) {
  case css_state::code: {
    if (has(c, kf_word_end)) {
      c.flags &= ~kf_word_end;
      if (is_css_ident(cp)) {
        return error_kind::split_literal;
      }
    }
    if (has(c, kf_slash)) {
      c.flags &= ~kf_slash;
      if (cp == '*') {
        c.css = css_state::comment;
        c.flags &= ~kf_star;
        return error_kind::none;
      }
    }
    if (is_css_ident(cp) || (cp == '@' && c.word_len == 0)) {
      append_word(c, cp);
      return error_kind::none;
    }
    const bool url = cp == '(' && word_of(c) == "url" && !has(c, kf_word_overflow);
    if (word_of(c) == "@import") {
      c.flags |= kf_css_import;
    }
    clear_word(c);
    if (url) {
      c.css = css_state::url_open;
      c.url = url_part::start;
      return error_kind::none;
    }
    if ((cp == '"' || cp == '\'') && has(c, kf_css_import)) {
      // The target of @import, as a string: a URL that loads code.
      c.css = cp == '"' ? css_state::url_dq : css_state::url_sq;
      c.url = url_part::start;
      c.flags |= kf_import_string;
      return error_kind::none;
    }
    switch (cp) {
    case '"': c.css = css_state::dq_string; break;
    case '\'': c.css = css_state::sq_string; break;
    case '/': c.flags |= kf_slash; break;
    case '\\': return error_kind::css_backslash;
    case ';':
    case '{':
    case '}': c.flags &= ~kf_css_import; break;
    default: break;
    }
    return error_kind::none;
  }
  case css_state::dq_string:
  case css_state::sq_string:
    if (escaped) {
      return error_kind::none;
    }
    if (cp == '\\') {
      c.flags |= kf_escape;
    } else if (cp == (c.css == css_state::dq_string ? U'"' : U'\'')) {
      c.css = css_state::code;
      c.flags &= ~kf_css_import;
    } else if (cp == '\n') {
      return error_kind::css_newline_in_string;
    }
    return error_kind::none;
  case css_state::url_open:
    if (space) {
      return error_kind::none;
    }
    if (cp == '"' || cp == '\'') {
      c.css = cp == '"' ? css_state::url_dq : css_state::url_sq;
      return error_kind::none;
    }
    if (cp == ')') {
      end_css_url(c);
      return error_kind::none;
    }
    c.css = css_state::url_unquoted;
    return css_feed(c, cp);
  case css_state::url_unquoted:
    if (cp == ')') {
      end_css_url(c);
      return error_kind::none;
    }
    if (space) {
      c.css = css_state::url_close;
      return error_kind::none;
    }
    if (cp == '\\') {
      return error_kind::css_backslash;
    }
    if (cp == '"' || cp == '\'' || cp == '(') {
      return error_kind::css_bad_url;
    }
    return url_feed(c, cp);
  case css_state::url_dq:
  case css_state::url_sq:
    if (cp == '\\') {
      return error_kind::css_backslash;  // an escape could rebuild the scheme
    }
    if (cp == (c.css == css_state::url_dq ? U'"' : U'\'')) {
      if (has(c, kf_import_string)) {
        end_css_url(c);
        return error_kind::none;
      }
      c.css = css_state::url_close;
      return error_kind::none;
    }
    if (cp == '\n') {
      return error_kind::css_newline_in_string;
    }
    return url_feed(c, cp);
  case css_state::url_close:
    if (space) {
      return error_kind::none;
    }
    if (cp != ')') {
      return error_kind::css_bad_url;
    }
    end_css_url(c);
    return error_kind::none;
  case css_state::comment:
    if (has(c, kf_star) && cp == '/') {
      c.css = css_state::code;
      c.flags &= ~kf_star;
      return error_kind::none;
    }
    c.flags = cp == '*' ? (c.flags | kf_star) : (c.flags & ~kf_star);
    return error_kind::none;
  case css_state::none: return error_kind::none;
  }
  return error_kind::none;
}

error_kind css_finish(const context& c) {
  return c.css == css_state::code ? error_kind::none : error_kind::unterminated_inner;
}

}  // namespace tmpl::detail
