// The escaped forms of values already written during one execution. Pages write the same
// field many times, often in the same context (a name in the title, a heading and an
// attribute): the second time, the escaped bytes are copied instead of escaped again.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tmpl/chain.hpp"

namespace tmpl::detail {

/// A small direct-mapped table from (input bytes, escaper chain) to where the output written
/// for them lies in the output buffer. An input is known by its address and length only: the
/// caller offers only inputs whose bytes cannot change during the execution (fields of the
/// record and text of the template, never results computed into scratch space). An output is
/// found again only while the buffer still holds it: each entry carries the buffer's
/// generation, which changes whenever the buffer is emptied.
class value_memo {
 public:
  /// A chain as one word, equal for equal chains. Built from loads alone: a word copied
  /// from the chain's six bytes through memory would be stored in parts and loaded whole,
  /// which stalls the load.
  static std::uint64_t key_of(const escaper_chain& chain) {
    static_assert(sizeof chain.steps == sizeof(std::uint32_t));
    std::uint32_t steps = 0;
    std::memcpy(&steps, chain.steps.data(), sizeof steps);
    return steps | std::uint64_t{chain.size} << 32 |
           std::uint64_t{static_cast<std::uint8_t>(chain.how)} << 40;
  }

  /// The output kept for `in` escaped by the chain of key `chain`, if the buffer of
  /// generation `generation` still holds it.
  std::optional<std::string_view> find(std::string_view in, std::uint64_t chain,
                                       std::uint64_t generation) const {
    const std::size_t slot = slot_of(in, chain);
    if ((used_ >> slot & 1U) == 0) {
      return std::nullopt;
    }
    const entry& e = entries_[slot];
    if (e.in != in.data() || e.in_size != in.size() || e.chain != chain ||
        e.generation != generation) {
      return std::nullopt;
    }
    return std::string_view(e.out, e.out_size);
  }

  /// Remembers that `in` escaped by the chain of key `chain` was written as `out`, in the
  /// buffer of generation `generation`, in place of whatever had the same slot.
  void keep(std::string_view in, std::uint64_t chain, std::string_view out,
            std::uint64_t generation) {
    const std::size_t slot = slot_of(in, chain);
    entries_[slot] = entry{in.data(), in.size(), chain, generation, out.data(), out.size()};
    used_ |= std::uint64_t{1} << slot;
  }

 private:
  static constexpr std::size_t slots = 64;

  // Plain words, left uninitialised until kept: a slot is read only when `used_` says so,
  // and clearing the table for every execution would cost more than it saves on small pages.
  struct entry {
    const char* in;
    std::size_t in_size;
    std::uint64_t chain;
    std::uint64_t generation;
    const char* out;
    std::size_t out_size;
  };

  static std::size_t slot_of(std::string_view in, std::uint64_t chain) {
    const std::uint64_t h = (std::bit_cast<std::uintptr_t>(in.data()) ^ in.size() << 40 ^ chain) *
                            0x9E3779B97F4A7C15ULL;
    return h >> 58;
  }

  std::uint64_t used_ = 0;
  std::array<entry, slots> entries_;
};

}  // namespace tmpl::detail
