// The program's own template functions: a C++ callable adapted to the engine's values. Its
// arguments are read from the values of a call, each checked for its kind, and its result
// becomes a value that is escaped for its context like any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "tmpl/fields.hpp"
#include "tmpl/trusted.hpp"

namespace tmpl {

/// A program function's failure: its message stops the execution, at the call's position.
struct function_error {
  std::string message;
};

/// What a program function that may fail returns: a value, or a function_error.
template <class R>
class result {
 public:
  result(R value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  result(function_error failure) : error_(std::move(failure.message)) {}  // NOLINT: likewise
  bool ok() const { return value_.has_value(); }
  R& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<R> value_;
  std::string error_;
};

namespace detail {

/// The most parameters a program function may have.
inline constexpr std::size_t max_function_arguments = 8;

/// What one call of a program function gives back to execution.
struct call_outcome {
  value result;
  /// When keep_text: the text of a string or trusted result, which execution copies into
  /// its own space (`owned` holds it when the callable returned an owned string).
  std::string_view text;
  bool keep_text = false;
  std::string owned;
  /// 1-based: the argument whose kind the callable cannot take, and what it wants.
  std::size_t bad_argument = 0;
  const char* expected = nullptr;
  bool failed = false;
  std::string error;  ///< the callable's own failure, when failed
};

using call_function = void (*)(const void* callable, const value* args, call_outcome& out);

/// A registered function: its callable, kept type-erased, and how to call it.
struct program_function {
  std::string name;
  std::size_t arity = 0;
  std::shared_ptr<const void> callable;
  call_function call = nullptr;
};

/// The registered functions of a set, by name; entries never move once added.
using function_table = std::map<std::string, program_function, std::less<>>;

// ---- the parameter and result types the engine reads ----

template <class T>
inline constexpr bool is_plain_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<result<T>> = true;

template <class T>
inline constexpr bool is_text =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

/// Trusted text of kind `t`, in messages.
constexpr const char* trusted_kind_name(trust t) {
  switch (t) {
  case trust::html: return "trusted HTML";
  case trust::attribute: return "a trusted attribute";
  case trust::url: return "a trusted URL";
  case trust::js: return "trusted JavaScript";
  case trust::css: return "trusted CSS";
  case trust::srcset: return "a trusted srcset";
  case trust::none: break;
  }
  return "a string";
}

/// Whether integer value `v` fits in `T`.
template <class T>
bool integer_fits(const value& v) {
  if (v.k == value::kind::integer) {
    const std::int64_t x = v.signed_integer();
    if constexpr (std::is_signed_v<T>) {
      return x >= std::numeric_limits<T>::min() && x <= std::numeric_limits<T>::max();
    } else {
      return x >= 0 && static_cast<std::uint64_t>(x) <= std::numeric_limits<T>::max();
    }
  }
  return v.n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

/// How an argument of type P (without reference or const) is read from a value: `type` is
/// what holds it during the call, read() fills it or says the kind is wrong, pass() gives it
/// to the callable. Add a specialisation to teach the engine another parameter type.
template <class P, class = void>
struct argument {
  static_assert(sizeof(P) == 0,
                "a template function's parameters are strings, numbers, bool, trusted text, "
                "described records, sequences or optionals of these");
};

template <class P>
struct argument<
    P, std::enable_if_t<std::is_same_v<P, std::string_view> || std::is_same_v<P, std::string>>> {
  using type = P;
  static constexpr const char* expected = "a string";
  static bool read(const value& v, type& out) {
    if (v.k != value::kind::string && !is_trusted_kind(v.k)) {
      return false;
    }
    out = type(v.str());
    return true;
  }
  static type&& pass(type& t) { return std::move(t); }
};

template <>
struct argument<bool> {
  using type = bool;
  static constexpr const char* expected = "a boolean";
  static bool read(const value& v, bool& out) {
    out = v.b;
    return v.k == value::kind::boolean;
  }
  static bool pass(bool t) { return t; }
};

template <class P>
struct argument<P, std::enable_if_t<is_plain_integer<P>>> {
  using type = P;
  static constexpr const char* expected = "an integer that fits the parameter";
  static bool read(const value& v, P& out) {
    if ((v.k != value::kind::integer && v.k != value::kind::unsigned_integer) ||
        !integer_fits<P>(v)) {
      return false;
    }
    out = v.k == value::kind::integer ? static_cast<P>(v.signed_integer()) : static_cast<P>(v.n);
    return true;
  }
  static P pass(P t) { return t; }
};

template <class P>
struct argument<P, std::enable_if_t<std::is_floating_point_v<P>>> {
  using type = P;
  static constexpr const char* expected = "a number";
  static bool read(const value& v, P& out) {
    switch (v.k) {
    case value::kind::floating: out = static_cast<P>(v.floating_point()); return true;
    case value::kind::integer: out = static_cast<P>(v.signed_integer()); return true;
    case value::kind::unsigned_integer: out = static_cast<P>(v.n); return true;
    default: return false;
    }
  }
  static P pass(P t) { return t; }
};

template <trust K>
struct argument<trusted<K>> {
  using type = trusted<K>;
  static constexpr const char* expected = trusted_kind_name(K);
  static bool read(const value& v, type& out) {
    if (v.k != kind_of_trust(K)) {
      return false;
    }
    out.text.assign(v.str());
    return true;
  }
  static type&& pass(type& t) { return std::move(t); }
};

template <class P>
struct argument<P, std::enable_if_t<described_record<P> || sequence<P>>> {
  using type = const P*;
  static constexpr const char* expected = described_record<P>
                                              ? "a record of the parameter's type"
                                              : "a sequence of the parameter's type";
  static bool read(const value& v, type& out) {
    if constexpr (described_record<P>) {
      if (v.k != value::kind::record || v.type != &record_type_of<P>()) {
        return false;
      }
    } else {
      if (v.k != value::kind::sequence || v.type != &sequence_type_of<P>()) {
        return false;
      }
    }
    out = static_cast<const P*>(v.p);
    return true;
  }
  static const P& pass(type t) { return *t; }
};

template <class T>
struct argument<std::optional<T>> {
  using type = std::optional<T>;
  static constexpr const char* expected = argument<T>::expected;
  static bool read(const value& v, type& out) {
    if (v.k == value::kind::none || v.k == value::kind::nil) {
      out.reset();
      return true;
    }
    typename argument<T>::type inner{};
    if (!argument<T>::read(v, inner)) {
      return false;
    }
    out.emplace(argument<T>::pass(inner));
    return true;
  }
  static type&& pass(type& t) { return std::move(t); }
};

/// Stores the callable's result `r`, of type R, in `out`. Text is copied by execution;
/// records and sequences are returned by reference to data that outlives the execution.
template <class R>
void store_result(R&& r, call_outcome& out) {
  using T = std::remove_cvref_t<R>;
  if constexpr (is_result<T>) {
    if (!r.ok()) {
      out.failed = true;
      out.error = r.error();
      return;
    }
    store_result(std::move(r.value()), out);
  } else if constexpr (is_optional<T>::value) {
    if (!r.has_value()) {
      out.result = value::of_nil();
      return;
    }
    store_result(std::forward<R>(r).value(), out);
  } else if constexpr (std::is_same_v<T, std::string> && !std::is_lvalue_reference_v<R>) {
    out.owned = std::forward<R>(r);
    out.result.k = value::kind::string;
    out.text = out.owned;
    out.keep_text = true;
  } else if constexpr (is_text<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (r == nullptr) {
        out.result = value::of_nil();
        return;
      }
    }
    out.result.k = value::kind::string;
    out.text = r;
    out.keep_text = true;
  } else if constexpr (is_trusted<T>) {
    out.owned = std::forward<R>(r).text;
    out.result.k = kind_of_trust(trust_of(r));
    out.text = out.owned;
    out.keep_text = true;
  } else if constexpr (std::is_arithmetic_v<T>) {
    make_value(r, out.result);
  } else if constexpr (described_record<T> || sequence<T>) {
    static_assert(std::is_lvalue_reference_v<R>,
                  "a template function returns a record or sequence by reference, to data that "
                  "outlives the execution");
    make_value(r, out.result);
  } else {
    static_assert(sizeof(T) == 0,
                  "a template function returns a string, number, bool, trusted text, optional "
                  "or result of these, or a reference to a record or sequence");
  }
}

/// The parameter and result types of a callable with one, non-template call operator.
template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
  using result = R;
  using arguments = std::tuple<A...>;
};
template <class R, class... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> {
  static_assert(sizeof(C) == 0,
                "a template function's call operator must be const (not a mutable lambda): "
                "executions may call it from many threads at once");
};

template <class F, class... A, std::size_t... I>
void call_with(const F& f, const value* args, call_outcome& out, std::tuple<A...>* /*types*/,
               std::index_sequence<I...> /*indexes*/) {
  std::tuple<typename argument<std::remove_cvref_t<A>>::type...> held{};
  const bool read = (... && (argument<std::remove_cvref_t<A>>::read(args[I], std::get<I>(held)) ||
                             (out.bad_argument = I + 1,
                              out.expected = argument<std::remove_cvref_t<A>>::expected, false)));
  if (!read) {
    return;
  }
  store_result<typename signature<F>::result>(
      std::invoke(f, argument<std::remove_cvref_t<A>>::pass(std::get<I>(held))...), out);
}

/// Calls the callable F (behind `callable`) with `args`, its arity of them.
template <class F>
void call_program_function(const void* callable, const value* args, call_outcome& out) {
  using arguments = typename signature<F>::arguments;
  call_with(*static_cast<const F*>(callable), args, out, static_cast<arguments*>(nullptr),
            std::make_index_sequence<std::tuple_size_v<arguments>>());
}

template <class F>
program_function make_program_function(std::string_view name, F&& callable) {
  using G = std::decay_t<F>;
  using S = signature<G>;
  constexpr std::size_t arity = std::tuple_size_v<typename S::arguments>;
  static_assert(arity <= max_function_arguments, "a template function takes at most 8 arguments");
  static_assert(!std::is_void_v<typename S::result>, "a template function returns a value");
  program_function f;
  f.name = name;
  f.arity = arity;
  f.callable = std::make_shared<const G>(std::forward<F>(callable));
  f.call = &call_program_function<G>;
  return f;
}

}  // namespace detail

}  // namespace tmpl
