// The prepared form of templates, which the analysis writes and execution walks: for each
// template and start context, the text to write and the values to evaluate with the escaper
// chain chosen for each.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/ast.hpp"
#include "tmpl/browser/context.hpp"
#include "tmpl/chain.hpp"
#include "tmpl/field_memo.hpp"

namespace tmpl::detail {

struct prepared_template;

/// The pipeline of a piece as execution reads it.
struct pipe_view {
  /// The pipeline; null for a call that passes no value.
  const pipeline* pipe = nullptr;
  /// Its only operand when it is a single value without functions (the usual {{.Field}}),
  /// which execution reads without walking the commands.
  const operand* single = nullptr;
  /// The names of `single` when it is a field path, held here to spare execution a step.
  std::span<const std::string_view> path;
  /// The pipeline's block of memos, laid out as field_memo.hpp says; null when it reads no
  /// field.
  field_memo* memos = nullptr;
  // A value reads the first, a call the second: one word serves both.
  union {
    /// For a value whose pipeline is a field path, the block's memo of the whole path (see
    /// find_path_end()); null for other pipelines.
    field_memo* whole_path = nullptr;
    /// For a call, the template it runs.
    const prepared_template* callee;
  };
};

/// How a piece evaluates its pipeline and writes its value: what the pieces of a template
/// that evaluate the same pipeline from the same dot into the same place share, a dense
/// template having thousands of {{.A}}. Held apart, it takes a piece from 88 bytes to 24 (a
/// dense 100 MB template from 10.5x its size to 3.6x) and costs a value not copied from the
/// memo one load: 5 % of the 2 KB page's time and 4 % of the example's, 1 % less on the dense
/// one, for 22, 2 and -487 instructions (compare.sh, medians of 5 paired runs, fe3dcc8 to
/// e4dbc72).
struct piece_site {
  escaper_chain chain;
  /// The pipeline's last command is html, js or urlquery where the value's chain escapes for
  /// that same place: the command only joins its arguments, and the chain escapes them once.
  bool plain_last = false;
  pipe_view pipe;
};

/// One step of a prepared template: 24 bytes, as a dense template has one for each value.
struct piece {
  enum class kind : std::uint8_t {
    text,    ///< write the file's text [begin, begin + size)
    value,   ///< evaluate the pipe, write it escaped by chain, then text [begin, begin + size)
    if_,     ///< evaluate the pipe; when false go to else_begin
    with,    ///< evaluate the pipe; when true run [this + 1, else_begin - 1) with it as dot, then
             ///< go to end; when false go to else_begin
    jump,    ///< go to end (closes the first branch of an if or with)
    call,    ///< run callee with the pipe's value (or no value) as dot
    set,     ///< evaluate the pipe into its variable
    range,   ///< evaluate the pipe; for each element run [this + 1, else_begin - 1) with it as
             ///< dot, then go to end; with no element go to else_begin
    break_,  ///< leave the innermost range body and its range
    continue_,  ///< leave the innermost range body for the next element
  };
  kind k = kind::text;
  // 32 bits, as a file is at most max_file_size bytes: offsets into its text, and indexes
  // of pieces, of which there are fewer than bytes. Text and values have text, the others
  // but for jump an else branch: each kind names the pair its way.
  union {
    std::uint32_t begin = 0;
    std::uint32_t else_begin;
  };
  union {
    std::uint32_t size = 0;
    std::uint32_t end;
  };
  /// For a value whose pipeline is a field path: a number, never 0, that the values of the
  /// set share when their paths and escaper chains are equal, so that execution knows a
  /// value it has written from the same record before. 0 for other pipelines, and for a
  /// value that one execution cannot write twice from one record, which execution then
  /// neither looks up nor remembers. Held here, not by the site: a value copied from the
  /// memo then needs no look at its site, whose extra load cost 5 % of the example page's
  /// time (compare.sh, paired, on 5110919).
  std::uint32_t value_id = 0;
  /// What the pieces that evaluate a pipeline evaluate and how; null for text, jump, break
  /// and continue.
  const piece_site* site = nullptr;
};
static_assert(sizeof(piece) == 24);

/// A template prepared for one start context.
struct prepared_template {
  const template_def* def = nullptr;
  /// How many variables the template declares (its def's count, held here for calls).
  std::uint32_t variables = 0;
  /// The text the pieces' text offsets count into: the template's file, or `own_text` when
  /// the template joins text that lies apart in the file.
  const char* text = nullptr;
  std::string own_text;
  std::vector<piece> pieces;
  /// The byte offset in the template's file of each piece, for error messages: held apart
  /// from the pieces, which execution reads at every step.
  std::vector<std::uint32_t> positions;
  /// The sites the pieces point to; a deque, whose entries stay where they are.
  std::deque<piece_site> sites;
  /// The memos the pieces point into, a block per piece, the blocks packed into chunks that
  /// double up to memo_chunk_most, where one allocation per piece would cost more than the
  /// memos themselves.
  std::vector<std::unique_ptr<field_memo[]>> memos;
  std::size_t memo_chunk = 0;  ///< the size of the last chunk
  std::size_t memo_room = 0;   ///< the memos of the last chunk not yet given out

  static constexpr std::size_t memo_chunk_most = 4096;

  /// A block of `n` memos (n > 0), held until clear_memos().
  field_memo* add_memos(std::size_t n) {
    if (n > memo_room) {
      memo_chunk = std::max(n, std::min(memo_chunk_most, memo_chunk == 0 ? 16 : 2 * memo_chunk));
      memos.push_back(std::make_unique<field_memo[]>(memo_chunk));
      memo_room = memo_chunk;
    }
    field_memo* block = memos.back().get() + (memo_chunk - memo_room);
    memo_room -= n;
    return block;
  }

  void clear_memos() {
    memos.clear();
    memo_chunk = 0;
    memo_room = 0;
  }
};

/// Every template of a set by name.
using template_table = std::map<std::string, const template_def*, std::less<>>;

/// The prepared templates of a set. Written only under the set's lock; a prepared template,
/// once published, is never changed again (but for its memos), so executions read it without
/// the lock.
struct prepared_store {
  struct entry {
    const template_def* def;
    context start;
    context end;
    const prepared_template* prepared;
  };
  std::vector<std::unique_ptr<prepared_template>> templates;
  std::vector<entry> entries;
  /// The value_id of each field path and chain met so far: the chain's bytes, then the
  /// path's names each after a ".".
  std::map<std::string, std::uint32_t, std::less<>> value_ids;
  /// How many pieces of the published templates carry each value_id (by id).
  std::vector<std::uint32_t> value_id_uses;
};

/// The most copies of one template, one per start context.
inline constexpr std::size_t max_contexts_per_template = 32;

}  // namespace tmpl::detail
