// The output buffer of an execution: rendered text gathered in a caller's array and handed to
// the sink in large pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tmpl/sink.hpp"
#include "tmpl/value_memo.hpp"

namespace tmpl::detail {

/// Output gathered in a caller's array and handed to a sink when the array is full and on
/// flush(), so that most writes are a bounds check and a copy. A piece larger than the array
/// goes to the sink as it is, without a copy. With a value memo, the outputs it keeps in the
/// array are saved into it before the array is handed on.
class out_buffer {
 public:
  out_buffer(char* data, std::size_t capacity, const sink& target,
             value_memo* memo = nullptr) noexcept
      : begin_(data), cur_(data), end_(data + capacity), target_(target), memo_(memo) {}
  out_buffer(const out_buffer&) = delete;
  out_buffer& operator=(const out_buffer&) = delete;

  void write(std::string_view piece) {
    const std::size_t n = piece.size();
    char* const at = cur_;
    if (n <= static_cast<std::size_t>(end_ - at)) {
      // The cursor moves before the copy: bytes stored through char pointers might alias it,
      // so after them it would have to be read back from memory.
      cur_ = at + n;
      copy(at, piece.data(), n);
      return;
    }
    write_long(piece);
  }

  /// write(a) then write(b), moving the cursor once when both fit. `b` is copied first: its
  /// size then need not outlive the copy of `a`, and the execution loop that inlines this, a
  /// value copied from the memo and the text after it, keeps it in a register instead of on
  /// the stack: 2 KB page 6975 -> 6924 instructions a render, example 2332 -> 2294, dense
  /// 47468 -> 44790 (compare.sh --instructions, on 1a9576c with finish() inline).
  void write(std::string_view a, std::string_view b) {
    char* const at = cur_;
    if (a.size() + b.size() <= static_cast<std::size_t>(end_ - at)) {
      cur_ = at + a.size() + b.size();
      copy(at + a.size(), b.data(), b.size());
      copy(at, a.data(), a.size());
      return;
    }
    write(a);
    write(b);
  }

  /// Hands what is gathered to the sink, the memo's outputs saved first. Out of line: it runs
  /// once per array's worth of output, and the writers that inline room_for() stay small.
  void flush();

  /// The last flush(): nothing is written after it, so no output is saved for the memo.
  /// Inline, apart from flush(): 2 KB page 6999 -> 6975 instructions a render, example
  /// 2356 -> 2332, dense 47492 -> 47468 (compare.sh --instructions, on 1a9576c).
  void finish() {
    if (cur_ != begin_) {
      hand_on();
    }
  }

  /// Bytes written so far, flushed or not.
  std::size_t written() const { return flushed_ + static_cast<std::size_t>(cur_ - begin_); }

  /// Where the next byte goes.
  const char* position() const { return cur_; }

  /// Changes whenever bytes leave the array: what lies before position() stays there, and
  /// unchanged, for as long as the generation is the same.
  std::uint64_t generation() const { return flushed_; }

  /// Where `n` more bytes may be written directly, flushing first when needed; null when `n`
  /// is more than the array holds. wrote_to() then says where the writing stopped.
  char* room_for(std::size_t n) {
    if (n > static_cast<std::size_t>(end_ - cur_)) {
      flush();
      if (n > static_cast<std::size_t>(end_ - cur_)) {
        return nullptr;
      }
    }
    return cur_;
  }
  void wrote_to(char* to) { cur_ = to; }

  /// memcpy, with the short copies that escaping makes most done inline: two overlapping
  /// words cover any length from one word to two. With memcpy in its place a render takes
  /// 1.11, 1.17 and 1.11 times as long on the 2 KB, example and dense pages; with memcpy past
  /// sixteen bytes, 1.03, 1.05 and 1.14 times (compare.sh A B 31, medians of paired runs,
  /// load 3.3 to 5.5 on 15 processors, on 686af96; callgrind counts memcpy's rep movsb a step
  /// at a time, so instructions cannot tell).
  static void copy(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      if (n > 64) {
        std::memcpy(to, from, n);
        return;
      }
      // Blocks of 16, the last one overlapping the one before.
      for (std::size_t at = 0; at + 16 < n; at += 16) {
        copy_word<block>(to + at, from + at);
      }
      copy_word<block>(to + n - 16, from + n - 16);
    } else {
      copy_short(to, from, n);
    }
  }

  /// copy() of at most sixteen bytes, without the branches and the memcpy call of longer
  /// copies. With memcpy in its place a render takes 1.07, 1.11 and 1.04 times as long on the
  /// 2 KB, example and dense pages (compare.sh A B 31, medians of paired runs, load 7.4 on 15
  /// processors, on 686af96).
  [[gnu::always_inline]] static void copy_short(char* to, const char* from, std::size_t n) {
    if (n >= 8) {
      copy_word<std::uint64_t>(to, from);
      copy_word<std::uint64_t>(to + n - 8, from + n - 8);
    } else if (n >= 4) {
      copy_word<std::uint32_t>(to, from);
      copy_word<std::uint32_t>(to + n - 4, from + n - 4);
    } else if (n != 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }

 private:
  struct block {
    char bytes[16];
  };
  template <class Word>
  static void copy_word(char* to, const char* from) {
    Word w;
    std::memcpy(&w, from, sizeof w);
    std::memcpy(to, &w, sizeof w);
  }

  void write_long(std::string_view piece);

  /// Hands what is gathered, at least a byte, to the sink.
  void hand_on() {
    const std::string_view held(begin_, static_cast<std::size_t>(cur_ - begin_));
    flushed_ += held.size();
    cur_ = begin_;
    target_.write(held);
  }

  char* begin_;
  char* cur_;
  char* end_;
  std::size_t flushed_ = 0;
  sink target_;
  value_memo* memo_;
};

}  // namespace tmpl::detail
