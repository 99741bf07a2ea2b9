#include "tmpl/browser/attributes.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace tmpl::detail {

namespace {

struct named_reference {
  std::string_view name;
  char32_t value;
};

// The named references whose replacement is one ASCII character (fjlig, two letters, reads as
// a letter here).
constexpr named_reference ascii_references[] = {
    {"Tab", '\t'},         {"NewLine", '\n'},
    {"excl", '!'},         {"quot", '"'},
    {"QUOT", '"'},         {"num", '#'},
    {"dollar", '$'},       {"percnt", '%'},
    {"amp", '&'},          {"AMP", '&'},
    {"apos", '\''},        {"lpar", '('},
    {"rpar", ')'},         {"ast", '*'},
    {"midast", '*'},       {"plus", '+'},
    {"comma", ','},        {"period", '.'},
    {"sol", '/'},          {"colon", ':'},
    {"semi", ';'},         {"lt", '<'},
    {"LT", '<'},           {"equals", '='},
    {"gt", '>'},           {"GT", '>'},
    {"quest", '?'},        {"commat", '@'},
    {"lsqb", '['},         {"lbrack", '['},
    {"bsol", '\\'},        {"rsqb", ']'},
    {"rbrack", ']'},       {"Hat", '^'},
    {"lowbar", '_'},       {"UnderBar", '_'},
    {"grave", '`'},        {"DiacriticalGrave", '`'},
    {"lcub", '{'},         {"lbrace", '{'},
    {"verbar", '|'},       {"vert", '|'},
    {"VerticalLine", '|'}, {"rcub", '}'},
    {"rbrace", '}'},       {"fjlig", 'f'},
};

// The references that also work without ";" (the legacy ones), with their Latin-1 values.
constexpr named_reference legacy_references[] = {
    {"AElig", 0xC6},  {"AMP", '&'},     {"Aacute", 0xC1}, {"Acirc", 0xC2},  {"Agrave", 0xC0},
    {"Aring", 0xC5},  {"Atilde", 0xC3}, {"Auml", 0xC4},   {"COPY", 0xA9},   {"Ccedil", 0xC7},
    {"ETH", 0xD0},    {"Eacute", 0xC9}, {"Ecirc", 0xCA},  {"Egrave", 0xC8}, {"Euml", 0xCB},
    {"GT", '>'},      {"Iacute", 0xCD}, {"Icirc", 0xCE},  {"Igrave", 0xCC}, {"Iuml", 0xCF},
    {"LT", '<'},      {"Ntilde", 0xD1}, {"Oacute", 0xD3}, {"Ocirc", 0xD4},  {"Ograve", 0xD2},
    {"Oslash", 0xD8}, {"Otilde", 0xD5}, {"Ouml", 0xD6},   {"QUOT", '"'},    {"REG", 0xAE},
    {"THORN", 0xDE},  {"Uacute", 0xDA}, {"Ucirc", 0xDB},  {"Ugrave", 0xD9}, {"Uuml", 0xDC},
    {"Yacute", 0xDD}, {"aacute", 0xE1}, {"acirc", 0xE2},  {"acute", 0xB4},  {"aelig", 0xE6},
    {"agrave", 0xE0}, {"amp", '&'},     {"aring", 0xE5},  {"atilde", 0xE3}, {"auml", 0xE4},
    {"brvbar", 0xA6}, {"ccedil", 0xE7}, {"cedil", 0xB8},  {"cent", 0xA2},   {"copy", 0xA9},
    {"curren", 0xA4}, {"deg", 0xB0},    {"divide", 0xF7}, {"eacute", 0xE9}, {"ecirc", 0xEA},
    {"egrave", 0xE8}, {"eth", 0xF0},    {"euml", 0xEB},   {"frac12", 0xBD}, {"frac14", 0xBC},
    {"frac34", 0xBE}, {"gt", '>'},      {"iacute", 0xED}, {"icirc", 0xEE},  {"iexcl", 0xA1},
    {"igrave", 0xEC}, {"iquest", 0xBF}, {"iuml", 0xEF},   {"laquo", 0xAB},  {"lt", '<'},
    {"macr", 0xAF},   {"micro", 0xB5},  {"middot", 0xB7}, {"nbsp", 0xA0},   {"not", 0xAC},
    {"ntilde", 0xF1}, {"oacute", 0xF3}, {"ocirc", 0xF4},  {"ograve", 0xF2}, {"ordf", 0xAA},
    {"ordm", 0xBA},   {"oslash", 0xF8}, {"otilde", 0xF5}, {"ouml", 0xF6},   {"para", 0xB6},
    {"plusmn", 0xB1}, {"pound", 0xA3},  {"quot", '"'},    {"raquo", 0xBB},  {"reg", 0xAE},
    {"sect", 0xA7},   {"shy", 0xAD},    {"sup1", 0xB9},   {"sup2", 0xB2},   {"sup3", 0xB3},
    {"szlig", 0xDF},  {"thorn", 0xFE},  {"times", 0xD7},  {"uacute", 0xFA}, {"ucirc", 0xFB},
    {"ugrave", 0xF9}, {"uml", 0xA8},    {"uuml", 0xFC},   {"yacute", 0xFD}, {"yen", 0xA5},
    {"yuml", 0xFF},
};

// ---- attribute classification ----

constexpr std::string_view url_attributes[] = {
    "action",     "archive", "background", "cite",   "classid",  "codebase", "data",   "dynsrc",
    "formaction", "href",    "icon",       "itemid", "itemtype", "longdesc", "lowsrc", "manifest",
    "ping",       "poster",  "profile",    "src",    "usemap",   "xmlns"};

bool is_code_url(std::string_view tag, std::string_view name) {
  if (tag == "script") {
    return name == "src" || name == "href";
  }
  if (tag == "base" || tag == "link") {
    return name == "href";
  }
  if (tag == "object") {
    return is_one_of(name, {"data", "codebase", "classid", "archive"});
  }
  if (tag == "embed") {
    return name == "src";
  }
  if (tag == "applet") {
    return is_one_of(name, {"code", "archive", "codebase"});
  }
  return false;
}

}  // namespace

