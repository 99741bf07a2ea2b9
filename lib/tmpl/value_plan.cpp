#include "tmpl/value_plan.hpp"

#include <cstdint>

#include "tmpl/browser/attributes.hpp"
#include "tmpl/browser/context_detail.hpp"
#include "tmpl/browser/js_scan.hpp"
#include "tmpl/browser/url_scan.hpp"

namespace tmpl::detail {

namespace {

value_plan refuse(error_kind k) {
  return {{}, error_context(k)};
}

struct inner_plan {
  escaper step = escaper::discard;
  error_kind err = error_kind::none;
};

inner_plan plan_url(context& a, bool code) {
  switch (a.url) {
  case url_part::start:
    if (code) {
      return {escaper::discard, error_kind::value_code_url_start};
    }
    a.url = url_part::unknown;
    return {escaper::url_start};
  case url_part::scheme_or_path:
    a.url = url_part::unknown;
    clear_word(a);
    return {escaper::url_part};
  case url_part::authority:
    if (code) {
      return {escaper::discard, error_kind::value_code_url_host};
    }
    return {escaper::url_path};
  case url_part::slash:
    a.url = code ? url_part::slash_value : url_part::path;
    return {code ? escaper::url_part : escaper::url_path};
  case url_part::scheme_done:
    a.url = url_part::path;
    return {code ? escaper::url_part : escaper::url_path};
  case url_part::slash_value:
  case url_part::path: return {code ? escaper::url_part : escaper::url_path};
  case url_part::dangerous_scheme: return {escaper::discard, error_kind::value_dangerous_scheme};
  default: return {escaper::url_part};
  }
}

inner_plan plan_js(context& a) {
  if (a.js_pending != 0) {
    if (const auto e = js_flush_pending(a, js_in_module(a)); e != error_kind::none) {
      return {escaper::discard, e};
    }
  }
  const bool comment = a.js == js_state::line_comment || a.js == js_state::block_comment;
  if (has(a, kf_specifier)) {
    // The string names a module to load: a URL that loads code, and its "/" stays encoded.
    if (has(a, kf_dollar)) {
      a.flags = (a.flags & ~kf_dollar) | kf_no_brace_next;  // "$" + empty value + "{"
    }
    return plan_url(a, true);
  }
  if (has(a, kf_specifier_next) && !comment) {
    return {escaper::discard, error_kind::value_code_url_start};  // the value would be the name
  }
  if (!comment && js_in_import_call(a)) {
    return {escaper::discard, error_kind::value_in_import_call};
  }
  switch (a.js) {
  case js_state::code:
    if (has(a, kf_slash)) {
      a.flags &= ~kf_slash;
      if (a.slash == js_slash::unknown) {
        return {escaper::discard, error_kind::value_ambiguous_slash};
      }
      if (a.slash == js_slash::regex) {
        a.js = js_state::regex;
        return {escaper::js_regex};
      }
      a.flags |= kf_no_comment_next;  // an empty value would leave "//" or "/*" to the text
    }
    a.flags &= ~(kf_word_end | kf_dot | kf_control | kf_line_start | kf_plus | kf_minus);
    a.slash = js_slash::division;  // a value is an operand
    return {escaper::js_value};
  case js_state::dq_string:
  case js_state::sq_string:
  case js_state::template_text:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    if (has(a, kf_dollar)) {
      a.flags = (a.flags & ~kf_dollar) | kf_no_brace_next;
    }
    return {escaper::js_text};
  case js_state::regex:
  case js_state::regex_class:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    return {escaper::js_regex};
  case js_state::line_comment:
  case js_state::block_comment: return {escaper::discard};
  case js_state::none: break;
  }
  return {escaper::discard, error_kind::value_opaque_script};
}

inner_plan plan_css(context& a) {
  switch (a.css) {
  case css_state::code:
    clear_word(a);
    a.flags &= ~kf_word_end;
    if (has(a, kf_slash)) {
      a.flags = (a.flags & ~kf_slash) | kf_no_comment_next;
    }
    return {escaper::css_value};
  case css_state::dq_string:
  case css_state::sq_string:
    if (has(a, kf_escape)) {
      return {escaper::discard, error_kind::value_after_backslash};
    }
    return {escaper::css_text};
  case css_state::url_open:
    a.css = css_state::url_unquoted;
    return plan_url(a, has(a, kf_css_import));
  case css_state::url_unquoted:
  case css_state::url_dq:
  case css_state::url_sq: return plan_url(a, has(a, kf_css_import));
  case css_state::url_close: return {escaper::discard, error_kind::value_css_url_close};
  case css_state::comment: return {escaper::discard};
  case css_state::none: break;
  }
  return {escaper::discard, error_kind::value_opaque_script};
}

/// The inner step for a value inside an attribute value, updating `a` to the context after it.
inner_plan plan_attr_inner(context& a) {
  switch (a.attr) {
  case attr_kind::none:
  case attr_kind::plain:
    if (a.tag_len == 4 && tag_of(a) == "meta" && (a.tag_info & 3U) == 0) {
      a.tag_info |= meta_content_value;  // a later http-equiv could make this a refresh
    }
    return {a.dl == delim::unquoted ? escaper::attr_unquoted : escaper::html};
  case attr_kind::url:
  case attr_kind::code_url: return plan_url(a, a.attr == attr_kind::code_url);
  case attr_kind::srcset:
    switch (a.srcset) {
    case srcset_pos::candidate_start: a.srcset = srcset_pos::unknown; return {escaper::srcset};
    case srcset_pos::in_url:
      if (a.url == url_part::dangerous_scheme) {
        return {escaper::discard, error_kind::value_dangerous_scheme};
      }
      if (a.url == url_part::path || a.url == url_part::slash || a.url == url_part::authority ||
          a.url == url_part::scheme_done) {
        a.url = a.url == url_part::authority ? a.url : url_part::path;
        return {escaper::url_path};
      }
      if (a.url == url_part::scheme_or_path) {
        a.url = url_part::unknown;
        clear_word(a);
      }
      return {escaper::url_part};
    case srcset_pos::descriptor: return {escaper::srcset_descriptor};
    default: return {escaper::url_part};
    }
  case attr_kind::refresh:
    if (a.sub == rs_after_equals || a.sub == rs_quote) {
      a.sub = rs_url;
      a.url = url_part::start;
    }
    if (a.sub == rs_url) {
      return plan_url(a, false);
    }
    return {escaper::discard, a.sub == rs_done ? error_kind::value_after_refresh_url
                                               : error_kind::value_refresh_time};
  case attr_kind::js: return plan_js(a);
  case attr_kind::css: return plan_css(a);
  case attr_kind::forbidden:
  case attr_kind::srcdoc: break;
  }
  return {escaper::discard, error_kind::value_forbidden_attr};
}

/// Whether the output of `step` is already inert in an attribute value with delimiter `d`:
/// these escapers write only letters, digits, valid non-ASCII text and a few marks that are
/// not special there (escape_test checks their alphabets), so the attribute layer would
/// change nothing.
bool needs_no_attribute_layer(escaper step, delim d) {
  switch (step) {
  case escaper::url_part:
  case escaper::url_path:
  case escaper::srcset_descriptor: return true;  // no space, quote, "&", "=", "<" or ">"
  case escaper::js_text:
  case escaper::js_regex:
  case escaper::css_text:
  case escaper::css_value: return d != delim::unquoted;  // spaces, but no quote or "&"
  default: return false;
  }
}

/// A value inside a document nested in another: escaped for where it stands in the innermost
/// document, then for each layer around it, innermost first. A srcdoc value adds the layer of
/// its attribute. An HTML template block adds none: its text is raw, and ends only at
/// "</script", which no escaper can write, since none writes "<".
value_plan plan_in_layer(const context& c) {
  const std::uint8_t layer = outermost_layer(c);
  const auto d = static_cast<delim>(layer & layer_delim_mask);
  if (d != delim::none && c.st == state::before_value) {
    return refuse(error_kind::value_unquoted_srcdoc);  // "" could not stand for empty here
  }
  value_plan p = plan_value(inside_outermost_layer(c));
  if (p.after.is_error()) {
    return p;
  }
  if (!wrap_in_layer(p.after, layer)) {
    return refuse(error_kind::srcdoc_too_deep);  // never: the context came from such a layer
  }
  const escaper_chain& in = p.chain;
  if (d == delim::none && (in.accepts == trust::html || in.accepts == trust::attribute)) {
    // The block's text is raw up to "</script": markup written as is could end it.
    p.chain.accepts = trust::none;
  }
  if (d == delim::none || (in.size == 1 && in.steps[0] == escaper::discard)) {
    return p;
  }
  if (p.chain.size == p.chain.steps.size()) {
    return refuse(error_kind::srcdoc_too_deep);  // never: the chain has room for every layer
  }
  p.chain.steps[p.chain.size++] = d == delim::unquoted ? escaper::attr_unquoted : escaper::html;
  p.chain.how = route_of(p.chain);
  return p;
}

/// plan_value() in a document of its own (not in a srcdoc attribute).
value_plan plan_in_document(const context& c) {
  context a = c;
  switch (c.st) {
  case state::text:
  case state::rcdata:
  case state::rawtext:
    if (c.sub != 0) {
      return refuse(error_kind::value_after_partial_end_tag);
    }
    if (has(c, kf_amp) && c.st != state::rawtext) {
      return refuse(error_kind::value_after_ampersand);
    }
    return {make_chain({escaper::html}), a};
  case state::tag_open:
  case state::end_tag_open:
  case state::tag_name:
    // Whatever the filter, a name from data could open raw text, script or foreign content.
    return refuse(error_kind::value_in_tag_name);
  case state::before_attr_name:
  case state::after_attr_name: {
    if (has(c, kf_tag_boundary)) {
      return refuse(error_kind::value_partial_attr_name);
    }
    const std::string_view t = tag_of(c);
    const bool strict =
        is_one_of(t, {"script", "meta", "base", "link", "object", "embed", "applet"});
    a.st = state::attr_name;
    a.attr = attr_kind::plain;
    a.sub = 0;
    clear_word(a);
    a.flags = (a.flags & ~kf_self_closing) | kf_name_from_value;
    return {make_chain({strict ? escaper::attr_name_strict : escaper::attr_name}), a};
  }
  case state::attr_name: return refuse(error_kind::value_partial_attr_name);
  case state::before_value: {
    begin_value(a, delim::unquoted);
    if (a.layer_count != 0) {
      return refuse(error_kind::value_unquoted_srcdoc);
    }
    if (a.attr == attr_kind::refresh) {
      return refuse(error_kind::value_refresh_time);
    }
    const inner_plan p = plan_attr_inner(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    a.flags |= kf_must_end;
    if (p.step == escaper::attr_unquoted) {
      return {make_chain({escaper::attr_unquoted_start}), a};
    }
    return {make_chain({p.step, escaper::attr_unquoted_start}), a};
  }
  case state::value: {
    if (has(c, kf_must_end)) {
      return refuse(error_kind::value_after_unquoted_value);
    }
    if (has(c, kf_amp)) {
      return refuse(error_kind::value_after_ampersand);
    }
    const inner_plan p = plan_attr_inner(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    if (p.step == escaper::discard) {
      return {make_chain({escaper::discard}), a};
    }
    const escaper layer = c.dl == delim::unquoted ? escaper::attr_unquoted : escaper::html;
    if (p.step == escaper::html || p.step == escaper::attr_unquoted) {
      return {make_chain({layer}), a};
    }
    if (needs_no_attribute_layer(p.step, c.dl)) {
      return {make_chain({p.step}), a};
    }
    return {make_chain({p.step, layer}), a};
  }
  case state::comment:
    // Were the value empty, the text before and after it would meet: "<!--" and ">", or a
    // dash and "->", could then end the comment where the scanner goes on inside it.
    if (c.sub != cs_body) {
      return refuse(error_kind::value_next_to_comment_dash);
    }
    return {make_chain({escaper::html_comment}), a};
  case state::bogus_comment: return {make_chain({escaper::html_comment}), a};
  case state::doctype: return refuse(error_kind::value_in_doctype);
  case state::cdata: return refuse(error_kind::value_in_cdata);
  case state::script:
  case state::style: {
    if (c.sub != 0) {
      return refuse(error_kind::value_after_partial_end_tag);
    }
    if (c.elem == element::script_loading) {
      return refuse(error_kind::value_loading_rules);
    }
    if (c.elem == element::script_opaque) {
      // Never run, and ended only by "</script": as element text the value cannot end the
      // block early, and a page that copies the block into the document sees only text.
      if (has(c, kf_amp)) {
        return refuse(error_kind::value_after_ampersand);
      }
      return {make_chain({escaper::html}), a};
    }
    const inner_plan p = c.st == state::script ? plan_js(a) : plan_css(a);
    if (p.err != error_kind::none) {
      return refuse(p.err);
    }
    if (c.foreign != foreign_root::none && p.step == escaper::url_start) {
      // In svg and math the browser decodes references before the style sheet sees them: the
      // one escaper here that keeps "&" needs the HTML layer.
      return {make_chain({escaper::url_start, escaper::html}), a};
    }
    return {make_chain({p.step}), a};
  }
  case state::error: return {{}, c};
  }
  return refuse(error_kind::value_forbidden_attr);
}

/// Marks the kind of trusted text that `chain`, chosen at `c`, lets through as written: the
/// kind whose whole text its first step would filter or quote. HTML only in element text (not
/// RCDATA, raw text or an attribute value), and neither HTML nor script or style text inside
/// svg or math, where the parser reads markup differently.
void mark_trusted(const context& c, escaper_chain& chain) {
  if (chain.size == 0) {
    return;
  }
  const bool foreign = c.foreign != foreign_root::none;
  switch (chain.steps[0]) {
  case escaper::html:
    chain.accepts = c.st == state::text && !foreign ? trust::html : trust::none;
    return;
  case escaper::attr_name:
  case escaper::attr_name_strict: chain.accepts = trust::attribute; return;
  case escaper::url_start: chain.accepts = trust::url; return;
  case escaper::srcset: chain.accepts = trust::srcset; return;
  case escaper::js_value:
    chain.accepts = c.st == state::script && foreign ? trust::none : trust::js;
    return;
  case escaper::css_value:
    chain.accepts = c.st == state::style && foreign ? trust::none : trust::css;
    if (c.st == state::value && chain.size == 1) {
      chain.trusted_layer = c.dl == delim::unquoted ? escaper::attr_unquoted : escaper::html;
    }
    return;
  default: return;
  }
}

}  // namespace

value_plan plan_value(const context& c) {
  if (c.layer_count != 0) {
    return plan_in_layer(c);  // the kind accepted inside the layers, if any
  }
  value_plan p = plan_in_document(c);
  mark_trusted(c, p.chain);
  return p;
}

}  // namespace tmpl::detail
