// The escaped forms of values already written during one execution. Pages write the same
// field many times, often in the same context (a name in the title, a heading and an
// attribute): the second time, the escaped bytes are copied instead of read and escaped again.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace tmpl::detail {

/// A small table from a value written (a field path through an escaper chain, known by the
/// number the preparation gave the pair, read from one record) to its output. The record is
/// not changed during an execution, so the same path of the same record gives the same bytes.
///
/// An output is found where it was written in the output buffer, and before the buffer
/// hands its bytes on, the outputs that lie there are copied into the memo's own room
/// (save()): a page larger than the buffer would otherwise escape each value again after
/// every flush, and a page the buffer holds whole copies nothing. Against forgetting them,
/// buys 53512 -> 45752 instructions a render on the dense page (62 KB of output, four
/// flushes; paired time 0.86x, compare.sh HEAD . 41, load 4.8), 7050 -> 7029 on the 2 KB page
/// and 2333 -> 2337 on the example (compare.sh --instructions, on 6b4673c).
class value_memo {
 public:
  /// What names a written value: the record's address, and its type's id and the value's
  /// number in one word (a word, not two halves: halves stored apart and loaded as one word
  /// would stall the load). Against two halves compared apart, the word buys 6979 -> 6941
  /// instructions a render on the 2 KB page, 2326 -> 2307 on the example and 55027 -> 53513 on
  /// the dense one (compare.sh --instructions, on 686af96).
  struct source {
    const void* record;
    std::uint64_t key;

    source(const void* r, std::uint32_t type, std::uint32_t value)
        : record(r), key(std::uint64_t{type} << 32 | value) {}
  };

  /// The output kept for `from`, if any.
  std::optional<std::string_view> find(const source& from) const {
    const std::size_t slot = from.key % slots;
    if ((used_ >> slot & 1U) == 0) {
      return std::nullopt;
    }
    const entry& e = entries_[slot];
    if (e.record != from.record || e.key != from.key) {
      return std::nullopt;
    }
    return std::string_view(e.out, e.out_size);
  }

  /// Remembers that `from` was written as `out`, in the output buffer, in place of whatever
  /// had the same slot.
  void keep(const source& from, std::string_view out) {
    const std::size_t slot = from.key % slots;
    entries_[slot] = entry{from.record, from.key, out.data(), out.size()};
    used_ |= std::uint64_t{1} << slot;
  }

  /// Copies the outputs kept in [begin, end), bytes the output buffer is about to hand on and
  /// overwrite, into the memo's room. An output that does not fit in the room left is
  /// forgotten: that value is escaped again when it comes back.
  void save(const char* begin, const char* end) {
    for (std::uint64_t left = used_; left != 0; left &= left - 1) {
      entry& e = entries_[static_cast<std::size_t>(std::countr_zero(left))];
      // Compared as addresses, not pointers into one array: an output in the room lies in
      // another one.
      const auto at = reinterpret_cast<std::uintptr_t>(e.out);
      if (at < reinterpret_cast<std::uintptr_t>(begin) ||
          at >= reinterpret_cast<std::uintptr_t>(end)) {
        continue;
      }
      if (e.out_size > room_.size() - room_used_) {
        used_ &= ~(std::uint64_t{1} << std::countr_zero(left));
        continue;
      }
      char* const copy = room_.data() + room_used_;
      std::memcpy(copy, e.out, e.out_size);
      room_used_ += e.out_size;
      e.out = copy;
    }
  }

 private:
  /// Values numbered one after another take slots of their own (the low bits of the key
  /// are the number): a page of up to this many distinct values has no collisions at all.
  /// Against a multiplicative hash of the key, buys 6980 -> 6941 instructions a render on the
  /// 2 KB page, 2321 -> 2307 on the example and 54044 -> 53513 on the dense one (compare.sh
  /// --instructions, on 686af96).
  static constexpr std::size_t slots = 64;

  // Plain words, left uninitialised until kept: a slot is read only when `used_` says so,
  // and clearing the table for every execution would cost more than it saves on small pages.
  // Against a cleared table, buys 7195 -> 6941 instructions a render on the 2 KB page and
  // 2599 -> 2307 on the example, and costs 51750 -> 53513 on the value-dense one, where the
  // look at `used_` in every find outweighs the clearing (compare.sh --instructions, on
  // 686af96).
  struct entry {
    const void* record;
    std::uint64_t key;
    const char* out;
    std::size_t out_size;
  };

  /// Room for the outputs save() copies: those of a page's distinct values are short.
  static constexpr std::size_t room_size = 4096;

  std::uint64_t used_ = 0;
  // Beside used_, so that the two are cleared by one store: one instruction a render on each
  // page (2 KB 6924 -> 6923, compare.sh --instructions, on 3f76c70).
  std::size_t room_used_ = 0;
  std::array<entry, slots> entries_;
  std::array<char, room_size> room_;
};

}  // namespace tmpl::detail
