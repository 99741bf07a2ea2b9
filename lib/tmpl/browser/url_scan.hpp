// The URL machine, and the srcset and meta refresh machines that hand URLs to it. Each reads
// one decoded code point of template text at a time.
#pragma once

#include <cstdint>

#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

// sub in a refresh value: the steps of the declarative refresh parser.
enum refresh_sub : std::uint8_t {
  rs_start,
  rs_time,
  rs_after_time,
  rs_after_separator,
  rs_u,
  rs_r,
  rs_l,
  rs_before_equals,
  rs_after_equals,
  rs_quote,
  rs_url,
  rs_done,
  rs_invalid,
};

/// Feeds one decoded code point to the URL machine.
error_kind url_feed(context& c, char32_t cp);

/// Feeds one decoded code point of a srcset list.
error_kind srcset_feed(context& c, char32_t cp);

/// Feeds one decoded code point of a meta refresh value.
error_kind refresh_feed(context& c, char32_t cp);

}  // namespace tmpl::detail
