// The parsed form of templates: plain records in vectors, immutable once parsing is done, so
// that any number of executions may read them at once. Positions are byte offsets into the
// source text of the file the template came from; lines are computed only for error messages.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tmpl::detail {

/// The functions a command may call.
enum class function : std::uint8_t {
  none,   ///< the command is a single value
  not_,   ///< not
  and_,   ///< and
  or_,    ///< or
  eq,     ///< eq
  ne,     ///< ne
  lt,     ///< lt
  le,     ///< le
  gt,     ///< gt
  ge,     ///< ge
  len,    ///< len
  print,  ///< print
  index,  ///< index
  slice,  ///< slice

  // Text made of the arguments: formatted, or escaped for one place.
  println,   ///< println
  printf,    ///< printf
  html,      ///< html
  js,        ///< js
  urlquery,  ///< urlquery
  own,       ///< a function of the program's own (command::program)
};

/// The largest file a set parses, in bytes: positions and the pieces prepared from it are
/// counted in 32 bits.
inline constexpr std::size_t max_file_size = 0xffffffffU;

struct pipeline;
struct program_function;

/// One value written in a command.
struct operand {
  enum class kind : std::uint8_t {
    dot,       ///< .
    field,     ///< .A or .A.B (path holds the names)
    string,    ///< "..." or `...` (text holds the decoded bytes)
    boolean,   ///< true, false
    integer,   ///< 42, -7, 'a'
    floating,  ///< 1.5, 1e3, .5, 0x1p-2 (number: the bits of the double)
    nil,       ///< nil
    variable,  ///< $ or $x, then the names of path when it is $x.A.B (number: the slot, 0 for
               ///< $; text: the name as written)
    pipeline,  ///< (P), then the names of path when it is (P).A.B (sub: P)
  };
  kind k = kind::dot;
  bool flag = false;
  /// Counted from the start of the action's pipeline (pipeline::pos of the node's), so that
  /// actions of the same text share one set of commands.
  std::uint32_t pos = 0;
  std::int64_t number = 0;
  std::string_view text;  ///< a view into the file's text, or a string the file's names hold
  std::span<const std::string_view> path;  ///< names held by the file, views into its text
  std::unique_ptr<pipeline> sub;
};

/// A function call with its arguments, or a single value (fn == none, one argument).
struct command {
  function fn = function::none;
  std::uint32_t pos = 0;  ///< counted from the start of the action's pipeline, as operand::pos
  std::span<const operand> args;              ///< held by the file
  const program_function* program = nullptr;  ///< when fn is own
};

/// Commands joined by "|": each command after the first receives the result of the one
/// before as its last argument.
struct pipeline {
  /// Held by the file, and shared by the pipelines of the file that have the same text and
  /// read no variable.
  std::span<const command> commands;
  /// For the pipeline of a node, counted from the node's pos, so that the nodes of the same
  /// text share one pipeline; for one in parentheses, counted from the start of the node's,
  /// as operand::pos.
  std::uint32_t pos = 0;
  /// {{$x := P}} declares (slot the new variable's), {{$x = P}} assigns (slot the
  /// variable's); -1 when the pipeline sets no variable. In {{range $i, $e := P}}, slot is
  /// $e's and key_slot $i's.
  /// 16 bits each, as a template has at most 10000 variables: with them the pipeline, which
  /// every node holds, is 24 bytes.
  std::int16_t slot = -1;
  std::int16_t key_slot = -1;
};

struct node;

/// What an if, with, range or call has beside its node, held apart so that the many text and
/// action nodes do not carry it: the pipeline, the bodies of an if, with or range, the name a
/// call calls.
struct structure {
  std::uint32_t pipe = 0;  ///< an index in source_file::pipelines, when the node has_pipe
  std::string_view name;   ///< for a call, the called template's name, held by the file's names
  std::vector<node> body;
  std::vector<node> else_body;
};

/// One element of a template body: 16 bytes, as a template dense with values has one for each.
/// What it holds beside its text lies in the file's tables (see source_file), reached by `ref`.
struct node {
  enum class kind : std::uint8_t {
    text,       ///< template text (text)
    action,     ///< {{pipeline}}: a value written to the output, or a variable set by it
    if_,        ///< {{if pipe}}body{{else}}else_body{{end}}
    with,       ///< {{with pipe}}body{{else}}else_body{{end}}
    call,       ///< {{template "name" pipe}} (has_pipe false when no value is passed)
    range,      ///< {{range pipe}}body{{else}}else_body{{end}}
    break_,     ///< {{break}}, inside a range body
    continue_,  ///< {{continue}}, inside a range body
  };
  kind k = kind::text;
  /// Whether the node has a pipeline: always but for a call that passes no value, and break
  /// and continue.
  bool has_pipe = false;
  /// The template text just before an action, if, with, range, break or continue is held by
  /// that node (text_pos, text_size) rather than by a text node of its own: the usual
  /// text-then-action pair is one node.
  bool has_lead = false;
  /// With lead text, the bytes between its end and the node's "{{" (trimmed space, a
  /// comment): at most 255, as text farther off stays a node of its own.
  std::uint8_t gap = 0;
  /// 32 bits: a file holds at most max_file_size bytes. A text node's text, or the lead
  /// text: where it lies in the file's text. Another node without lead text has text_size 0
  /// and text_pos where its "{{" is.
  std::uint32_t text_pos = 0;
  std::uint32_t text_size = 0;
  /// An action's pipeline, an index in source_file::pipelines; for an if, with, range or call,
  /// its index in source_file::structures.
  std::uint32_t ref = 0;

