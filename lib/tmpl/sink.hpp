// The destination of template output: a string to append to, or any callable that takes each
// piece of output in order.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

namespace tmpl {

/// Receives the pieces of a rendering in order. Refers to the string or callable it was made
/// from, which must outlive it; cheap to copy.
class sink {
 public:
  /// Appends every piece to `s`.
  explicit sink(std::string& s) noexcept
      : target_(&s), write_([](void* t, std::string_view piece) {
          static_cast<std::string*>(t)->append(piece);
        }) {}

  /// Calls `f(std::string_view)` with every piece.
  template <class F>
  requires(!std::is_same_v<std::remove_cv_t<F>, std::string> &&
           std::is_invocable_v<F&, std::string_view>) explicit sink(F& f) noexcept
      : target_(const_cast<void*>(static_cast<const void*>(&f))),
        write_([](void* t, std::string_view piece) { (*static_cast<F*>(t))(piece); }) {}

  void write(std::string_view piece) const { write_(target_, piece); }

 private:
  void* target_;
  void (*write_)(void*, std::string_view);
};

}  // namespace tmpl