reference read_reference(std::string_view s, bool in_attribute) {
  const reference literal{ref_status::literal, '&', 1};
  if (s.size() == 1) {
    return {ref_status::split, 0, 0};
  }
  if (s[1] == '#') {
    std::size_t j = 2;
    const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    j += hex ? 1 : 0;
    const std::size_t digits = j;
    char32_t value = 0;
    while (j < s.size() && (hex ? is_hex(static_cast<unsigned char>(s[j]))
                                : is_digit(static_cast<unsigned char>(s[j])))) {
      const auto v = static_cast<char32_t>(text::ascii::hex_value(s[j]));
      value = std::min<char32_t>(value * (hex ? 16 : 10) + v, 0x110000);
      ++j;
    }
    if (j == s.size()) {
      return {ref_status::split, 0, 0};
    }
    if (j == digits) {
      return literal;
    }
    if (s[j] == ';') {
      ++j;
    }
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) ||
        (value >= 0x80 && value <= 0x9F)) {
      value = 0xFFFD;  // C1 values map to other non-ASCII characters; all read alike here
    }
    return {ref_status::decoded, value, j};
  }
  if (!is_alnum(static_cast<unsigned char>(s[1]))) {
    return literal;
  }
  std::size_t j = 1;
  while (j < s.size() && is_alnum(static_cast<unsigned char>(s[j]))) {
    ++j;
  }
  if (j == s.size()) {
    return {ref_status::split, 0, 0};
  }
  const std::string_view name = s.substr(1, j - 1);
  if (s[j] == ';') {
    for (const auto& r : ascii_references) {
      if (r.name == name) {
        return {ref_status::decoded, r.value, j + 1};
      }
    }
    for (const auto& r : legacy_references) {
      if (r.name == name) {
        return {ref_status::decoded, r.value, j + 1};
      }
    }
    return {ref_status::unknown, 0, 0};
  }
  // Without ";" only a legacy name decodes, and in an attribute only when neither an
  // alphanumeric nor "=" follows it.
  if (in_attribute) {
    for (const auto& r : legacy_references) {
      if (r.name == name) {
        return s[j] == '=' ? literal : reference{ref_status::decoded, r.value, j};
      }
    }
    return literal;
  }
  // In text the longest legacy name the letters begin with decodes, whatever follows it.
  const named_reference* longest = nullptr;
  for (const auto& r : legacy_references) {
    if (name.starts_with(r.name) && (longest == nullptr || r.name.size() > longest->name.size())) {
      longest = &r;
    }
  }
  if (longest == nullptr) {
    return literal;
  }
  return {ref_status::decoded, longest->value, 1 + longest->name.size()};
}

