// Where template output stands as a browser would read it: the HTML tokenizer state plus the
// state of the URL, JavaScript and CSS scanners nested in it. The analysis carries a context
// through each template, scanning trusted text with scan_text (value_plan.hpp chooses the
// escaping of each value).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::detail {

/// The coarse parser state.
enum class state : std::uint8_t {
  text,              ///< HTML data state, also text inside svg/math
  tag_open,          ///< just after "<" at the end of a piece of text
  end_tag_open,      ///< just after "</" at the end of a piece of text
  tag_name,          ///< inside a start or end tag name
  before_attr_name,  ///< inside a tag, between attributes
  attr_name,         ///< inside an attribute name
  after_attr_name,   ///< after an attribute name, before "=" or the next name
  before_value,      ///< after "=", before the value
  value,             ///< inside an attribute value (attr and delim say which)
  comment,           ///< inside <!-- ... -->
  bogus_comment,     ///< inside <? ... >, <!x ... > or </ x ... >
  doctype,           ///< inside <!DOCTYPE ... >
  cdata,             ///< inside <![CDATA[ ... ]]> in svg/math
  rcdata,            ///< title, textarea content
  rawtext,           ///< xmp, iframe, noembed, noframes content
  script,            ///< script content (element says which language)
  style,             ///< style content (CSS)
  error,             ///< no safe reading; why is in error_text()
};

/// The element whose end tag the content waits for.
enum class element : std::uint8_t {
  none,
  script_classic,  ///< JavaScript
  script_module,   ///< JavaScript module (no HTML-like comments)
  script_json,     ///< JSON data block: values follow the JavaScript value rules
  script_opaque,   ///< any other type, never run: values escaped as element text
  script_loading,  ///< importmap, speculationrules: choose the code a page loads, values refused
  script_html_template,  ///< a client-side HTML template: its text is a document of its own
  style,
  title,
  textarea,
  xmp,
  iframe,
  noembed,
  noframes,
};

/// What an attribute value contains.
enum class attr_kind : std::uint8_t {
  none,
  plain,
  url,
  code_url,  ///< a URL that loads code or changes how other URLs resolve
  srcset,
  js,         ///< event handler
  css,        ///< style attribute
  refresh,    ///< content of <meta http-equiv=refresh>
  srcdoc,     ///< srcdoc of an iframe: a document of its own
  forbidden,  ///< a value here is refused
};

/// What ends the current attribute value.
enum class delim : std::uint8_t { none, double_quote, single_quote, unquoted };

/// Position inside a URL.
enum class url_part : std::uint8_t {
  none,
  start,           ///< nothing significant yet
  scheme_or_path,  ///< only scheme characters so far
  path,
  query,
  fragment,
  unknown,            ///< after a value at the start, or a join: a ":" next is refused
  unknown_no_scheme,  ///< as unknown, but a "/", "?" or "#" has settled the scheme
  dangerous_scheme,   ///< static text chose a scheme other than http, https, mailto, tel
  scheme_done,        ///< just after a safe static scheme's ":"
  slash,              ///< after one "/" at the start or after the scheme
  authority,          ///< after "//": the host
  slash_value,        ///< a value followed one "/" of a code-loading URL: "/" next is refused
};

/// Position inside a srcset list.
enum class srcset_pos : std::uint8_t { none, candidate_start, in_url, descriptor, unknown };

/// State of the JavaScript scanner.
enum class js_state : std::uint8_t {
  none,
  code,
  dq_string,
  sq_string,
  template_text,
  regex,
  regex_class,
  line_comment,
  block_comment,
};

/// What a "/" means at this point of JavaScript code.
enum class js_slash : std::uint8_t { regex, division, unknown };

/// State of the CSS scanner.
enum class css_state : std::uint8_t {
  none,
  code,
  dq_string,
  sq_string,
  url_open,      ///< after "url(" and optional white space
  url_unquoted,  ///< inside url( ... ) without quotes
  url_dq,        ///< inside url("...")
  url_sq,        ///< inside url('...')
  url_close,     ///< after the URL, waiting for ")"
  comment,
};

/// Root of foreign content.
enum class foreign_root : std::uint8_t { none, svg, math };

