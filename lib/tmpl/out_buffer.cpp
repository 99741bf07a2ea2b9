#include "tmpl/out_buffer.hpp"

namespace tmpl::detail {

void out_buffer::flush() {
  if (cur_ != begin_) {
    if (memo_ != nullptr) {
      memo_->save(begin_, cur_);
    }
    hand_on();
  }
}

void out_buffer::write_long(std::string_view piece) {
  flush();
  if (piece.size() <= static_cast<std::size_t>(end_ - cur_)) {
    // memmove: the piece may be output written earlier, from the array itself.
    std::memmove(cur_, piece.data(), piece.size());
    cur_ += piece.size();
    return;
  }
  flushed_ += piece.size();
  target_.write(piece);
}

}  // namespace tmpl::detail