attr_kind classify_attribute(std::string_view tag, std::string_view name) {
  if (name == "xmlns" || name.starts_with("xmlns:")) {
    return attr_kind::url;
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    name.remove_prefix(colon + 1);
  }
  if (name.starts_with("data-")) {
    name.remove_prefix(5);
  }
  if (name.starts_with("on")) {
    return attr_kind::js;
  }
  if (name == "style") {
    return attr_kind::css;
  }
  if (name == "srcset" || name == "imagesrcset") {
    return attr_kind::srcset;
  }
  if (is_code_url(tag, name)) {
    return attr_kind::code_url;
  }
  if (name == "srcdoc" && tag == "iframe") {
    return attr_kind::srcdoc;
  }
  if (is_one_of(name, {"srcdoc"}) || (tag == "script" && (name == "type" || name == "language")) ||
      (tag == "meta" && (name == "http-equiv" || name == "charset"))) {
    return attr_kind::forbidden;
  }
  for (const std::string_view u : url_attributes) {
    if (name == u) {
      return attr_kind::url;
    }
  }
  if (name.starts_with("url") || name.starts_with("uri") || name.ends_with("url") ||
      name.ends_with("uri")) {
    return attr_kind::url;
  }
  return attr_kind::plain;
}

std::uint8_t script_type_class(std::string_view type) {
  type = trim_whitespace(type.substr(0, type.find(';')));
  if (type.empty()) {
    return sc_js;
  }
  if (is_one_of(type,
                {"application/ecmascript", "application/javascript", "application/x-ecmascript",
                 "application/x-javascript", "text/ecmascript", "text/javascript",
                 "text/javascript1.0", "text/javascript1.1", "text/javascript1.2",
                 "text/javascript1.3", "text/javascript1.4", "text/javascript1.5", "text/jscript",
                 "text/livescript", "text/x-ecmascript", "text/x-javascript"})) {
    return sc_js;
  }
  if (type == "module") {
    return sc_module;
  }
  if (type == "application/json" || type == "text/json" || type.ends_with("+json")) {
    return sc_json;
  }
  if (type == "importmap" || type == "speculationrules") {
    return sc_loading;
  }
  // The types that client-side template libraries document for blocks of markup which the
  // page's code copies into the document (innerHTML of the block's text).
  if (is_one_of(type,
                {"text/template", "text/x-template", "text/html", "text/ng-template",
                 "text/x-handlebars-template", "text/x-handlebars", "text/x-kendo-template",
                 "text/x-jquery-tmpl", "text/x-jsrender", "text/x-tmpl", "text/x-dot-template"})) {
    return sc_html_template;
  }
  return sc_opaque;
}

element script_element(std::uint8_t tag_info) {
  const std::uint8_t type = tag_info & 7U;
  const std::uint8_t lang = (tag_info >> 3U) & 7U;
  const std::uint8_t cls = type != sc_absent   ? type
                           : lang != sc_absent ? lang
                                               : std::uint8_t{sc_js};
  return cls == sc_js              ? element::script_classic
         : cls == sc_module        ? element::script_module
         : cls == sc_json          ? element::script_json
         : cls == sc_opaque        ? element::script_opaque
         : cls == sc_html_template ? element::script_html_template
                                   : element::script_loading;
}

