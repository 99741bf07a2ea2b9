// The escaped forms of values already written during one execution. Pages write the same
// field many times, often in the same context (a name in the title, a heading and an
// attribute): the second time, the escaped bytes are copied instead of read and escaped again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tmpl::detail {

/// A small table from a value written (a field path through an escaper chain, known by the
/// number the preparation gave the pair, read from one record) to where its output lies in
/// the output buffer. The record is not changed during an execution, so the same path of the
/// same record gives the same bytes. An output is found again only while the buffer still
/// holds it: each entry carries the buffer's generation, which changes whenever the buffer is
/// emptied.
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

  /// The output kept for `from`, if the buffer of generation `generation` still holds it.
  std::optional<std::string_view> find(const source& from, std::uint64_t generation) const {
    const std::size_t slot = from.key % slots;
    if ((used_ >> slot & 1U) == 0) {
      return std::nullopt;
    }
    const entry& e = entries_[slot];
    if (e.record != from.record || e.key != from.key || e.generation != generation) {
      return std::nullopt;
    }
    return std::string_view(e.out, e.out_size);
  }

  /// Remembers that `from` was written as `out`, in the buffer of generation `generation`, in
  /// place of whatever had the same slot.
  void keep(const source& from, std::string_view out, std::uint64_t generation) {
    const std::size_t slot = from.key % slots;
    entries_[slot] = entry{from.record, from.key, generation, out.data(), out.size()};
    used_ |= std::uint64_t{1} << slot;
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
    std::uint64_t generation;
    const char* out;
    std::size_t out_size;
  };

  std::uint64_t used_ = 0;
  std::array<entry, slots> entries_;
};

}  // namespace tmpl::detail
