// What a connection holds only while a request is in progress, and the per-thread pools these
// slots return to, so that idle connections hold no buffers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/httpd.hpp"
#include "httpd/request_parser.hpp"

namespace httpd::detail {

/// The read buffer every connection starts with and shrinks back to.
inline constexpr std::size_t read_buffer_size = 8192;

/// The most bytes of unfinished request heads that read buffers grown past their first size
/// may hold together, process-wide. A head that would take the total over it gets 431.
inline constexpr std::size_t head_budget_size = std::size_t{64} << 20;

/// A process-wide count of bytes against a limit, shared by every thread.
class byte_budget {
 public:
  explicit constexpr byte_budget(std::size_t limit) noexcept : limit_(limit) {}

  /// Charges `n` bytes; returns false, charging nothing, when that would pass the limit.
  bool charge(std::size_t n) noexcept {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - used) {
        return false;
      }
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void release(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  [[nodiscard]] std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

/// The budget of every read buffer larger than read_buffer_size.
inline byte_budget& head_budget() noexcept {
  static byte_budget budget(head_budget_size);
  return budget;
}

/// What a connection holds while a request is on its way in: the bytes read and the parser.
/// Taken from the thread's pool when data arrives, given back when the connection is idle.
/// A buffer grown for a long head is charged to head_budget() and shrinks back once the head
/// is whole.
struct read_slot {
  std::unique_ptr<char[]> data{new char[read_buffer_size]};
  std::size_t capacity = read_buffer_size;
  std::size_t begin = 0;          // first byte not yet parsed
  std::size_t end = 0;            // one past the last byte read
  std::size_t request_start = 0;  // first byte of the request being parsed
  unsigned empty_lines = 0;       // skipped before the request line of the next request
  std::optional<request_parser> parser;

  read_slot() = default;
  read_slot(const read_slot&) = delete;
  read_slot& operator=(const read_slot&) = delete;
  ~read_slot() { head_budget().release(charged()); }

  [[nodiscard]] std::string_view unparsed() const noexcept {
    return {data.get() + begin, end - begin};
  }

  /// Makes room at the end for another read, keeping the bytes of a request head that the
  /// parser's views still point at. Returns false when the head would outgrow the limit or
  /// the process-wide budget.
  bool make_room() {
    const bool head_pending = parser && parser->got_some() && !parser->is_header_done();
    if (begin == end && !head_pending) {
      begin = end = request_start = 0;
    }
    if (!head_pending && capacity > read_buffer_size && end - begin <= read_buffer_size / 2) {
      shrink();
    }
    if (capacity - end >= 1024) {
      return true;
    }
    const std::size_t keep = head_pending ? std::min(request_start, begin) : begin;
    const std::size_t size = end - keep;
    char* const old_data = data.get();
    if (keep > 0 && capacity - size >= 1024) {
      std::memmove(old_data, old_data + keep, size);
    } else {
      const std::size_t limit = max_head_size + read_buffer_size;
      if (capacity >= limit) {
        return false;
      }
      const std::size_t grown = std::min(capacity * 2, limit);
      if (!head_budget().charge(grown - charged())) {
        return false;
      }
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), old_data + keep, size);
      data = std::move(bigger);
      capacity = grown;
    }
    if (parser) {
      parser->rebase(old_data + keep, data.get());
    }
    begin -= keep;
    end -= keep;
    request_start -= std::min(request_start, keep);
    return true;
  }

  /// Returns a grown buffer to the first size once the unparsed bytes fit in half of it; the
  /// parser's views must no longer be needed.
  void shrink() {
    if (capacity == read_buffer_size || end - begin > read_buffer_size / 2) {
      return;
    }
    std::unique_ptr<char[]> small(new char[read_buffer_size]);
    std::memcpy(small.get(), data.get() + begin, end - begin);
    head_budget().release(charged());
    data = std::move(small);
    capacity = read_buffer_size;
    end -= begin;
    begin = request_start = 0;
  }

  void reset() {
    begin = end = request_start = 0;
    empty_lines = 0;
    parser.reset();
    if (capacity != read_buffer_size) {
      head_budget().release(charged());
      data.reset(new char[read_buffer_size]);
      capacity = read_buffer_size;
    }
  }

 private:
  [[nodiscard]] std::size_t charged() const noexcept {
    return capacity > read_buffer_size ? capacity : 0;
  }
};

/// What a request needs from the moment its head is parsed until its response is written.
struct response_slot {
  response resp;
  std::string head;
  std::string path;

  /// The most a body keeps of its storage when the slot goes back to its pool; a larger one
  /// is freed, so that one large response does not pin its memory for good. A page of normal
  /// size keeps its storage, and the next response needs no allocation.
  static constexpr std::size_t kept_body = 128u << 10;
  /// The same for the head, the path and each field.
  static constexpr std::size_t kept_text = 4u << 10;
  static constexpr std::size_t kept_fields = 32;

  void reset() {
    resp.status = 200;
    clear(resp.content_type, kept_text);
    clear(resp.body, kept_body);
    clear(head, kept_text);
    clear(path, kept_text);
    if (resp.headers.capacity() > kept_fields) {
      std::vector<std::pair<std::string, std::string>>().swap(resp.headers);
    } else {
      resp.headers.clear();
    }
  }

 private:
  static void clear(std::string& s, std::size_t kept) {
    if (s.capacity() > kept) {
      std::string().swap(s);
    } else {
      s.clear();
    }
  }
};

/// A per-thread free list, so that slots move between the connections of one thread without
/// locks and without reaching the allocator once warm.
template <class T>
class slot_pool {
 public:
  static std::unique_ptr<T> take() {
    auto& free = list();
    if (free.empty()) {
      return std::make_unique<T>();
    }
    std::unique_ptr<T> slot = std::move(free.back());
    free.pop_back();
    return slot;
  }
  static void give_back(std::unique_ptr<T>& slot) {
    if (!slot) {
      return;
    }
    auto& free = list();
    if (free.size() < max_free) {
      slot->reset();
      free.push_back(std::move(slot));
    }
    slot.reset();
  }

 private:
  static constexpr std::size_t max_free = 32;
  static std::vector<std::unique_ptr<T>>& list() {
    thread_local std::vector<std::unique_ptr<T>> free;
    return free;
  }
};

/// Holds a slot taken from its pool and gives it back on every way out.
template <class T>
class pooled {
 public:
  pooled() = default;
  pooled(pooled&&) noexcept = default;
  pooled& operator=(pooled&& other) noexcept {
    if (this != &other) {
      give_back();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~pooled() { slot_pool<T>::give_back(slot_); }

  void take() {
    if (!slot_) {
      slot_ = slot_pool<T>::take();
    }
  }
  void give_back() { slot_pool<T>::give_back(slot_); }
  /// Hands the slot over to a raw owner, such as a registration that can hold only a pointer;
  /// adopt() takes it back.
  [[nodiscard]] T* release() noexcept { return slot_.release(); }
  static pooled adopt(T* slot) noexcept {
    pooled p;
    p.slot_.reset(slot);
    return p;
  }
  explicit operator bool() const noexcept { return slot_ != nullptr; }
  T* operator->() const noexcept { return slot_.get(); }
  T& operator*() const noexcept { return *slot_; }

 private:
  std::unique_ptr<T> slot_;
};

}  // namespace httpd::detail
