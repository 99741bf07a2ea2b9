#include "tmpl/parser.hpp"

#include <bit>
#include <cstdint>
#include <deque>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/ascii.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"
#include "text/width.hpp"
#include "tmpl/lexer.hpp"
#include "tmpl/literal.hpp"

namespace tmpl::detail {

namespace {

struct function_entry {
  std::string_view name;
  function fn;
  int min_args;
  int max_args;  // -1: any number
};

constexpr function_entry functions[] = {
    {"not", function::not_, 1, 1},     {"and", function::and_, 1, -1},
    {"or", function::or_, 1, -1},      {"eq", function::eq, 2, -1},
    {"lt", function::lt, 2, 2},        {"le", function::le, 2, 2},
    {"gt", function::gt, 2, 2},        {"ge", function::ge, 2, 2},
    {"ne", function::ne, 2, 2},        {"len", function::len, 1, 1},
    {"print", function::print, 0, -1}, {"index", function::index, 1, -1},
    {"slice", function::slice, 1, 3},
};

/// The functions whose result is text made of their arguments: formatted, or escaped for one
/// place.
constexpr function_entry text_functions[] = {
    {"println", function::println, 0, -1},   {"printf", function::printf, 1, -1},
    {"html", function::html, 0, -1},         {"js", function::js, 0, -1},
    {"urlquery", function::urlquery, 0, -1},
};

const function_entry* find_function(std::string_view name) {
  for (const function_entry& f : functions) {
    if (f.name == name) {
      return &f;
    }
  }
  for (const function_entry& f : text_functions) {
    if (f.name == name) {
      return &f;
    }
  }
  return nullptr;
}

/// How many times "{{" occurs in `text`, overlapping ones counted once.
std::size_t count_opens(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("{{"); at != std::string_view::npos;
       at = text.find("{{", at + 2)) {
    ++count;
  }
  return count;
}

bool is_keyword(std::string_view word) {
  return word == "if" || word == "else" || word == "end" || word == "with" || word == "define" ||
         word == "template" || word == "block" || word == "range" || word == "break" ||
         word == "continue";
}

/// How a body ended.
enum class stop { eof, end, else_, else_if, else_with };

/// A byte shown in a message: printable ASCII as itself, anything else as \xNN.
std::string show_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) {
    return std::string(1, c);
  }
  return std::string{'\\', 'x', text::ascii::hex_digit_lower(u >> 4U),
                     text::ascii::hex_digit_lower(u & 15U)};
}

/// The character at the front of `s`, which is not empty, as a message shows it: itself
/// when it is a printable character of several bytes, else as show_byte() shows each byte
/// (a combining mark alone would sit on the quote before it).
std::string show_character(std::string_view s) {
  const text::utf8_unit u = text::decode_utf8(s);
  if (u.size == 1) {
    return show_byte(s[0]);
  }
  if (text::display_width(u.code_point) != 0) {
    return std::string(s.substr(0, u.size));
  }
  std::string shown;
  for (const char c : s.substr(0, u.size)) {
    shown += show_byte(c);
  }
  return shown;
}

using text::ascii::hex_value;

/// The message for a lexical problem at the front of `at`.
std::string wording(lex_problem p, std::string_view at) {
  switch (p) {
  case lex_problem::none: break;
  case lex_problem::unclosed_comment: return "unclosed comment";
  case lex_problem::comment_not_closed: return "comment ends before closing delimiter";
  case lex_problem::unclosed_action: return "unclosed action";
  case lex_problem::bad_field_name: return "bad field name: a \".\" must be followed by a name";
  case lex_problem::unexpected_character:
    return "unexpected \"" + show_character(at) + "\" in action";
  case lex_problem::unterminated_string: return "unterminated quoted string";
  case lex_problem::unterminated_raw_string: return "unterminated raw quoted string";
  case lex_problem::unterminated_character: return "unterminated character constant";
  case lex_problem::bad_number: return "bad number syntax";
  case lex_problem::unclosed_paren: return "unclosed left paren";
  case lex_problem::unexpected_paren: return "unexpected right paren";
  }
  return "syntax error";
}

class parser {
 public:
  parser(source_file& file, failure& why, const function_table* own)
      : file_(file), lex_(file.text), failure_(why), own_(own) {}