error_kind finish_attr_name(context& c) {
  if (has(c, kf_name_from_value)) {
    c.flags &= ~kf_name_from_value;
    c.attr = attr_kind::plain;
    return error_kind::none;
  }
  const std::string_view tag = tag_of(c);
  const std::string_view name = word_of(c);
  attr_kind kind = classify_attribute(tag, name);
  if (has(c, kf_word_overflow) && kind == attr_kind::plain) {
    kind = attr_kind::url;  // too long to classify exactly: read it as a URL
  }
  c.sub = 0;
  if (tag == "script" && (name == "type" || name == "language")) {
    // Present with an empty value until the value says otherwise.
    const bool type = name == "type";
    // Browsers keep the first copy of an attribute; rather than model that, a second copy of
    // one that decides the content's language is refused.
    if ((type ? (c.tag_info & 7U) : ((c.tag_info >> 3U) & 7U)) != sc_absent) {
      return error_kind::repeated_deciding_attr;
    }
    c.tag_info = static_cast<std::uint8_t>(
        type ? ((c.tag_info & ~7U) | sc_js)
             : ((c.tag_info & ~0x38U) | (static_cast<unsigned>(sc_js) << 3U)));
    c.sub = type ? capture_type : capture_language;
  } else if (tag == "meta" && name == "http-equiv") {
    if ((c.tag_info & meta_content_value) != 0) {
      return error_kind::http_equiv_after_content;
    }
    if ((c.tag_info & 3U) != 0) {
      return error_kind::repeated_deciding_attr;
    }
    c.tag_info = static_cast<std::uint8_t>((c.tag_info & ~3U) | meta_other);
    c.sub = capture_http_equiv;
  } else if (tag == "annotation-xml" && name == "encoding") {
    if ((c.tag_info & annotation_encoding_seen) != 0) {
      return error_kind::repeated_deciding_attr;
    }
    c.tag_info |= annotation_encoding_seen;
    kind = attr_kind::forbidden;  // it decides whether the content is HTML
    c.sub = capture_encoding;
  } else if (tag == "meta" && name == "content" && (c.tag_info & 3U) == meta_refresh) {
    kind = attr_kind::refresh;
  } else if (c.foreign == foreign_root::svg &&
             is_one_of(name, {"attributename", "values", "from", "to", "by"})) {
    kind = attr_kind::forbidden;  // SVG animation can set any attribute, href included
  }
  c.attr = kind;
  clear_word(c);
  return error_kind::none;
}

void begin_value(context& c, delim d) {
  const std::uint8_t capture = c.sub;
  reset_inner(c);
  c.st = state::value;
  c.dl = d;
  switch (c.attr) {
  case attr_kind::url:
  case attr_kind::code_url: c.url = url_part::start; break;
  case attr_kind::srcset: c.srcset = srcset_pos::candidate_start; break;
  case attr_kind::js: start_js(c); break;
  case attr_kind::css: c.css = css_state::code; break;
  case attr_kind::forbidden: c.sub = capture; break;
  case attr_kind::srcdoc: {
    // The value is a document of its own, scanned from its start; the attribute around it
    // is summed up in one layer.
    static_assert(static_cast<unsigned>(delim::unquoted) <= layer_delim_mask);
    const auto outer = static_cast<std::uint8_t>(static_cast<unsigned>(d) |
                                                 (has(c, kf_noscript) ? layer_noscript : 0U) |
                                                 (has(c, kf_end_tag) ? layer_end_tag : 0U));
    // `c` is the innermost document (the scanner and plan_value peel the layers around it),
    // so the new one has just this layer; the scanner refuses documents nested too deeply.
    c = initial_context();
    c.layers = outer;
    c.layer_count = 1;
    break;
  }
  default: break;
  }
}

void leave_srcdoc(context& c, std::uint8_t layer) {
  c = context{};
  c.st = state::value;
  c.attr = attr_kind::srcdoc;
  c.dl = static_cast<delim>(layer & layer_delim_mask);
  set_tag(c, "iframe");
  if ((layer & layer_noscript) != 0) {
    c.flags |= kf_noscript;
  }
  if ((layer & layer_end_tag) != 0) {
    c.flags |= kf_end_tag;
  }
}

void record_captured_value(context& c, std::optional<std::string_view> whole) {
  const bool overflow = has(c, kf_word_overflow) && !whole;
  const std::string_view v = !has(c, kf_word_overflow) ? word_of(c) : whole ? *whole : "-";
  if (c.sub == capture_type) {
    const std::uint8_t cls = overflow ? std::uint8_t{sc_loading} : script_type_class(v);
    c.tag_info = static_cast<std::uint8_t>((c.tag_info & ~7U) | cls);
  } else if (c.sub == capture_language) {
    const std::string_view lang = trim_whitespace(v);
    const std::uint8_t cls = lang.empty() ? std::uint8_t{sc_js}
                             : overflow   ? std::uint8_t{sc_loading}
                                          : script_type_class(std::string("text/").append(lang));
    c.tag_info =
        static_cast<std::uint8_t>((c.tag_info & ~0x38U) | (static_cast<unsigned>(cls) << 3U));
  } else if (c.sub == capture_encoding) {
    if (!overflow && (v == "text/html" || v == "application/xhtml+xml")) {
      c.tag_info |= annotation_encoding_html;
    }
  } else if (c.sub == capture_http_equiv) {
    const std::uint8_t m = v == "refresh" ? meta_refresh : meta_other;
    c.tag_info = static_cast<std::uint8_t>((c.tag_info & ~3U) | m);
  }
}

}  // namespace tmpl::detail
