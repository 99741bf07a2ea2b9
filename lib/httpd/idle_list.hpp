// The connections of one thread that wait for their next request, oldest first, so that the
// longest idle can be closed when the process runs out of descriptors. Plain, without Asio.
#pragma once

#include <cstddef>

namespace httpd::detail {

/// A parked connection's place in its thread's idle_list.
struct idle_link {
  idle_link* prev = nullptr;
  idle_link* next = nullptr;
  /// Closes the connection; its wait then ends and unlinks it.
  void (*close)(idle_link&) = nullptr;

  [[nodiscard]] bool linked() const noexcept { return next != nullptr; }
};

/// A thread's idle connections in the order they went idle. Not shared between threads: each
/// I/O thread has its own (this_thread()), and other threads reach it by posting to that one.
class idle_list {
 public:
  idle_list() noexcept { head_.prev = head_.next = &head_; }
  idle_list(const idle_list&) = delete;
  idle_list& operator=(const idle_list&) = delete;
  /// Unlinks what is still listed, so that links outliving their thread stay valid.
  ~idle_list() {
    while (head_.next != &head_) {
      remove(*head_.next);
    }
  }

  void push_back(idle_link& link) noexcept {
    link.prev = head_.prev;
    link.next = &head_;
    head_.prev->next = &link;
    head_.prev = &link;
    ++size_;
  }

  /// Unlinks `link`; does nothing when it is not listed.
  void remove(idle_link& link) noexcept {
    if (!link.linked()) {
      return;
    }
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
    --size_;
  }

  /// Closes up to `count` of the connections that have been idle the longest; returns how
  /// many.
  std::size_t close_oldest(std::size_t count) {
    std::size_t closed = 0;
    while (closed < count && head_.next != &head_) {
      idle_link& oldest = *head_.next;
      remove(oldest);
      oldest.close(oldest);
      ++closed;
    }
    return closed;
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  /// The list of the calling thread.
  static idle_list& this_thread() {
    thread_local idle_list list;
    return list;
  }

 private:
  idle_link head_;
  std::size_t size_ = 0;
};

}  // namespace httpd::detail