  bool parse() {
    auto& top = *file_.templates.emplace_back(std::make_unique<template_def>());
    top.k = template_def::kind::file;
    top.name = file_.name;
    top.file = &file_;
    std::vector<node> body;
    // An action adds one node, which holds the text before it (but for a call): a count of
    // "{{" sizes the file's body once, where growth would copy it again and again.
    body.reserve(count_opens(file_.text) + 1);
    const stop s = parse_nodes(body, true);
    if (body.size() < body.capacity() / 2) {
      body.shrink_to_fit();  // defines or nested bodies took most actions: give the room back
    }
    if (failed_) {
      return false;
    }
    if (s != stop::eof) {
      return fail(stop_pos_, s == stop::end ? "unexpected {{end}}" : "unexpected {{else}}");
    }
    file_.templates.front()->variables = frame_size();
    // The file's template is the first; bodies of defines were appended while parsing.
    auto& own = *file_.templates.front();
    own.body = std::move(body);
    own.empty = is_blank(own.body);
    // The last byte, so that a final line feed does not count as another line.
    own.end_pos = file_.text.empty() ? 0 : file_.text.size() - 1;
    return true;
  }

 private:
  bool fail(std::size_t pos, std::string text) {
    if (!failed_) {
      failed_ = true;
      failure_.pos = pos;
      failure_.text = std::move(text);
    }
    return false;
  }

  bool is_blank(const std::vector<node>& body) const {
    for (const node& n : body) {
      if (n.k != node::kind::text) {
        return false;
      }
      for (const char c : file_.text_of(n)) {
        if (!is_space(c)) {
          return false;
        }
      }
    }
    return true;
  }

  token lex_one() {
    token t = lex_.next();
    if (t.kind == token_kind::error) {
      fail(t.pos, wording(t.problem, std::string_view(file_.text).substr(t.pos)));
      t.kind = token_kind::eof;
    }
    return t;
  }

  token next() {
    const token t = ahead_count_ > 0 ? ahead_[--ahead_count_] : lex_one();
    last_end_ = t.pos + t.text.size();
    return t;
  }

  const token& peek() {
    if (ahead_count_ == 0) {
      ahead_[0] = lex_one();
      ahead_count_ = 1;
    }
    return ahead_[ahead_count_ - 1];
  }

  /// Puts `t` back in front of the tokens to come: one token besides a peeked one.
  void unread(const token& t) { ahead_[ahead_count_++] = t; }

  /// Describes a token for "unexpected ..." messages.
  static std::string describe(const token& t) {
    switch (t.kind) {
    case token_kind::eof: return "end of input";
    case token_kind::close: return "\"}}\"";
    default: return "\"" + std::string(t.text) + "\"";
    }
  }

  bool expect_close(const char* where) {
    const token t = next();
    if (failed_) {
      return false;
    }
    if (t.kind != token_kind::close) {
      return fail(t.pos, "unexpected " + describe(t) + " in " + where);
    }
    return true;
  }

  /// Parses nodes until {{end}}, {{else}} or the end of the source. No shrink_to_fit: its
  /// copy would live beside the vector at the peak, which growth keeps at most twice the size.
  stop parse_list(std::vector<node>& out, bool top_level) { return parse_nodes(out, top_level); }

  /// Moves the text node before the node just added into it, when it can hold it.
  static void fold_lead(std::vector<node>& out) {
    node& text = out[out.size() - 2];
    node& added = out.back();
    if (text.k != node::kind::text || text.has_lead || added.k == node::kind::text ||
        added.k == node::kind::call) {
      return;
    }
    const std::uint32_t pos = added.pos();
    const std::uint32_t lead_end = text.text_pos + text.text_size;
    if (pos - lead_end > UINT8_MAX) {
      return;  // a define or a long comment between them
    }
    added.has_lead = true;
    added.gap = static_cast<std::uint8_t>(pos - lead_end);
    added.text_pos = text.text_pos;
    added.text_size = text.text_size;
    text = added;
    out.pop_back();
  }

  stop parse_nodes(std::vector<node>& out, bool top_level) {
    for (;;) {
      const token t = next();
      if (failed_) {
        return stop::eof;
      }
      switch (t.kind) {
      case token_kind::eof: return stop::eof;
      case token_kind::text: {
        node& n = out.emplace_back();
        n.k = node::kind::text;
        n.text_pos = static_cast<std::uint32_t>(t.text.data() - file_.text.data());
        n.text_size = static_cast<std::uint32_t>(t.text.size());
        break;
      }
      case token_kind::open: {
        const std::size_t before = out.size();
        const stop s = parse_action(out, t.pos, top_level);
        if (failed_) {
          return stop::eof;
        }
        if (out.size() == before + 1 && before > 0) {
          fold_lead(out);
        }
        if (s != stop::eof) {
          stop_pos_ = t.pos;
          return s;
        }
        break;
      }
      default: fail(t.pos, "unexpected " + describe(t)); return stop::eof;
      }
    }
  }

