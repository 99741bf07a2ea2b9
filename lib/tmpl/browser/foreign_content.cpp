#include "tmpl/browser/foreign_content.hpp"

#include <algorithm>
#include <iterator>

namespace tmpl::detail {

namespace {

constexpr std::string_view foreign_refused[] = {
    "textarea", "xmp",        "iframe", "noembed", "noframes", "noscript", "plaintext", "b",
    "big",      "blockquote", "body",   "br",      "center",   "code",     "dd",        "div",
    "dl",       "dt",         "em",     "embed",   "h1",       "h2",       "h3",        "h4",
    "h5",       "h6",         "head",   "hr",      "i",        "img",      "li",        "listing",
    "menu",     "meta",       "nobr",   "ol",      "p",        "pre",      "ruby",      "s",
    "small",    "span",       "strong", "strike",  "sub",      "sup",      "table",     "tt",
    "u",        "ul",         "var",    "font"};

// The HTML integration points, where the tree builder reads start tags and text by HTML rules
// again (SVG foreignObject, desc and title; the MathML text integration points; annotation-xml
// when its encoding names HTML, which foreign_start_tag checks). island codes 1, 2, ...
constexpr std::string_view svg_islands[] = {"foreignobject", "desc", "title"};
constexpr std::string_view math_islands[] = {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"};
constexpr std::uint8_t math_island_base = 16;

// The HTML elements an integration point may hold. Each, opened and then closed by its own end
// tag in order, leaves the tree builder with nothing open that the scanner does not count:
// none is a scope boundary, a table, a form control or a template, and where one closes
// another implicitly (p, li, dd, dt, h1-h6) the later end tag is ignored or makes an empty
// element, so the count can only run ahead of the browser's, never behind it.
constexpr std::string_view island_elements[] = {
    "a",    "abbr", "article", "aside",  "b",      "bdi",        "bdo",      "blockquote",
    "cite", "code", "data",    "dd",     "del",    "dfn",        "div",      "dl",
    "dt",   "em",   "figure",  "footer", "h1",     "figcaption", "h2",       "h3",
    "h4",   "h5",   "h6",      "header", "i",      "ins",        "kbd",      "label",
    "li",   "main", "mark",    "nav",    "ol",     "p",          "pre",      "q",
    "s",    "samp", "section", "small",  "span",   "strong",     "sub",      "sup",
    "time", "u",    "ul",      "var",    "script", "style",      "textarea", "title"};
static_assert(std::size(island_elements) < 64);
// Void elements: never open.
constexpr std::string_view island_void[] = {"br", "hr", "img", "wbr"};
constexpr std::uint8_t island_code_bits = 6;
constexpr std::uint8_t max_island_open = 64 / island_code_bits;

template <std::size_t n>
std::uint8_t index_of(const std::string_view (&list)[n], std::string_view t) {
  const auto* it = std::find(std::begin(list), std::end(list), t);
  return it == std::end(list) ? 0 : static_cast<std::uint8_t>(it - std::begin(list) + 1);
}

/// The island code of the integration point `t` of `root`; 0 when it is not one.
std::uint8_t island_of(foreign_root root, std::string_view t) {
  if (root == foreign_root::svg) {
    return index_of(svg_islands, t);
  }
  const std::uint8_t i = index_of(math_islands, t);
  return i == 0 ? 0 : static_cast<std::uint8_t>(math_island_base + i);
}

std::string_view island_name(std::uint8_t island) {
  return island >= math_island_base ? math_islands[island - math_island_base - 1]
                                    : svg_islands[island - 1];
}

std::string_view root_name(foreign_root root) {
  return root == foreign_root::svg ? "svg" : "math";
}

}  // namespace

error_kind foreign_start_tag(context& c, std::string_view t, bool self_closing,
                             std::uint8_t tag_info) {
  if (std::find(std::begin(foreign_refused), std::end(foreign_refused), t) !=
      std::end(foreign_refused)) {
    return error_kind::foreign_tag;
  }
  // annotation-xml holds HTML only when its encoding says so; as MathML it is not modelled.
  if (t == "annotation-xml" &&
      (c.foreign != foreign_root::math || (tag_info & annotation_encoding_html) == 0)) {
    return error_kind::foreign_tag;
  }
  if (self_closing) {
    return error_kind::none;  // an element closed at once: nothing to enter
  }
  if (t == root_name(c.foreign)) {
    if (c.foreign_depth == 255) {
      return error_kind::too_deep;
    }
    ++c.foreign_depth;
  }
  if (const std::uint8_t island = island_of(c.foreign, t); island != 0) {
    c.island = island;
    c.island_root = c.foreign;
    c.island_depth = c.foreign_depth;
    c.foreign = foreign_root::none;
    c.foreign_depth = 0;
  }
  return error_kind::none;
}

error_kind foreign_end_tag(context& c, std::string_view t) {
  if (t == "br" || t == "p") {
    return error_kind::foreign_end_tag;  // these end tags break out to HTML
  }
  if (t == root_name(c.foreign) && --c.foreign_depth == 0) {
    c.foreign = foreign_root::none;
  }
  return error_kind::none;
}

error_kind island_start_tag(context& c, std::string_view t) {
  if (index_of(island_void, t) != 0) {
    return error_kind::none;
  }
  const std::uint8_t code = index_of(island_elements, t);
  if (code == 0) {
    return error_kind::island_tag;
  }
  if (c.island_count == max_island_open) {
    return error_kind::too_deep;
  }
  c.island_stack = (c.island_stack << island_code_bits) | code;
  ++c.island_count;
  return error_kind::none;
}

error_kind island_end_tag(context& c, std::string_view t) {
  if (c.island_count == 0) {
    // The integration point itself is the current node: its own end tag closes it. Any other
    // would close elements of the foreign content that the scanner does not follow.
    if (t != island_name(c.island)) {
      return error_kind::island_end_tag;
    }
    c.foreign = c.island_root;
    c.foreign_depth = c.island_depth;
    c.island = 0;
    c.island_root = foreign_root::none;
    c.island_depth = 0;
    return error_kind::none;
  }
  const auto code = static_cast<std::uint8_t>(c.island_stack & ((1U << island_code_bits) - 1));
  if (island_elements[code - 1] != t) {
    return error_kind::island_end_tag;  // the tree builder could close more, or nothing
  }
  c.island_stack >>= island_code_bits;
  --c.island_count;
  return error_kind::none;
}

}  // namespace tmpl::detail