  /// Where the node lies in the file: a text node's text, any other's "{{".
  std::uint32_t pos() const { return k == kind::text ? text_pos : text_pos + text_size + gap; }
};
static_assert(sizeof(node) == 16);

struct source_file;

/// One named template: the top level of a file, a {{define}} or the default body of a {{block}}.
struct template_def {
  enum class kind : std::uint8_t { file, define, block };
  kind k = kind::file;
  /// True when the body holds nothing but white space, so that another body may replace it.
  bool empty = true;
  std::string name;
  std::size_t pos = 0;      ///< where the definition starts ({{define}} or {{block}})
  std::size_t end_pos = 0;  ///< where it ends ({{end}}, or the end of the file)
  /// The slots of variables the body needs when it runs: $ and then one for each
  /// declaration; 0 when the body reads no variable.
  std::uint32_t variables = 0;
  std::vector<node> body;
  const source_file* file = nullptr;
};

/// Runs of records that stay where they are: each run lies in one chunk, the chunks doubling
/// up to `most`, so that the many one-element runs (the command of {{.A}}, its operand, its
/// path) cost no allocation of their own.
template <class T>
class run_store {
 public:
  /// Moves the items of `items` into the store, as one run; `items` keeps no items.
  /// Where the store stands, to go back to by drop_since().
  struct mark {
    std::size_t chunks;
    std::size_t chunk;
    std::size_t room;
  };
  mark where() const { return {chunks_.size(), chunk_, room_}; }

  /// Gives back the room of the runs taken since `m` (their items stay until overwritten).
  void drop_since(const mark& m) {
    chunks_.resize(m.chunks);
    chunk_ = m.chunk;
    room_ = m.room;
  }

  std::span<const T> take(std::vector<T>& items) {
    const std::size_t n = items.size();
    if (n == 0) {
      return {};
    }
    if (n > room_) {
      chunk_ = std::max(n, std::min(most, chunk_ == 0 ? std::size_t{16} : 2 * chunk_));
      chunks_.push_back(std::make_unique<T[]>(chunk_));
      room_ = chunk_;
    }
    T* run = chunks_.back().get() + (chunk_ - room_);
    std::move(items.begin(), items.end(), run);
    room_ -= n;
    items.clear();
    return {run, n};
  }

 private:
  static constexpr std::size_t most = 1024;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t chunk_ = 0;
  std::size_t room_ = 0;
};

/// The text of one parsed file and the templates it holds; the first is the file's own.
struct source_file {
  std::string name;
  std::string text;
  /// The template names the file's calls name and its quoted strings, decoded.
  std::deque<std::string> names;
  std::vector<std::unique_ptr<template_def>> templates;
  /// The commands, operands and field names of the templates' pipelines.
  run_store<command> commands;
  run_store<operand> operands;
  run_store<std::string_view> names_read;
  /// The pipelines of the nodes, those of the same text and no variable shared.
  std::vector<pipeline> pipelines;
  /// What the if, with, range and call nodes hold beside their node.
  std::deque<structure> structures;

  /// The text of `n`, a text node, or the lead text of another.
  std::string_view text_of(const node& n) const {
    return std::string_view(text).substr(n.text_pos, n.text_size);
  }
  /// The pipeline of `n`, which has one.
  const pipeline& pipe_of(const node& n) const {
    return pipelines[n.k == node::kind::action ? n.ref : structures[n.ref].pipe];
  }
  const structure& structure_of(const node& n) const { return structures[n.ref]; }
};

/// Why a stage stopped (parsing, analysis or execution), and where: what each stage returns
/// beside its result, and what set turns into the public error.
struct failure {
  /// The template it happened in; null while parsing, when the file alone says where.
  const template_def* def = nullptr;
  std::size_t pos = 0;  ///< byte offset in the file
  std::string text;     ///< what went wrong, lower case, no final full stop
};

/// The 1-based line of byte offset `pos` in `text`.
int line_of(std::string_view text, std::size_t pos);

/// The 1-based column of byte offset `pos` in its line of `text`, counted in characters: a
/// well-formed UTF-8 sequence or a byte that is not one counts one.
int column_of(std::string_view text, std::size_t pos);

/// The line of `text` that holds byte offset `pos`, without its line break.
std::string_view line_around(std::string_view text, std::size_t pos);

}  // namespace tmpl::detail