  /// Parses one action after "{{". Returns eof when the action was a complete node.
  stop parse_action(std::vector<node>& out, std::size_t open_pos, bool top_level) {
    const token& first = peek();
    if (failed_) {
      return stop::eof;
    }
    if (first.kind == token_kind::close) {
      fail(open_pos, "missing value in action");
      return stop::eof;
    }
    if (first.kind != token_kind::identifier || !is_keyword(first.text)) {
      node& n = out.emplace_back();
      n.k = node::kind::action;
      n.text_pos = static_cast<std::uint32_t>(open_pos);
      n.has_pipe = true;
      n.ref = parse_pipeline(open_pos, "action");
      return stop::eof;
    }
    const token word = next();
    if (word.text == "end") {
      expect_close("end");
      return stop::end;
    }
    if (word.text == "else") {
      // The pipeline of an else-if or else-with is read by the structure it continues, once
      // the branch before has closed its variables.
      const token& t = peek();
      if (t.kind == token_kind::identifier && (t.text == "if" || t.text == "with")) {
        const bool is_if = t.text == "if";
        next();
        return is_if ? stop::else_if : stop::else_with;
      }
      expect_close("else");
      return stop::else_;
    }
    if (word.text == "if" || word.text == "with") {
      node& n = out.emplace_back();
      n.k = word.text == "if" ? node::kind::if_ : node::kind::with;
      n.text_pos = static_cast<std::uint32_t>(open_pos);
      n.has_pipe = true;
      n.ref = add_structure();
      const std::size_t outer = scope_.size();
      file_.structures[n.ref].pipe = parse_pipeline(open_pos, word.text == "if" ? "if" : "with");
      parse_branches(n);
      scope_.resize(outer);
      return stop::eof;
    }
    if (word.text == "range") {
      node& n = out.emplace_back();
      n.k = node::kind::range;
      n.text_pos = static_cast<std::uint32_t>(open_pos);
      n.has_pipe = true;
      n.ref = add_structure();
      const std::size_t outer = scope_.size();
      file_.structures[n.ref].pipe = parse_range_pipeline(open_pos);
      ++ranges_;
      parse_branches(n);
      --ranges_;
      scope_.resize(outer);
      return stop::eof;
    }
    if (word.text == "break" || word.text == "continue") {
      const bool is_break = word.text == "break";
      if (ranges_ == 0) {
        fail(open_pos,
             std::string("{{") + (is_break ? "break" : "continue") + "}} outside {{range}}");
        return stop::eof;
      }
      node& n = out.emplace_back();
      n.k = is_break ? node::kind::break_ : node::kind::continue_;
      n.text_pos = static_cast<std::uint32_t>(open_pos);
      expect_close(is_break ? "break" : "continue");
      return stop::eof;
    }
    if (word.text == "define") {
      if (!top_level) {
        fail(open_pos, "{{define}} is only allowed at the top level of a file");
        return stop::eof;
      }
      std::string name;
      if (!parse_name(name, "define") || !expect_close("define")) {
        return stop::eof;
      }
      parse_definition(template_def::kind::define, std::move(name), open_pos);
      return stop::eof;
    }
    // template or block
    const bool block = word.text == "block";
    node n;
    n.k = node::kind::call;
    n.text_pos = static_cast<std::uint32_t>(open_pos);
    n.ref = add_structure();
    const char* where = block ? "block" : "template";
    std::string& name = file_.names.emplace_back();
    if (!parse_name(name, where)) {
      return stop::eof;
    }
    file_.structures[n.ref].name = name;
    if (peek().kind != token_kind::close) {
      n.has_pipe = true;
      file_.structures[n.ref].pipe = parse_pipeline(open_pos, where);
    } else if (block) {
      fail(open_pos, "missing value for block");
      return stop::eof;
    } else {
      next();
    }
    if (failed_) {
      return stop::eof;
    }
    if (block) {
      parse_definition(template_def::kind::block, name, open_pos);
    }
    out.push_back(n);
    return stop::eof;
  }

  /// A new entry of the file's structures, for the node being read; its index.
  std::uint32_t add_structure() {
    file_.structures.emplace_back();
    return static_cast<std::uint32_t>(file_.structures.size() - 1);
  }

