// Values the templates compute with, and the fields of Boost.Describe'd records reached by
// name. A record is seen through a table of its public members, built once per type, so that
// the engine itself is compiled once and works on any described record.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

namespace tmpl::detail {

struct record_type;

/// A value met during execution. Strings and records refer to data owned by the caller's
/// record (or by the template, or by the execution's scratch space) and are never copied.
struct value {
  enum class kind : std::uint8_t {
    none,              ///< no data: a template called without a value
    string,            ///< s
    boolean,           ///< b
    integer,           ///< i
    unsigned_integer,  ///< u
    record,            ///< object + type
    unsupported,       ///< a field whose C++ type templates cannot read
  };
  kind k = kind::none;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view s;
  const void* object = nullptr;
  const record_type* type = nullptr;
};

/// One public member of a described record.
struct field_info {
  std::string_view name;
  value (*get)(const void* object);
};

/// The public members of a described record, in declaration order.
struct record_type {
  const field_info* fields;
  std::size_t size;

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

template <class T>
concept described_record = boost::describe::has_describe_members<T>::value;

template <class M>
value make_value(const M& m) {
  value v;
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::string_view>) {
    v.k = value::kind::string;
    v.s = m;
  } else if constexpr (std::is_same_v<M, bool>) {
    v.k = value::kind::boolean;
    v.b = m;
  } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, char> &&
                       !std::is_same_v<M, wchar_t> && !std::is_same_v<M, char8_t> &&
                       !std::is_same_v<M, char16_t> && !std::is_same_v<M, char32_t>) {
    if constexpr (std::is_signed_v<M>) {
      v.k = value::kind::integer;
      v.i = m;
    } else {
      v.k = value::kind::unsigned_integer;
      v.u = m;
    }
  } else if constexpr (described_record<M>) {
    v.k = value::kind::record;
    v.object = &m;
    v.type = &record_type_of<M>();
  } else {
    v.k = value::kind::unsupported;
  }
  return v;
}

template <class T, class D>
value get_member(const void* object) {
  return make_value(static_cast<const T*>(object)->*D::pointer);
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
      table[i++] = field_info{D::name, &get_member<T, D>};
    });
    return table;
  }();
  static const record_type type{fields.data(), fields.size()};
  return type;
}

/// The value of a whole record.
template <described_record T>
value record_value(const T& data) {
  return make_value(data);
}

}  // namespace tmpl::detail
