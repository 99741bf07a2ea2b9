// Values the templates compute with, and the fields of Boost.Describe'd records reached by
// name. A record is seen through a table of its public members, built once per type, so that
// the engine itself is compiled once and works on any described record.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "tmpl/trusted.hpp"

namespace tmpl::detail {

struct record_type;

/// A value met during execution. Strings and records refer to data owned by the caller's
/// record (or by the template, or by the execution's scratch space) and are never copied.
/// Kept small and flat: executions copy values often.
struct value {
  enum class kind : std::uint8_t {
    none,              ///< no data: a template called without a value
    string,            ///< p, n: bytes and length
    boolean,           ///< b
    integer,           ///< n: two's complement bits
    unsigned_integer,  ///< n
    floating,          ///< n: the bits of a double
    record,            ///< p: the object; type
    sequence,          ///< p: the container; type (its length and element functions)
    unsupported,       ///< a field whose C++ type templates cannot read
    // p, n: text the program vouches for, one kind for each kind of trust, in its order
    trusted_html,
    trusted_attribute,
    trusted_url,
    trusted_js,
    trusted_css,
    trusted_srcset,
  };
  kind k = kind::none;
  bool b = false;
  const void* p = nullptr;
  std::uint64_t n = 0;
  const record_type* type = nullptr;

  std::string_view str() const { return {static_cast<const char*>(p), n}; }
  std::int64_t signed_integer() const { return static_cast<std::int64_t>(n); }
  double floating_point() const { return std::bit_cast<double>(n); }

  static value of_string(std::string_view s) {
    value v;
    v.k = kind::string;
    v.p = s.data();
    v.n = s.size();
    return v;
  }
  static value of_bool(bool x) {
    value v;
    v.k = kind::boolean;
    v.b = x;
    return v;
  }
  static value of_integer(std::int64_t x) {
    value v;
    v.k = kind::integer;
    v.n = static_cast<std::uint64_t>(x);
    return v;
  }
  static value of_float(double x) {
    value v;
    v.k = kind::floating;
    v.n = std::bit_cast<std::uint64_t>(x);
    return v;
  }
};

/// How execution may read a member without calling its field_info's get.
enum class member_text : std::uint8_t {
  none,         ///< only through get
  string,       ///< a std::string, at the same offset in every record of the type
  string_view,  ///< a std::string_view, likewise
};

/// One public member of a described record.
struct field_info {
  std::string_view name;
  /// Stores the member of `object` into `out`.
  void (*get)(const void* object, value& out);
  /// The member's own address in `object`.
  const void* (*address)(const void* object);
  member_text text;
};

/// The public members of a described record, in declaration order; or, for a sequence, how
/// to reach its elements (fields null, size 0).
struct record_type {
  const field_info* fields;
  std::size_t size;
  std::uint32_t id;  ///< unique among the record types of the program, never 0
  /// Whether every member lies at the same offset in every object of the type (a
  /// standard-layout type), so that a member may be found by its offset alone.
  bool fixed_layout;
  /// A sequence's number of elements, and element `i` of it.
  std::size_t (*length)(const void* object) = nullptr;
  void (*element)(const void* object, std::size_t i, value& out) = nullptr;