/// Why a context is an error (index into a table of messages).
enum class error_kind : std::uint8_t {
  none,
  // template text the browser could read another way, or that the model refuses
  split_markup,
  plaintext,
  comment_in_script,
  unterminated_inner,
  ambiguous_slash,
  unbalanced_brackets,
  too_deep,
  module_html_comment,
  js_newline_in_string,
  js_newline_in_regex,
  css_backslash,
  css_newline_in_string,
  css_bad_url,
  unknown_reference,
  split_reference,
  colon_after_value,
  noscript_end,
  foreign_tag,
  foreign_end_tag,
  foreign_markup_in_content,
  island_tag,
  island_end_tag,
  unknown_text_reference,
  cdata_gt,
  glued_after_value,
  attr_name_after_value,
  http_equiv_after_content,
  repeated_deciding_attr,
  split_literal,
  specifier_backslash,
  // positions where a value is refused
  value_after_ampersand,
  value_after_partial_end_tag,
  value_after_backslash,
  value_partial_attr_name,
  value_forbidden_attr,
  value_code_url_start,
  value_dangerous_scheme,
  value_refresh_time,
  value_after_refresh_url,
  value_opaque_script,
  value_loading_rules,
  value_in_cdata,
  value_in_doctype,
  value_after_unquoted_value,
  value_in_tag_name,
  value_ambiguous_slash,
  value_css_url_close,
  value_code_url_host,
  value_in_import_call,
  value_next_to_comment_dash,
  // where branches meet
  branches_differ,
  // documents inside documents: srcdoc, HTML template blocks
  srcdoc_unterminated,
  srcdoc_too_deep,
  value_unquoted_srcdoc,
  block_unterminated,
  block_script_tag,
  block_split_markup,
};

/// The state of the browser's parsers at a point of the output. A small value type compared
/// field by field.
struct context {
  state st = state::text;
  element elem = element::none;
  /// Sub-state of the coarse state: comment states, partial matches of end tags and
  /// markup declarations, refresh parsing steps.
  std::uint8_t sub = 0;
  attr_kind attr = attr_kind::none;
  delim dl = delim::none;
  url_part url = url_part::none;
  srcset_pos srcset = srcset_pos::none;
  js_state js = js_state::none;
  js_slash slash = js_slash::regex;
  css_state css = css_state::none;
  foreign_root foreign = foreign_root::none;
  error_kind err = error_kind::none;
  /// Bit flags of pending choices; see the kf_ constants in context_detail.hpp.
  std::uint32_t flags = 0;
  /// Facts about the tag being scanned: the script type, the meta http-equiv.
  std::uint8_t tag_info = 0;
  /// A JavaScript token that the next character decides ("-" at a line start, "<", "<!").
  std::uint8_t js_pending = 0;
  /// Open JavaScript brackets, three bits each, innermost in the low bits.
  std::uint64_t js_stack = 0;
  std::uint8_t js_depth = 0;
  /// Nesting depth of the foreign root's own name.
  std::uint8_t foreign_depth = 0;
  /// Inside an HTML integration point of svg or math (foreignObject, mi, ...), where HTML rules
  /// hold again: which element it is (island_* in foreign_content.hpp); `foreign` is none
  /// there, and the foreign content around it waits in island_root and island_depth.
  std::uint8_t island = 0;
  foreign_root island_root = foreign_root::none;
  std::uint8_t island_depth = 0;
  /// The HTML elements open inside the integration point, six bits each, the last opened in
  /// the low bits.
  std::uint8_t island_count = 0;
  std::uint64_t island_stack = 0;
  /// Lower-case tag name of the tag being scanned (or whose content this is).
  std::uint8_t tag_len = 0;
  std::array<char, 15> tag{};
  /// Lower-case bytes of the name or word being scanned: an attribute name, a URL scheme, the
  /// value of a script type or meta http-equiv, a JavaScript or CSS word.
  std::uint8_t word_len = 0;
  std::array<char, 23> word{};
  /// The documents this one is nested in, when it is the value of an iframe's srcdoc or the
  /// text of an HTML template block: then the other fields describe the innermost document,
  /// and each layer says how the document around it goes on at its end (layer_* in
  /// context_detail.hpp), four bits each, the outermost in the low bits.
  std::uint32_t layers = 0;
  std::uint8_t layer_count = 0;

  bool operator==(const context&) const = default;

  bool is_error() const { return st == state::error; }
  /// Why this context is an error; empty when it is not.
  std::string_view error_text() const;
};

/// The context at the start of a template executed by name: HTML element text.
context initial_context();

/// An error context of the given kind.
context error_context(error_kind kind);

/// Scans trusted template text written from context `c`, which goes out as it stands.
/// Returns the context after the text; on failure an error context and `error_offset` = byte
/// offset in `text` of the problem.
context scan_text(const context& c, std::string_view text, std::size_t& error_offset);

/// The context where two branches meet; an error context (branches_differ) when they cannot
/// be reconciled. describe() of both sides makes the message.
context join(const context& a, const context& b);

/// Empty when a whole template may end in `c` (element text, as it started); otherwise why not.
std::string_view check_end(const context& c);

/// A short description of a context for error messages, e.g.
/// "attribute value (double-quoted, url)".
std::string describe(const context& c);

}  // namespace tmpl::detail
