// Reading the fields of records during execution, by name, with what the memos remember
// (field_memo.hpp): the one place that writes and reads memo words. The usual reads, a text
// member at a remembered offset, are inline; the search and the rarer kinds are out of line.
#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "tmpl/field_memo.hpp"
#include "tmpl/fields.hpp"

namespace tmpl::detail {

/// The text member of kind `kind` (string or string_view) at `offset` in `object`.
[[gnu::always_inline]] inline std::string_view text_at(const void* object, std::uint32_t offset,
                                                       member_text kind) {
  const char* const member = static_cast<const char*>(object) + offset;
  return kind == member_text::string
             ? std::string_view(*std::launder(reinterpret_cast<const std::string*>(member)))
             : *std::launder(reinterpret_cast<const std::string_view*>(member));
}

/// Makes `v` the string `s`, as make_value() does, field by field.
[[gnu::always_inline]] inline void set_string(value& v, std::string_view s) {
  v.k = value::kind::string;
  v.b = false;
  v.p = s.data();
  v.n = s.size();
  v.type = nullptr;
}

/// read_field() for what the inline part does not read: a std::string_view member that
/// `word` (the memo's word as read_field() loaded it) holds, or a field to search for and
/// remember.
bool read_other_field(const value& rec, const std::string_view* name, const field_memo& memo,
                      std::uint64_t word, value& result);

/// Reads the field `*name` of the record `rec` into `result` (which may be `rec` itself);
/// false when its type has no such field. The field `memo` remembers is read without
/// searching, and a std::string member, the usual field, straight from the record.
[[gnu::always_inline]] inline bool read_field(const value& rec, const std::string_view* name,
                                              const field_memo& memo, value& result) {
  const std::uint64_t word = memo.word.load(std::memory_order_relaxed);
  const memo_entry seen = memo_entry::of(word);
  if (seen.type == rec.type->id) {
    if (seen.kind == member_text::string) {
      set_string(result, text_at(rec.p, seen.where, member_text::string));
      return true;
    }
    if (seen.kind == member_text::none) {
      rec.type->fields[seen.where].get(rec.p, result);
      return true;
    }
  }
  return read_other_field(rec, name, memo, word, result);
}

/// Where the field path `path` from the record `dot` ends, found and remembered for the dot's
/// type in `memo` (the pipeline's whole-path memo): the text member the path ends at, when it
/// lies at one offset from the dot (through records held by value, of fixed layout); else
/// kind none, and the path is to be walked, which says what went wrong if anything does.
memo_entry find_path_end(const value& dot, std::span<const std::string_view> path,
                         const field_memo& memo);

/// Reads the field path `path` from the record `dot` into `s` when `whole` (its whole-path
/// memo) says, or finds, that it ends at a text member at one offset from the dot: no walk.
/// False when it does not, and the path is to be walked.
[[gnu::always_inline]] inline bool read_whole_path(const field_memo& whole,
                                                   std::span<const std::string_view> path,
                                                   const value& dot, std::string_view& s) {
  memo_entry e = whole.load();
  if (e.type != dot.type->id) {
    e = find_path_end(dot, path, whole);
  }
  if (e.kind == member_text::none) {
    return false;
  }
  s = text_at(dot.p, e.where, e.kind);
  return true;
}

}  // namespace tmpl::detail