  /// The member called `name`, or null.
  const field_info* find(std::string_view name) const {
    for (std::size_t i = 0; i < size; ++i) {
      if (fields[i].name == name) {
        return &fields[i];
      }
    }
    return nullptr;
  }
};

template <class T>
const record_type& record_type_of();

/// The id of a new record type.
inline std::uint32_t next_record_id() {
  static std::atomic<std::uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

template <class T>
concept described_record = boost::describe::has_describe_members<T>::value;

/// Containers read as sequences: std::vector, std::array, std::deque, std::span and C arrays
/// (anything indexable with a size, but text).
template <class T>
concept sequence = !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
                   requires(const T& c, std::size_t i) {
  std::size(c);
  c[i];
  std::begin(c);
};

template <class M>
void make_value(const M& m, value& v);

template <class T>
inline constexpr bool is_trusted = false;
template <trust K>
inline constexpr bool is_trusted<trusted<K>> = true;

/// The element table of the sequence type `C`.
template <class C>
const record_type& sequence_type_of() {
  static const record_type type{
      nullptr,
      0,
      next_record_id(),
      false,
      [](const void* object) -> std::size_t { return std::size(*static_cast<const C*>(object)); },
      [](const void* object, std::size_t i, value& out) {
        const C& c = *static_cast<const C*>(object);
        make_value(c[i], out);
      }};
  return type;
}

template <trust K>
constexpr trust trust_of(const trusted<K>& /*text*/) {
  return K;
}

/// Whether values of kind `k` are trusted text.
constexpr bool is_trusted_kind(value::kind k) {
  return k >= value::kind::trusted_html && k <= value::kind::trusted_srcset;
}

/// The kind of trust of values of kind `k` (none for a kind of no trust).
constexpr trust trust_of_kind(value::kind k) {
  if (!is_trusted_kind(k)) {
    return trust::none;
  }
  return static_cast<trust>(static_cast<int>(k) - static_cast<int>(value::kind::trusted_html) +
                            static_cast<int>(trust::html));
}

/// The value kind of trusted text of kind `t`, which is not none.
constexpr value::kind kind_of_trust(trust t) {
  return static_cast<value::kind>(static_cast<int>(t) - static_cast<int>(trust::html) +
                                  static_cast<int>(value::kind::trusted_html));
}

static_assert(kind_of_trust(trust::srcset) == value::kind::trusted_srcset &&
              trust_of_kind(value::kind::trusted_srcset) == trust::srcset);

template <class M>
void make_value(const M& m, value& v) {
  v.b = false;
  v.n = 0;
  v.type = nullptr;
  v.p = nullptr;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    v.k = value::kind::string;
    v.p = m.data();
    v.n = m.size();
  } else if constexpr (is_trusted<M>) {
    v.k = kind_of_trust(trust_of(m));
    v.p = m.text.data();
    v.n = m.text.size();
  } else if constexpr (std::is_same_v<M, bool>) {
    v.k = value::kind::boolean;
    v.b = m;
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, char> &&
                       !std::is_same_v<M, wchar_t> && !std::is_same_v<M, char8_t> &&
                       !std::is_same_v<M, char16_t> && !std::is_same_v<M, char32_t>) {
    if constexpr (std::is_signed_v<M>) {
      v.k = value::kind::integer;
      v.n = static_cast<std::uint64_t>(static_cast<std::int64_t>(m));
    } else {
      v.k = value::kind::unsigned_integer;
      v.n = m;
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    v.k = value::kind::floating;
    v.n = std::bit_cast<std::uint64_t>(static_cast<double>(m));
  } else if constexpr (described_record<M>) {
    v.k = value::kind::record;
    v.p = &m;
    v.type = &record_type_of<M>();
  } else if constexpr (sequence<M>) {
    v.k = value::kind::sequence;
    v.p = &m;
    v.type = &sequence_type_of<M>();
  } else {
    v.k = value::kind::unsupported;
  }
}

template <class T, class D>
void get_member(const void* object, value& out) {
  make_value(static_cast<const T*>(object)->*D::pointer, out);
}

template <class T, class D>
const void* member_address(const void* object) {
  return &(static_cast<const T*>(object)->*D::pointer);
}

/// A member that execution may read as text at a fixed offset: a string of a standard-layout
/// record, whose members lie at the same offset in every object of the type.
template <class T, class M>
constexpr member_text text_member() {
  if constexpr (!std::is_standard_layout_v<T>) {
    return member_text::none;
  } else if constexpr (std::is_same_v<M, std::string>) {
    return member_text::string;
  } else if constexpr (std::is_same_v<M, std::string_view>) {
    return member_text::string_view;
  } else {
    return member_text::none;
  }
}

/// The member table of `T`, built on first use.
template <class T>
const record_type& record_type_of() {
  using members = boost::describe::describe_members<T, boost::describe::mod_public |
                                                           boost::describe::mod_inherited>;
  static const auto fields = [] {
    std::array<field_info, boost::mp11::mp_size<members>::value> table{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<members>([&](auto d) {
      using D = decltype(d);
      using M = std::remove_cvref_t<decltype(std::declval<const T&>().*D::pointer)>;
      table[i++] =
          field_info{D::name, &get_member<T, D>, &member_address<T, D>, text_member<T, M>()};
    });
    return table;
  }();
  static const record_type type{fields.data(), fields.size(), next_record_id(),
                                std::is_standard_layout_v<T>};
  return type;
}

/// The value of a whole record.
template <described_record T>
value record_value(const T& data) {
  value v;
  make_value(data, v);
  return v;
}

}  // namespace tmpl::detail
