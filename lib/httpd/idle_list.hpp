// The connections of one thread that wait for their next request, oldest first, so that the
// longest idle can be closed when the process runs out of descriptors. Plain, without Asio.
#pragma once

#include <cstddef>

namespace httpd::detail {

/// A parked connection's place in its thread's idle_list.
struct idle_link {
  idle_link* prev = nullptr;
  idle_link* next = nullptr;
  /// Closes the connection, whose wait then ends; false, leaving it open, when its next
  /// request has already arrived (it is waiting to be served, not idle).
  bool (*close)(idle_link&) = nullptr;
  /// The connection has had an answer: its client knows the server and may come back. One
  /// that has had none yet is closed only when no answered one is left to close.
  bool answered = false;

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
  /// many. Only those that have had an answer, unless `new_ones_too`: a new connection closed
  /// before its first request would fail a client that did nothing wrong, so new ones go only
  /// when closing the others made no room. One whose request has arrived in the meantime,
  /// unread yet, is kept: closing it would lose a request its client has sent.
  std::size_t close_oldest(std::size_t count, bool new_ones_too = true) {
    std::size_t closed = 0;
    for (std::size_t looked = size_; closed < count && looked > 0; --looked) {
      idle_link& oldest = *head_.next;
      remove(oldest);
      if ((oldest.answered || new_ones_too) && oldest.close(oldest)) {
        ++closed;
      } else {
        push_back(oldest);
      }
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
