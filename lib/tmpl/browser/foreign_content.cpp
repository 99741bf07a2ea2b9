#include "tmpl/browser/foreign_content.hpp"

#include <algorithm>
#include <iterator>

namespace tmpl::detail {

namespace {

constexpr std::string_view foreign_refused[] = {"foreignobject",
                                                "textarea",
                                                "xmp",
                                                "iframe",
                                                "noembed",
                                                "noframes",
                                                "noscript",
                                                "plaintext",
                                                "b",
                                                "big",
                                                "blockquote",
                                                "body",
                                                "br",
                                                "center",
                                                "code",
                                                "dd",
                                                "div",
                                                "dl",
                                                "dt",
                                                "em",
                                                "embed",
                                                "h1",
                                                "h2",
                                                "h3",
                                                "h4",
                                                "h5",
                                                "h6",
                                                "head",
                                                "hr",
                                                "i",
                                                "img",
                                                "li",
                                                "listing",
                                                "menu",
                                                "meta",
                                                "nobr",
                                                "ol",
                                                "p",
                                                "pre",
                                                "ruby",
                                                "s",
                                                "small",
                                                "span",
                                                "strong",
                                                "strike",
                                                "sub",
                                                "sup",
                                                "table",
                                                "tt",
                                                "u",
                                                "ul",
                                                "var",
                                                "font"};

bool is_integration_point(foreign_root root, std::string_view t) {
  return root == foreign_root::svg
             ? (t == "title" || t == "desc")
             : is_one_of(t, {"mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

std::string_view root_name(foreign_root root) {
  return root == foreign_root::svg ? "svg" : "math";
}

}  // namespace

error_kind foreign_start_tag(context& c, std::string_view t, bool self_closing,
                             std::uint8_t tag_info) {
  if (has(c, kf_text_only) || std::find(std::begin(foreign_refused), std::end(foreign_refused),
                                        t) != std::end(foreign_refused)) {
    return error_kind::foreign_tag;
  }
  // annotation-xml holds HTML only when its encoding says so; as MathML it is not modelled.
  if (t == "annotation-xml" &&
      (c.foreign != foreign_root::math || (tag_info & annotation_encoding_html) == 0)) {
    return error_kind::foreign_tag;
  }
  if (!self_closing) {
    if (t == root_name(c.foreign)) {
      if (c.foreign_depth == 255) {
        return error_kind::too_deep;
      }
      ++c.foreign_depth;
    }
    if (is_integration_point(c.foreign, t)) {
      c.flags |= kf_text_only;
    }
  }
  return error_kind::none;
}

error_kind foreign_end_tag(context& c, std::string_view t) {
  if (has(c, kf_text_only)) {
    if (!is_integration_point(c.foreign, t)) {
      return error_kind::foreign_end_tag;
    }
    c.flags &= ~kf_text_only;
  } else if (t == "br" || t == "p") {
    return error_kind::foreign_end_tag;  // these end tags break out to HTML
  } else if (t == root_name(c.foreign) && --c.foreign_depth == 0) {
    c.foreign = foreign_root::none;
  }
  return error_kind::none;
}

}  // namespace tmpl::detail
