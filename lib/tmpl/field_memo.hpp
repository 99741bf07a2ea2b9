// What a prepared template remembers about the fields its pipelines read, so that execution
// need not search a record type's fields by name each time: the memo word, its one encoding,
// and where a pipeline's memos lie. The analysis allocates the memos, execution reads and
// writes them (field_read.hpp); both go by the layout given here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tmpl/ast.hpp"
#include "tmpl/fields.hpp"

namespace tmpl::detail {

/// What one memo says: the record type it was written for, and how a field of that type is
/// read: a text member (`kind` string or string_view) at offset `where` from the record, or
/// (`kind` none) the field of index `where` among the type's fields, read through its table.
struct memo_entry {
  std::uint32_t type = 0;
  member_text kind = member_text::none;
  std::uint32_t where = 0;

  /// The largest offset a memo can hold.
  static constexpr std::uint64_t max_offset = (std::uint64_t{1} << 30) - 1;

  /// The word for this entry: (type << 32) | (where << 2) | kind; 0, no type, is an empty memo.
  constexpr std::uint64_t word() const {
    return std::uint64_t{type} << 32 | std::uint64_t{where} << 2 | static_cast<std::uint64_t>(kind);
  }
  static constexpr memo_entry of(std::uint64_t word) {
    const auto low = static_cast<std::uint32_t>(word);
    return {static_cast<std::uint32_t>(word >> 32), static_cast<member_text>(low & 3U), low >> 2};
  }
};

/// A memo, written and read by concurrent executions: a single atomic word, so that a reader
/// sees one whole entry. A reader decodes the word it loaded once, never loading it again.
struct field_memo {
  mutable std::atomic<std::uint64_t> word{0};

  memo_entry load() const { return memo_entry::of(word.load(std::memory_order_relaxed)); }
  void store(const memo_entry& e) const { word.store(e.word(), std::memory_order_relaxed); }
};

// The memos of a pipeline lie in one block: one per field name, the names of each operand in
// turn, command after command; a parenthesised pipeline's own block comes before the names
// after it. A pipeline that is a single field path has one more after them, for the whole
// path.

inline std::size_t names_in(const pipeline& pipe);

/// How many memos operand `op` takes.
inline std::size_t names_in(const operand& op) {
  return op.path.size() + (op.sub != nullptr ? names_in(*op.sub) : 0);
}

/// How many field names `pipe` reads, parenthesised pipelines included.
inline std::size_t names_in(const pipeline& pipe) {
  std::size_t names = 0;
  for (const command& cmd : pipe.commands) {
    for (const operand& op : cmd.args) {
      names += names_in(op);
    }
  }
  return names;
}

/// How many memos the block of `pipe` holds; `single_path` when it is a single field path.
inline std::size_t memo_block_size(const pipeline& pipe, bool single_path) {
  const std::size_t names = names_in(pipe);
  return names == 0 ? 0 : names + (single_path ? 1 : 0);
}

/// Where the memos of argument `i` of `cmd` start, counted from the command's first memo;
/// with `i` its argument count, where the next command's memos start.
inline std::size_t memos_before(const command& cmd, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < i && k < cmd.args.size(); ++k) {
    n += names_in(cmd.args[k]);
  }
  return n;
}

/// The memo of the whole path in the block `memos` of a single field path of `names` names.
inline field_memo* whole_path_memo(field_memo* memos, std::size_t names) {
  return memos + names;
}

}  // namespace tmpl::detail
