#include "tmpl/escape.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "text/ascii.hpp"
#include "tmpl/browser/attributes.hpp"
#include "tmpl/escape_comment.hpp"
#include "tmpl/escape_toolkit.hpp"

namespace tmpl::detail {

namespace {

using text::ascii::is_alnum;
using text::ascii::is_alpha;
using text::ascii::to_lower;

// ---- attribute names ----

template <class W>
void filter_attr_name(std::string_view in, W& out, bool strict) {
  bool ok = !in.empty() && is_alpha(in[0]);
  std::array<char, 32> name{};
  for (std::size_t i = 0; i < in.size() && ok; ++i) {
    ok = (is_alnum(in[i]) || in[i] == '_' || in[i] == '-') && i < name.size();
    if (ok) {
      name[i] = to_lower(in[i]);
    }
  }
  if (ok) {
    const std::string_view n(name.data(), in.size());
    ok = classify_attribute("", n) == attr_kind::plain;
    if (strict) {
      for (const std::string_view tag :
           {"script", "meta", "base", "link", "object", "embed", "applet"}) {
        ok = ok && classify_attribute(tag, n) == attr_kind::plain;
      }
      for (const std::string_view refused :
           {"content", "http-equiv", "charset", "type", "language"}) {
        ok = ok && n != refused;
      }
    }
  }
  write_or_block(out, in, ok, blocked_word);
}

// ---- chains ----

template <class W>
[[gnu::always_inline]] inline void apply(escaper e, std::string_view in, W& out) {
  switch (e) {
  case escaper::html: escape_html(in, out, false); return;
  case escaper::attr_unquoted:
  case escaper::attr_unquoted_start: escape_html(in, out, true); return;
  case escaper::attr_name: filter_attr_name(in, out, false); return;
  case escaper::attr_name_strict: filter_attr_name(in, out, true); return;
  case escaper::url_start: filter_url_start(in, out, false); return;
  case escaper::url_path: percent_encode(in, out, true); return;
  case escaper::url_part: percent_encode(in, out, false); return;
  case escaper::srcset: filter_srcset(in, out); return;
  case escaper::srcset_descriptor: write_or_block(out, in, descriptor_ok(in), blocked_word); return;
  case escaper::js_value:
    out.put("\"");
    escape_js_text(in, out);
    out.put("\"");
    return;
  case escaper::js_text: escape_js_text(in, out); return;
  case escaper::js_regex:
    if (in.empty()) {
      out.put("(?:)");
    } else {
      escape_js_text(in, out);
    }
    return;
  case escaper::css_text: escape_css_text(in, out); return;
  case escaper::css_value: write_or_block(out, in, css_value_ok(in), blocked_word); return;
  case escaper::html_comment: escape_comment(in, out); return;
  case escaper::discard:
  case escaper::count_: return;
  }
}

/// Runs the chain: each step but the last writes into a small buffer of its own, whose pieces
/// the next steps escape in turn. Pieces end only between the replacements and unchanged runs
/// of a step.
void run_chain(const escaper* steps, std::size_t n, std::string_view in, out_buffer& out) {
  if (n == 1) {
    buffer_writer w(out);
    apply(steps[0], in, w);
    return;
  }
  auto next = [&](std::string_view piece) { run_chain(steps + 1, n - 1, piece, out); };
  const sink to_next(next);
  std::array<char, 1024> room;
  out_buffer middle(room.data(), room.size(), to_next);
  buffer_writer w(middle);
  apply(steps[0], in, w);
  middle.flush();
}

/// A chain of several steps, each on the output of the one before.
void layered(const escaper_chain& chain, std::string_view value, out_buffer& out) {
  if (chain.steps[chain.size - 1] != escaper::attr_unquoted_start) {
    run_chain(chain.steps.data(), chain.size, value, out);
    return;
  }
  // An empty unquoted value would let the next attribute become the value: write "" instead.
  const std::size_t before = out.written();
  run_chain(chain.steps.data(), chain.size, value, out);
  if (out.written() == before) {
    out.write("\"\"");
  }
}

void write_nothing(const escaper_chain& /*chain*/, std::string_view /*value*/,
                   out_buffer& /*out*/) {}

// The pass that writes a whole chain's result: its one step.
template <escaper e>
struct step_pass {
  template <class W>
  void operator()(std::string_view in, W& w) const {
    apply(e, in, w);
  }
};

/// A one-pass chain when the buffer has no room for the most it can write: through the
/// buffer, whose long runs go to the sink uncopied.
template <class Pass, bool empty_as_quotes>
void one_pass_buffered(std::string_view value, out_buffer& out) {
  const std::size_t before = out.written();
  buffer_writer w(out);
  Pass{}(value, w);
  if (empty_as_quotes && out.written() == before) {
    out.write("\"\"");
  }
}

/// A one-pass chain, in the usual case into room reserved for the most it can write.
template <class Pass, bool empty_as_quotes>
void one_pass(const escaper_chain& /*chain*/, std::string_view value, out_buffer& out) {
  char* const room = out.room_for(most_output(value.size()));
  if (room == nullptr) [[unlikely]] {
    one_pass_buffered<Pass, empty_as_quotes>(value, out);
    return;
  }
  raw_writer w(room);
  Pass{}(value, w);
  if (empty_as_quotes && w.end() == room) {
    // An empty unquoted value would let the next attribute become the value.
    w.put("\"\"");
  }
  out.wrote_to(w.end());
}

// route_functions: what runs each route, for each first step. Every route is named, so that
// a route added to the chain without a function here does not build.
template <std::size_t k>
constexpr route_function route_function_at() {
  constexpr std::size_t r = k / escaper_slots;
  constexpr std::size_t e = k % escaper_slots;
  if constexpr (r > static_cast<std::size_t>(route::nothing) ||
                e >= static_cast<std::size_t>(escaper::count_)) {
    return &write_nothing;  // no chain has this route and step
  } else {
    constexpr route how = static_cast<route>(r);
    constexpr escaper first = static_cast<escaper>(e);
    if constexpr (how == route::html || how == route::one_pass) {
      if constexpr (first == escaper::js_text) {
        return &js_text_route;
      } else if constexpr (first == escaper::url_part) {
        // The percent-encoders' own routes, against one_pass, buy 7044 -> 7009 instructions
        // a render on the 2 KB page, 2341 -> 2323 on the example and 54000 -> 53792 on the
        // dense one (compare.sh --instructions, on 6a9a08f).
        return &url_part_route;
      } else if constexpr (first == escaper::url_path) {
        return &url_path_route;
      } else {
        return &one_pass<step_pass<first>, false>;
      }
    } else if constexpr (how == route::one_pass_or_quotes) {
      return &one_pass<step_pass<first>, true>;
    } else if constexpr (how == route::url_html) {
      return &url_html_route;
    } else if constexpr (how == route::layered) {
      return &layered;
    } else {
      static_assert(how == route::nothing);
      return &write_nothing;
    }
  }
}

template <std::size_t... k>
constexpr std::array<route_function, sizeof...(k)> make_route_functions(
    std::index_sequence<k...> /*slots*/) {
  return {route_function_at<k>()...};
}

}  // namespace

static_assert(static_cast<std::size_t>(escaper::count_) <= escaper_slots);
static_assert(static_cast<std::size_t>(route::nothing) < route_slots);

constinit const std::array<route_function, route_slots* escaper_slots> route_functions =
    make_route_functions(std::make_index_sequence<route_slots * escaper_slots>());

namespace {

/// Script or style text written into its element: "<" before "/" or "!" gets a backslash,
/// so that the text cannot end the element or start the comment-like state in which the
/// element's end tag is not one; inside a string the backslash changes nothing. A "<" at the
/// end gets a space, so that the template's text after it cannot do so either.
void write_raw_text(std::string_view in, out_buffer& out) {
  std::size_t from = 0;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == '<' && (in[i + 1] == '/' || in[i + 1] == '!')) {
      out.write(in.substr(from, i + 1 - from));
      out.write("\\");
      from = i + 1;
    }
  }
  out.write(in.substr(from));
  if (!in.empty() && in.back() == '<') {
    out.write(" ");
  }
}

}  // namespace