  /// Parses the body of a define or block up to its {{end}} into a new template.
  void parse_definition(template_def::kind kind, std::string name, std::size_t pos) {
    if (!enter(pos)) {
      return;
    }
    // A definition sees none of the variables around it and counts its own.
    std::vector<std::pair<std::string_view, std::int32_t>> outer_scope;
    outer_scope.swap(scope_);
    const std::uint32_t outer_variables = std::exchange(variables_, 1);
    const bool outer_root = std::exchange(uses_root_, false);
    const int outer_ranges = std::exchange(ranges_, 0);
    std::vector<node> body;
    const stop s = parse_list(body, false);
    const std::uint32_t variables = frame_size();
    variables_ = outer_variables;
    uses_root_ = outer_root;
    ranges_ = outer_ranges;
    scope_.swap(outer_scope);
    --depth_;
    if (failed_) {
      return;
    }
    const char* what = kind == template_def::kind::define ? "define" : "block";
    if (s == stop::eof) {
      fail(pos, std::string("unclosed ") + what + ": no matching {{end}}");
      return;
    }
    if (s != stop::end) {
      fail(stop_pos_, std::string("unexpected {{else}} in ") + what);
      return;
    }
    auto def = std::make_unique<template_def>();
    def->k = kind;
    def->name = std::move(name);
    def->pos = pos;
    def->end_pos = stop_pos_;
    def->empty = is_blank(body);
    def->variables = variables;
    def->body = std::move(body);
    def->file = &file_;
    file_.templates.push_back(std::move(def));
  }

  /// Parses the bodies of an if or with whose pipeline has been read.
  void parse_branches(node& n) {
    if (!enter(n.pos())) {
      return;
    }
    const char* what = n.k == node::kind::if_ ? "if" : n.k == node::kind::with ? "with" : "range";
    // Each branch closes the variables it declares (a deque's entries stay where they are as
    // nested structures are added).
    const std::size_t outer = scope_.size();
    structure& st = file_.structures[n.ref];
    stop s = parse_list(st.body, false);
    scope_.resize(outer);
    if (!failed_ && s == stop::else_if && n.k != node::kind::if_) {
      fail(stop_pos_, "{{else if}} is only allowed in if");
    }
    if (!failed_ && s == stop::else_with && n.k != node::kind::with) {
      fail(stop_pos_, "{{else with}} is only allowed in with");
    }
    if (!failed_ && (s == stop::else_if || s == stop::else_with)) {
      // An else-if or else-with chain is an if or with nested in the else branch.
      node& inner = st.else_body.emplace_back();
      inner.k = n.k;
      inner.text_pos = static_cast<std::uint32_t>(stop_pos_);
      inner.has_pipe = true;
      inner.ref = add_structure();
      file_.structures[inner.ref].pipe = parse_pipeline(stop_pos_, what);
      parse_branches(inner);
      scope_.resize(outer);
      --depth_;
      return;
    }
    if (!failed_ && s == stop::else_) {
      // The else of a range runs when there is nothing to visit: no break there.
      const int ranges = std::exchange(ranges_, n.k == node::kind::range ? ranges_ - 1 : ranges_);
      s = parse_list(st.else_body, false);
      ranges_ = ranges;
      scope_.resize(outer);
      if (!failed_ && s != stop::eof && s != stop::end) {
        fail(stop_pos_, std::string("unexpected {{else}}: ") + what + " already has an else");
      }
    }
    if (!failed_ && s == stop::eof) {
      fail(n.pos(), std::string("unclosed ") + what + ": no matching {{end}}");
    }
    --depth_;
  }

  bool enter(std::size_t pos) {
    if (++depth_ > max_nesting) {
      return fail(pos, "too deeply nested (more than " + std::to_string(max_nesting) + " levels)");
    }
    return true;
  }

  bool parse_name(std::string& name, const char* where) {
    const token t = next();
    if (failed_) {
      return false;
    }
    if (t.kind != token_kind::string && t.kind != token_kind::raw_string) {
      return fail(t.pos, std::string("expected a template name in quotes after ") + where +
                             ", got " + describe(t));
    }
    return unquote(t, name);
  }

