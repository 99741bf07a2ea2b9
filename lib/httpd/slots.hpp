// What a connection holds only while a request is in progress, and the per-thread pools these
// slots return to, so that idle connections hold no buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/httpd.hpp"
#include "httpd/request_parser.hpp"

namespace httpd::detail {

/// The read buffer every connection starts with and shrinks back to.
inline constexpr std::size_t read_buffer_size = 8192;

/// What a connection holds while a request is on its way in: the bytes read and the parser.
/// Taken from the thread's pool when data arrives, given back when the connection is idle.
struct read_slot {
  std::unique_ptr<char[]> data{new char[read_buffer_size]};
  std::size_t capacity = read_buffer_size;
  std::size_t begin = 0;          // first byte not yet parsed
  std::size_t end = 0;            // one past the last byte read
  std::size_t request_start = 0;  // first byte of the request being parsed
  unsigned empty_lines = 0;       // skipped before the request line of the next request
  std::optional<request_parser> parser;

  [[nodiscard]] std::string_view unparsed() const noexcept {
    return {data.get() + begin, end - begin};
  }

  /// Makes room at the end for another read, keeping the bytes of a request head that the
  /// parser's views still point at. Returns false when the head would outgrow the limit.
  bool make_room() {
    if (begin == end && !(parser && parser->got_some() && !parser->is_header_done())) {
      begin = end = request_start = 0;
    }
    if (capacity - end >= 1024) {
      return true;
    }
    const bool head_pending = parser && parser->got_some() && !parser->is_header_done();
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

  void reset() {
    begin = end = request_start = 0;
    empty_lines = 0;
    parser.reset();
    if (capacity != read_buffer_size) {
      data.reset(new char[read_buffer_size]);
      capacity = read_buffer_size;
    }
  }
};

/// What a request needs from the moment its head is parsed until its response is written.
struct response_slot {
  response resp;
  std::string head;
  std::string path;

  void reset() {
    resp.status = 200;
    resp.content_type.clear();
    resp.headers.clear();
    resp.body.clear();
    head.clear();
    path.clear();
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
  pooled(const pooled&) = delete;
  pooled& operator=(const pooled&) = delete;
  ~pooled() { slot_pool<T>::give_back(slot_); }

  void take() {
    if (!slot_) {
      slot_ = slot_pool<T>::take();
    }
  }
  void give_back() { slot_pool<T>::give_back(slot_); }
  explicit operator bool() const noexcept { return slot_ != nullptr; }
  T* operator->() const noexcept { return slot_.get(); }
  T& operator*() const noexcept { return *slot_; }

 private:
  std::unique_ptr<T> slot_;
};

}  // namespace httpd::detail
