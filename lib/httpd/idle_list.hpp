// The connections of one thread that wait for their next request, oldest first, so that the
// longest idle can be closed when the process runs out of descriptors, and the rounds in which
// every thread closes a few. Plain, without Asio.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>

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

/// The rounds of closing idle connections that the accepting thread asks of every I/O thread
/// while descriptors are short. A round closes new connections too only when the round before
/// it, run by every thread, closed none: a round not run yet (its threads busy, or not given
/// the CPU under load) tells nothing of the answered connections left to close.
class room_rounds {
 public:
  /// An I/O thread ran its part of a round, closing `closed` connections.
  void ran(std::size_t closed) noexcept {
    closed_.fetch_add(closed, std::memory_order_relaxed);
    parts_run_.fetch_add(1, std::memory_order_release);
  }

  /// Of the accepting thread, when descriptors run short: nullopt while a round is under way;
  /// else whether the round to ask now may close new connections too.
  [[nodiscard]] std::optional<bool> next() noexcept {
    if (parts_run_.load(std::memory_order_acquire) != parts_asked_) {
      return std::nullopt;
    }
    seen_ = closed_.load(std::memory_order_relaxed);  // still while no round is under way
    return in_shortage_ && seen_ == closed_before_;
  }

  /// The round next() allowed was asked of `parts` threads, those it reached.
  void asked(std::size_t parts) noexcept {
    if (parts == 0) {
      return;
    }
    in_shortage_ = true;
    closed_before_ = seen_;
    parts_asked_ += parts;
  }

  /// Accepting works again: the next shortage starts with the answered connections.
  void ended() noexcept { in_shortage_ = false; }

  /// The connections closed by every round so far.
  [[nodiscard]] std::size_t closed() const noexcept {
    return closed_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> parts_run_{0};
  // The accepting thread's own.
  std::size_t parts_asked_ = 0;
  std::size_t seen_ = 0;           // closed_ when next() last allowed a round
  std::size_t closed_before_ = 0;  // closed_ when the last round was asked
  bool in_shortage_ = false;       // rounds were asked since accepting last worked
};

}  // namespace httpd::detail