  /// The slot of the variable `name` in scope, or -1.
  std::int32_t find_variable(std::string_view name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == name) {
        return it->second;
      }
    }
    return -1;
  }

  /// Reads "$x :=" or "$x =" at the front of a pipeline into pipe.slot; the variable itself
  /// comes into scope after the pipeline (`declared`). Leaves anything else unread.
  bool parse_setting(pipeline& pipe, std::string_view& declared) {
    if (peek().kind != token_kind::variable) {
      return !failed_;
    }
    const token var = next();
    const token& op = peek();
    if (op.kind != token_kind::declare && op.kind != token_kind::assign) {
      unread(var);
      return !failed_;
    }
    const bool declare = op.kind == token_kind::declare;
    next();
    if (var.text == "$") {
      return fail(var.pos, std::string("cannot ") + (declare ? "declare" : "assign") +
                               " \"$\": it is the data the template was executed with");
    }
    if (declare) {
      if (variables_ >= max_variables) {
        return fail(var.pos, "too many variables in one template (more than " +
                                 std::to_string(max_variables) + ")");
      }
      pipe.slot = static_cast<std::int16_t>(variables_++);
      declared = var.text;
      return true;
    }
    pipe.slot = static_cast<std::int16_t>(find_variable(var.text));
    if (pipe.slot < 0) {
      return fail(var.pos, "undefined variable \"" + std::string(var.text) + "\"");
    }
    return true;
  }

  /// Reads the pipeline of the node at `node_pos` into the file's pipelines; its index there.
  std::uint32_t parse_pipeline(std::size_t node_pos, const char* where) {
    pipeline pipe;
    read_pipeline(pipe, where);
    return keep_pipeline(pipe, node_pos);
  }

  /// parse_pipeline() of a range's.
  std::uint32_t parse_range_pipeline(std::size_t node_pos) {
    pipeline pipe;
    read_range_pipeline(pipe);
    return keep_pipeline(pipe, node_pos);
  }

  /// Adds `pipe`, the pipeline just read of the node at `node_pos`, to the file's pipelines,
  /// or finds an equal one there: the same commands at the same distance from the node's
  /// "{{", setting no variable. Returns its index.
  std::uint32_t keep_pipeline(pipeline& pipe, std::size_t node_pos) {
    pipe.pos = static_cast<std::uint32_t>(pipe.pos - node_pos);
    const auto index = static_cast<std::uint32_t>(file_.pipelines.size());
    if (!failed_ && pipe.slot < 0 && pipe.key_slot < 0 && !reads_variable_) {
      const auto [it, added] =
          shared_pipelines_.try_emplace({pipe.commands.data(), pipe.pos}, index);
      if (!added) {
        return it->second;
      }
    }
    file_.pipelines.push_back(pipe);
    return index;
  }

  /// The pipeline of a range: P, $e := P or $i, $e := P.
  void read_range_pipeline(pipeline& pipe) {
    pipe.pos = static_cast<std::uint32_t>(peek().pos);
    base_ = pipe.pos;
    std::string_view names[2];
    if (peek().kind == token_kind::variable) {
      const token first = next();
      const token& t = peek();
      if (t.kind == token_kind::comma || t.kind == token_kind::declare ||
          t.kind == token_kind::assign) {
        int count = 1;
        names[0] = first.text;
        if (t.kind == token_kind::comma) {
          next();
          const token second = next();
          if (second.kind != token_kind::variable) {
            fail(second.pos, "unexpected " + describe(second) + " in range: want a variable");
            return;
          }
          names[1] = second.text;
          count = 2;
        }
        const token op = next();
        if (op.kind != token_kind::declare) {
          fail(op.pos, "unexpected " + describe(op) + " in range: want \":=\"");
          return;
        }
        for (int i = 0; i < count; ++i) {
          if (names[i] == "$") {
            fail(first.pos, "cannot declare \"$\": it is the data the template was executed with");
            return;
          }
        }
        if (variables_ + 2 > max_variables) {
          fail(first.pos, "too many variables in one template (more than " +
                              std::to_string(max_variables) + ")");
          return;
        }
        if (count == 2) {
          pipe.key_slot = static_cast<std::int16_t>(variables_++);
        }
        pipe.slot = static_cast<std::int16_t>(variables_++);
      } else {
        unread(first);
      }
    }
    parse_commands(pipe, "range", token_kind::close);
    if (!failed_ && pipe.key_slot >= 0) {
      scope_.emplace_back(names[0], pipe.key_slot);
      scope_.emplace_back(names[1], pipe.slot);
    } else if (!failed_ && pipe.slot >= 0) {
      scope_.emplace_back(names[0], pipe.slot);
    }
  }

  void read_pipeline(pipeline& pipe, const char* where) {
    pipe.pos = static_cast<std::uint32_t>(peek().pos);
    base_ = pipe.pos;
    std::string_view declared;
    if (!parse_setting(pipe, declared)) {
      return;
    }
    parse_commands(pipe, where, token_kind::close);
    if (!declared.empty() && !failed_) {
      scope_.emplace_back(declared, pipe.slot);
    }
  }

  /// Reads the commands of a pipeline up to and including `last` ("}}", or ")" inside
  /// parentheses).
  void parse_commands(pipeline& pipe, const char* where, token_kind last) {
    // A pipeline in parentheses is read while the one around it is: each depth has its own
    // vectors, kept from one pipeline to the next so that reading one allocates nothing.
    if (pipe_depth_ == scratch_.size()) {
      scratch_.emplace_back();
    }
    const bool outermost = pipe_depth_ == 0;
    const stores_mark before = outermost ? stores_where() : stores_mark{};
    if (outermost) {
      reads_variable_ = false;
    }
    std::vector<command>& commands = scratch_[pipe_depth_++].commands;
    parse_commands(commands, where, last);
    --pipe_depth_;
    pipe.commands = file_.commands.take(commands);
    if (outermost && !failed_ && !reads_variable_) {
      share_commands(pipe, before);
    }
  }

  /// Where the file's stores of commands, operands, names and strings stand.
  struct stores_mark {
    run_store<command>::mark commands;
    run_store<operand>::mark operands;
    run_store<std::string_view>::mark names_read;
    std::size_t names = 0;
  };
  stores_mark stores_where() const {
    return {file_.commands.where(), file_.operands.where(), file_.names_read.where(),
            file_.names.size()};
  }

  /// Makes the node's pipeline `pipe`, just read, share the commands of the first one of the
  /// same text, giving back what reading it took (since `before`): a template that writes
  /// the same value many times keeps its commands once. Its positions are counted from the
  /// pipeline's start, so the same text means the same commands; a variable's slot depends on
  /// the scope, so a pipeline that reads one keeps its own.
  void share_commands(pipeline& pipe, const stores_mark& before) {
    const std::string_view text =
        std::string_view(file_.text).substr(pipe.pos, last_end_ - pipe.pos);
    const auto [it, added] = shared_.try_emplace(text, pipe.commands);
    if (added) {
      return;
    }
    file_.commands.drop_since(before.commands);
    file_.operands.drop_since(before.operands);
    file_.names_read.drop_since(before.names_read);
    file_.names.resize(before.names);
    pipe.commands = it->second;
  }

  void parse_commands(std::vector<command>& commands, const char* where, token_kind last) {
    for (;;) {
      command& cmd = commands.emplace_back();
      std::vector<operand>& args = scratch_[pipe_depth_ - 1].args;
      // The arguments go to the file however the command ends, as the pipeline's commands do.
      struct keep_args {
        command& cmd;
        std::vector<operand>& args;
        run_store<operand>& store;
        keep_args(command& c, std::vector<operand>& a, run_store<operand>& s)
            : cmd(c), args(a), store(s) {}
        keep_args(const keep_args&) = delete;
        keep_args& operator=(const keep_args&) = delete;
        ~keep_args() { cmd.args = store.take(args); }
      } keep{cmd, args, file_.operands};
      const token t = next();
      if (failed_) {
        return;
      }
      cmd.pos = static_cast<std::uint32_t>(t.pos - base_);
      if (t.kind == token_kind::close || t.kind == token_kind::pipe ||
          t.kind == token_kind::right_paren) {
        fail(t.pos, std::string("missing value in ") + where);
        return;
      }
      const function_entry* fn = nullptr;
      if (t.kind == token_kind::identifier && t.text == "nil") {
        // nil is an argument, never a value of its own to write or test.
        fail(t.pos, "nil is not a command");
        return;
      }
      function_entry own{};  // fn, for a function of the program's
      if (t.kind == token_kind::identifier && t.text != "true" && t.text != "false") {
        fn = find_function(t.text);
        if (fn == nullptr && own_ != nullptr) {
          if (const auto it = own_->find(t.text); it != own_->end()) {
            const int arity = static_cast<int>(it->second.arity);
            own = {it->first, function::own, arity, arity};
            fn = &own;
            cmd.program = &it->second;
          }
        }
        if (fn == nullptr) {
          fail(t.pos, is_keyword(t.text) ? "unexpected \"" + std::string(t.text) + "\" in " + where
                                         : "function \"" + std::string(t.text) + "\" not defined");
          return;
        }
        cmd.fn = fn->fn;
      } else if (commands.size() > 1) {
        fail(t.pos, "cannot pipe into " + describe(t) + ": only functions take arguments");
        return;
      } else if (!parse_operand(t, args.emplace_back())) {
        return;
      }
      // Arguments up to "|" or "}}".
      for (;;) {
        const token& a = peek();
        if (failed_) {
          return;
        }
        if (a.kind == token_kind::close || a.kind == token_kind::pipe ||
            a.kind == token_kind::right_paren || a.kind == token_kind::eof) {
          break;
        }
        const token arg = next();
        if (fn == nullptr) {
          fail(arg.pos, "unexpected " + describe(arg) + " after " + describe(t) +
                            ": only functions take arguments");
          return;
        }
        if (!parse_operand(arg, args.emplace_back())) {
          return;
        }
      }
      if (fn != nullptr) {
        const int given = static_cast<int>(args.size()) + (commands.size() > 1 ? 1 : 0);
        if (given < fn->min_args || (fn->max_args >= 0 && given > fn->max_args)) {
          std::string want = std::to_string(fn->min_args);
          if (fn->max_args < 0) {
            want = "at least " + want;
          } else if (fn->max_args != fn->min_args) {
            want += " to " + std::to_string(fn->max_args);
          }
          fail(t.pos, "wrong number of arguments for " + std::string(fn->name) + ": want " + want +
                          ", got " + std::to_string(given));
          return;
        }
      }
      const token end = next();
      if (failed_) {
        return;
      }
      if (end.kind == last) {
        return;
      }
      if (end.kind != token_kind::pipe) {
        fail(end.pos, "unexpected " + describe(end) + " in " + where);
        return;
      }
    }
  }

  /// Splits the names of a field token ".A.B" into `path`.
  void add_path(std::string_view field, std::span<const std::string_view>& path) {
    std::string_view rest = field.substr(1);
    for (;;) {
      const std::size_t dot = rest.find('.');
      names_.emplace_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(dot + 1);
    }
    path = file_.names_read.take(names_);
  }

  /// Reads the field names written right after a variable or ")" ending at `end`, if any.
  void parse_field_of(std::size_t end, operand& op) {
    const token& t = peek();
    if (!failed_ && t.kind == token_kind::field && t.pos == end) {
      add_path(next().text, op.path);
    }
  }

  bool parse_operand(const token& t, operand& op) {
    op.pos = static_cast<std::uint32_t>(t.pos - base_);
    switch (t.kind) {
    case token_kind::dot: op.k = operand::kind::dot; return true;
    case token_kind::field:
      op.k = operand::kind::field;
      add_path(t.text, op.path);
      return true;
    case token_kind::variable: {
      op.k = operand::kind::variable;
      op.text = t.text;
      reads_variable_ = true;
      if (t.text != "$") {
        op.number = find_variable(t.text);
        if (op.number < 0) {
          return fail(t.pos, "undefined variable \"" + std::string(t.text) + "\"");
        }
      } else {
        op.number = 0;
        uses_root_ = true;
      }
      parse_field_of(t.pos + t.text.size(), op);
      return !failed_;
    }
    case token_kind::left_paren: {
      if (!enter(t.pos)) {
        return false;
      }
      op.k = operand::kind::pipeline;
      op.sub = std::make_unique<pipeline>();
      op.sub->pos = static_cast<std::uint32_t>(peek().pos - base_);
      parse_commands(*op.sub, "parenthesized pipeline", token_kind::right_paren);
      --depth_;
      if (failed_) {
        return false;
      }
      // The ")" was the last token read: a field written right after it is a field of P.
      parse_field_of(last_end_, op);
      return !failed_;
    }
    case token_kind::string:
    case token_kind::raw_string: {
      op.k = operand::kind::string;
      std::string& decoded = file_.names.emplace_back();
      if (!unquote(t, decoded)) {
        return false;
      }
      op.text = decoded;
      return true;
    }
    case token_kind::number: {
      number_literal n;
      if (std::string problem = read_number(t.text, n); !problem.empty()) {
        return fail(t.pos, std::move(problem));
      }
      if (n.floating) {
        op.k = operand::kind::floating;
        op.number = std::bit_cast<std::int64_t>(n.real);
        return true;
      }
      op.k = operand::kind::integer;
      op.number = n.integer;
      return true;
    }
    case token_kind::character: {
      // A character constant is its code point, an integer.
      op.k = operand::kind::integer;
      if (std::string problem = read_character(t.text, op.number); !problem.empty()) {
        return fail(t.pos, std::move(problem));
      }
      return true;
    }
    case token_kind::identifier:
      if (t.text == "true" || t.text == "false") {
        op.k = operand::kind::boolean;
        op.flag = t.text == "true";
        return true;
      }
      if (t.text == "nil") {
        op.k = operand::kind::nil;
        return true;
      }
      break;
    default: break;
    }
    return fail(t.pos, "unexpected " + describe(t) + " in command");
  }

  /// Decodes a quoted or raw string token.
  bool unquote(const token& t, std::string& out) {
    const std::string_view body = t.text.substr(1, t.text.size() - 2);
    if (t.kind == token_kind::raw_string) {
      out.assign(body);
      return true;
    }
    out.clear();
    for (std::size_t i = 0; i < body.size(); ++i) {
      const char c = body[i];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const std::size_t at = t.pos + 1 + i;
      if (++i >= body.size()) {
        return fail(at, "unterminated escape in quoted string");
      }
      const char e = body[i];
      switch (e) {
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case '\'': out.push_back('\''); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t count = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + count >= body.size()) {
          return fail(at, "bad escape in quoted string: \\" + show_byte(e) + " needs " +
                              std::to_string(count) + " hex digits");
        }
        std::uint32_t v = 0;
        for (std::size_t k = 1; k <= count; ++k) {
          const int h = hex_value(body[i + k]);
          if (h < 0) {
            return fail(at, "bad escape in quoted string: \\" + show_byte(e) + " needs " +
                                std::to_string(count) + " hex digits");
          }
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        i += count;
        if (e == 'x') {
          out.push_back(static_cast<char>(v));
        } else if (v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) {
          return fail(at, "bad escape in quoted string: not a Unicode scalar value");
        } else {
          text::append_utf8(out, static_cast<char32_t>(v));
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // Three octal digits, as in C.
          std::uint32_t v = 0;
          std::size_t k = 0;
          for (; k < 3 && i + k < body.size() && body[i + k] >= '0' && body[i + k] <= '7'; ++k) {
            v = v * 8 + static_cast<std::uint32_t>(body[i + k] - '0');
          }
          if (k != 3 || v > 255) {
            return fail(at, "bad escape in quoted string: octal needs three digits up to \\377");
          }
          i += 2;
          out.push_back(static_cast<char>(v));
          break;
        }
        return fail(at, "unknown escape in quoted string: \\" + show_byte(e));
      }
    }
    return true;
  }

  /// The most variables one template may declare.
  static constexpr std::uint32_t max_variables = 10000;
  static_assert(max_variables <= INT16_MAX, "a pipeline holds its slots in 16 bits");

  source_file& file_;
  lexer lex_;
  failure& failure_;
  /// The program's own functions, or null.
  const function_table* own_;
  token ahead_[2];
  int ahead_count_ = 0;
  bool failed_ = false;
  int depth_ = 0;
  std::size_t stop_pos_ = 0;
  /// Where the last token taken by next() ends.
  std::size_t last_end_ = 0;
  /// The variables in scope, innermost last, with their slots.
  std::vector<std::pair<std::string_view, std::int32_t>> scope_;
  std::vector<std::string_view> names_;  ///< the names of the field path being read
  /// The commands and arguments being read, by depth of parentheses (see parse_commands).
  struct pipeline_scratch {
    std::vector<command> commands;
    std::vector<operand> args;
  };
  std::deque<pipeline_scratch> scratch_;
  std::size_t pipe_depth_ = 0;
  /// Where the pipeline of the node being read starts: its commands and operands count their
  /// positions from there.
  std::size_t base_ = 0;
  /// Whether the node's pipeline being read reads a variable.
  bool reads_variable_ = false;
  /// The commands of the node pipelines read so far that read no variable, by their text.
  std::unordered_map<std::string_view, std::span<const command>> shared_;
  /// The pipelines kept so far that set no variable, by their commands and position.
  std::map<std::pair<const command*, std::uint32_t>, std::uint32_t> shared_pipelines_;
  /// The slots the template being parsed has used so far: $ has the first, each declaration
  /// one after it.
  std::uint32_t variables_ = 1;
  /// Whether the template being parsed reads $.
  bool uses_root_ = false;
  /// How many range bodies the parser is in, within the template being parsed.
  int ranges_ = 0;

  /// The slots a template needs when it runs: none unless it reads a variable.
  std::uint32_t frame_size() const { return variables_ == 1 && !uses_root_ ? 0 : variables_; }
};

}  // namespace

bool parse_source(source_file& file, failure& why, const function_table* own) {
  if (file.text.size() > max_file_size) {
    why.pos = 0;
    why.text = "file of " + std::to_string(file.text.size()) + " bytes is larger than " +
               std::to_string(max_file_size) + " bytes, the most a template file may hold";
    return false;
  }
  parser p(file, why, own);
  return p.parse();
}

std::unique_ptr<source_file> parse_file(std::string_view name, std::string_view text, failure& why,
                                        const function_table* own) {
  auto file = std::make_unique<source_file>();
  file->name.assign(name);
  file->text.assign(text);
  if (!parse_source(*file, why, own)) {
    return nullptr;
  }
  return file;
}

bool is_builtin_function(std::string_view name) {
  return find_function(name) != nullptr;
}

bool is_reserved_word(std::string_view name) {
  return is_keyword(name) || name == "true" || name == "false" || name == "nil";
}

}  // namespace tmpl::detail