void escape_trusted(const escaper_chain& chain, trust kind, std::string_view value,
                    out_buffer& out) {
  if (kind == trust::none || kind != chain.accepts) {
    escape(chain, value, out);
    return;
  }
  escaper_chain layers;
  if (chain.trusted_layer != escaper::discard) {
    layers.steps[layers.size++] = chain.trusted_layer;
  }
  for (std::size_t i = 1; i < chain.size; ++i) {
    layers.steps[layers.size++] = chain.steps[i];
  }
  layers.how = route_of(layers);
  if (kind == trust::url) {
    if (layers.size == 0) {
      buffer_writer w(out);
      normalise_url(value, w);
      return;
    }
    // The normalised URL goes through the layers in the pieces it is written in; when it is
    // empty, the layers still see it (an empty unquoted value becomes "").
    auto next = [&](std::string_view piece) { escape(layers, piece, out); };
    const sink to_next(next);
    std::array<char, 1024> room;
    out_buffer middle(room.data(), room.size(), to_next);
    buffer_writer w(middle);
    normalise_url(value, w);
    if (middle.written() == 0) {
      escape(layers, {}, out);
    }
    middle.flush();
    return;
  }
  if (layers.size != 0) {
    escape(layers, value, out);
  } else if (kind == trust::js || kind == trust::css) {
    write_raw_text(value, out);
  } else {
    out.write(value);
  }
}

}  // namespace tmpl::detail
