#include "tmpl/browser/url_scan.hpp"

#include "tmpl/url_schemes.hpp"

namespace tmpl::detail {

namespace {

/// Where a "?" or "#" moves a URL; `otherwise` for any other character.
constexpr url_part after_mark(char32_t cp, url_part otherwise) {
  return cp == '?' ? url_part::query : cp == '#' ? url_part::fragment : otherwise;
}

}  // namespace

error_kind url_feed(context& c, char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') {
    return error_kind::none;  // the URL parser removes them anywhere
  }
  const bool slash = cp == '/' || cp == '\\';  // a backslash reads as "/" in http(s) URLs
  switch (c.url) {
  case url_part::start:
    if (cp <= 0x20) {
      break;
    }
    if (is_alpha(cp)) {
      c.url = url_part::scheme_or_path;
      clear_word(c);
      append_word(c, cp);
    } else {
      c.url = slash ? url_part::slash : after_mark(cp, url_part::path);
    }
    break;
  case url_part::scheme_or_path:
    if (is_alnum(cp) || cp == '+' || cp == '-' || cp == '.') {
      append_word(c, cp);
      break;
    }
    if (cp == ':') {
      const bool safe = !has(c, kf_word_overflow) && is_safe_url_scheme(word_of(c), false);
      c.url = safe ? url_part::scheme_done : url_part::dangerous_scheme;
    } else {
      c.url = after_mark(cp, url_part::path);
    }
    clear_word(c);
    break;
  case url_part::slash_value:
    if (slash) {
      return error_kind::split_literal;  // an empty value would leave "//" and a host
    }
    [[fallthrough]];
  case url_part::scheme_done:
  case url_part::slash:
    c.url = slash ? (c.url == url_part::slash ? url_part::authority : url_part::slash)
                  : after_mark(cp, url_part::path);
    break;
  case url_part::authority: c.url = slash ? url_part::path : after_mark(cp, c.url); break;
  case url_part::path:
  case url_part::query:
  case url_part::unknown_no_scheme: c.url = after_mark(cp, c.url); break;
  case url_part::unknown:
    if (cp == ':') {
      return error_kind::colon_after_value;
    }
    c.url = cp == '/' ? url_part::unknown_no_scheme : after_mark(cp, c.url);
    break;
  case url_part::none:
  case url_part::fragment:
  case url_part::dangerous_scheme: break;
  }
  return error_kind::none;
}

error_kind srcset_feed(context& c, char32_t cp) {
  switch (c.srcset) {
  case srcset_pos::candidate_start:
    if (is_whitespace(cp) || cp == ',') {
      break;
    }
    c.srcset = srcset_pos::in_url;
    c.url = url_part::start;
    return url_feed(c, cp);
  case srcset_pos::in_url:
    if (is_whitespace(cp)) {
      c.srcset = has(c, kf_srcset_comma) ? srcset_pos::candidate_start : srcset_pos::descriptor;
      c.url = url_part::none;
      clear_word(c);
      c.flags &= ~kf_srcset_comma;
      break;
    }
    c.flags = cp == ',' ? (c.flags | kf_srcset_comma) : (c.flags & ~kf_srcset_comma);
    return url_feed(c, cp);
  case srcset_pos::descriptor:
    if (cp == ',') {
      c.srcset = srcset_pos::candidate_start;
    }
    break;
  case srcset_pos::unknown:
    if (cp == ',') {
      c.flags |= kf_srcset_comma;
    } else if (is_whitespace(cp) && has(c, kf_srcset_comma)) {
      c.srcset = srcset_pos::candidate_start;
      c.flags &= ~kf_srcset_comma;
    } else {
      c.flags &= ~kf_srcset_comma;
    }
    break;
  case srcset_pos::none: break;
  }
  return error_kind::none;
}

error_kind refresh_feed(context& c, char32_t cp) {
  const bool space = is_whitespace(cp);
  switch (c.sub) {
  case rs_start:
    c.sub = space ? rs_start : (is_digit(cp) || cp == '.') ? rs_time : rs_invalid;
    return error_kind::none;
  case rs_time:
    if (is_digit(cp) || cp == '.') {
      return error_kind::none;
    }
    c.sub = space ? rs_after_time : (cp == ';' || cp == ',') ? rs_after_separator : rs_invalid;
    return error_kind::none;
  case rs_after_time:
    if (space) {
      return error_kind::none;
    }
    if (cp == ';' || cp == ',') {
      c.sub = rs_after_separator;
      return error_kind::none;
    }
    c.sub = rs_u;
    return refresh_feed(c, cp);
  case rs_after_separator:
    if (space) {
      return error_kind::none;
    }
    c.sub = rs_u;
    return refresh_feed(c, cp);
  case rs_u:
  case rs_r:
  case rs_l: {
    const char expected = c.sub == rs_u ? 'u' : c.sub == rs_r ? 'r' : 'l';
    if (to_lower(cp) == static_cast<char32_t>(expected)) {
      c.sub = c.sub == rs_l ? static_cast<std::uint8_t>(rs_before_equals)
                            : static_cast<std::uint8_t>(c.sub + 1);
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  }
  case rs_before_equals:
    if (space) {
      return error_kind::none;
    }
    if (cp == '=') {
      c.sub = rs_after_equals;
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  case rs_after_equals:
    if (space) {
      return error_kind::none;
    }
    c.sub = rs_quote;
    return refresh_feed(c, cp);
  case rs_quote:
    c.sub = rs_url;
    c.url = url_part::start;
    if (cp == '"' || cp == '\'') {
      c.flags |= cp == '"' ? kf_refresh_dq : kf_refresh_sq;
      return error_kind::none;
    }
    return url_feed(c, cp);
  case rs_url:
    if ((cp == '"' && has(c, kf_refresh_dq)) || (cp == '\'' && has(c, kf_refresh_sq))) {
      c.sub = rs_done;  // the URL is cut at its closing quote; the rest is ignored
      c.url = url_part::none;
      clear_word(c);
      return error_kind::none;
    }
    return url_feed(c, cp);
  default: return error_kind::none;
  }
}

}  // namespace tmpl::detail
