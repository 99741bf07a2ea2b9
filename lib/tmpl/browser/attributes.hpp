// What attribute names and values mean to the scanner: the kind of each attribute, the script
// type and meta http-equiv read from static values, and character references in values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tmpl/browser/context_detail.hpp"

namespace tmpl::detail {

enum class ref_status : std::uint8_t { literal, decoded, split, unknown };

struct reference {
  ref_status status;
  char32_t value;
  std::size_t size;
};

/// Reads the character reference at the front of `s` (which starts with "&") as the tokenizer
/// does inside an attribute value, or with `in_attribute` false, in element text.
reference read_reference(std::string_view s, bool in_attribute = true);

/// The kind of the attribute `name` of tag `tag`, both lower case. The content of a meta
/// element is plain here; the scanner refines it from http-equiv.
attr_kind classify_attribute(std::string_view tag, std::string_view name);

/// The script class (sc_*) of a script element whose type attribute is `type`.
std::uint8_t script_type_class(std::string_view type);

/// The kind of script element a start tag with `tag_info` opens.
element script_element(std::uint8_t tag_info);

/// Classifies the attribute whose name has just ended, noting what the tag needs to know.
error_kind finish_attr_name(context& c);

/// Enters the value of the current attribute, delimited by `d`, in its inner language.
void begin_value(context& c, delim d);

/// At the delimiter that ends a srcdoc value whose layer is `layer`: back in the attribute
/// value of the iframe tag.
void leave_srcdoc(context& c, std::uint8_t layer);

/// Notes in tag_info what the static value of a script type or language, or of a meta
/// http-equiv, has just said. `whole` is the whole value, lower case, when the scanner has it
/// and it is longer than the context keeps.
void record_captured_value(context& c, std::optional<std::string_view> whole = std::nullopt);

}  // namespace tmpl::detail
