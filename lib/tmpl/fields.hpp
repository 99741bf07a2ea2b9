// Values the templates compute with, and the fields of Boost.Describe'd records reached by
// name. A record is seen through a table of its public members, built once per type, so that
// the engine itself is compiled once and works on any described record.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/core/type_name.hpp>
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
    sequence,          ///< p: the container; type (its length and element functions); b
                       ///< when it is a part of it, then n: the first element (low 32 bits)
                       ///< and the count (high 32 bits)
    map,               ///< p: the container; type (its length, entries and lookup)
    unsupported,       ///< a field whose C++ type templates cannot read (p, n: the type's
                       ///< name)
    nil,               ///< nil: a null pointer, an empty optional, the literal nil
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
  static value of_nil() {
    value v;
    v.k = kind::nil;
    return v;
  }
  static value of_float(double x) {
    value v;
    v.k = kind::floating;
    v.n = std::bit_cast<std::uint64_t>(x);
    return v;
  }
};

// Executions copy values at every step: a part of a sequence, a map and nil fit in it too.
static_assert(sizeof(value) == 32);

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

/// What a map's lookup found.
enum class lookup_result : std::uint8_t {
  found,    ///< the key's value
  missing,  ///< no such key: the zero value of the map's value type
  bad_key,  ///< the key is of another kind than the map's keys
};

/// Receives a map's entries one by one, in key order; returns false to stop.
using entry_visitor = bool (*)(void* context, const value& key, const value& element);

/// The public members of a described record, in declaration order; or, for a sequence or map,
/// how to reach its elements (fields null, size 0).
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
  /// A map's entries, in sorted key order, to `visit` until it returns false.
  void (*entries)(const void* object, void* context, entry_visitor visit) = nullptr;
  /// The value of a map's entry with key `key`, or the zero value of its value type.
  lookup_result (*lookup)(const void* object, const value& key, value& out) = nullptr;
  /// The C++ type of a map's keys, for messages.
  std::string_view key_type = {};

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
  // A value refers into the container: an element given by value would be gone by the time
  // the value is read, unless it is a number (std::vector<bool>), which is copied.
  requires std::is_lvalue_reference_v<decltype(c[i])> ||
      std::is_arithmetic_v<std::remove_cvref_t<decltype(c[i])>>;
};

/// The number of elements of the sequence `v`, a whole container or a part of it.
inline std::size_t sequence_length(const value& v) {
  return v.b ? std::size_t{v.n >> 32U} : v.type->length(v.p);
}

/// Element `i` (below sequence_length()) of the sequence `v`.
inline void sequence_element(const value& v, std::size_t i, value& out) {
  v.type->element(v.p, v.b ? std::size_t{v.n & 0xffff'ffffU} + i : i, out);
}

/// The part [first, first + count) of the sequence `v`; false when it lies beyond what a
/// part can say (over 2^32 - 1 elements in).
inline bool sequence_part(const value& v, std::size_t first, std::size_t count, value& out) {
  const std::uint64_t start = v.b ? (v.n & 0xffff'ffffU) + first : first;
  if (start > 0xffff'ffffU || count > 0xffff'ffffU) {
    return false;
  }
  out = v;
  out.b = true;
  out.n = start | (std::uint64_t{count} << 32U);
  return true;
}

/// The C++ name of `T`, readable ("std::pair<int, int>"), kept for the program's life.
template <class T>
std::string_view type_name() {
  static const std::string name = boost::core::type_name<T>();
  return name;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_smart_pointer : std::false_type {};
template <class T>
struct is_smart_pointer<std::shared_ptr<T>> : std::bool_constant<!std::is_array_v<T>> {};
template <class T, class D>
struct is_smart_pointer<std::unique_ptr<T, D>> : std::bool_constant<!std::is_array_v<T>> {};

template <class K>
concept text_key = std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>;

/// The integer types templates read as integers: all but bool and the character types
/// (char and char8_t are text of one byte, char16_t and char32_t code points, wchar_t, whose
/// width differs between systems, is not read).
template <class T>
concept plain_integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class K>
concept integer_key = plain_integer<K>;

/// Maps read as maps: std::map and std::unordered_map (anything with key_type, mapped_type
/// and find) keyed by text or integers.
template <class C>
concept map_container = requires(const C& c, const typename C::key_type& k) {
  typename C::mapped_type;
  c.find(k);
  c.size();
}
&&(text_key<typename C::key_type> || integer_key<typename C::key_type>);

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

/// Whether the map type `C` keeps its entries in the order templates visit them: ascending
/// keys, bytewise for text (std::less on std::string compares as unsigned bytes).
template <class C>
constexpr bool visits_in_order() {
  if constexpr (requires { typename C::key_compare; }) {
    using K = typename C::key_type;
    using less = typename C::key_compare;
    return std::is_same_v<less, std::less<K>> || std::is_same_v<less, std::less<>>;
  } else {
    return false;
  }
}

/// Whether key `a` comes before key `b` in the order templates visit a map.
template <class K>
bool key_before(const K& a, const K& b) {
  if constexpr (text_key<K>) {
    return std::string_view(a) < std::string_view(b);
  } else {
    return a < b;
  }
}

/// The key of a map of key type `K` that the template value `key` names: false when it is of
/// another kind; `fits` false when it is an integer out of K's range (no entry has it).
template <class K>
bool key_of(const value& key, K& out, bool& fits) {
  fits = true;
  if constexpr (text_key<K>) {
    if (key.k != value::kind::string) {
      return false;
    }
    out = K(key.str());
    return true;
  } else {
    if (key.k == value::kind::integer) {
      const auto x = static_cast<std::int64_t>(key.n);
      fits = std::in_range<K>(x);
      out = fits ? static_cast<K>(x) : K{};
      return true;
    }
    if (key.k == value::kind::unsigned_integer) {
      fits = std::in_range<K>(key.n);
      out = fits ? static_cast<K>(key.n) : K{};
      return true;
    }
    return false;
  }
}

/// Stores into `out` the zero value of `V`, what a map of values of type V gives for a missing
/// key: a default-made V (nil when there is none).
template <class V>
lookup_result zero_value_of(value& out) {
  if constexpr (std::is_default_constructible_v<V>) {
    static const V zero{};
    make_value(zero, out);
  } else {
    out = value::of_nil();
  }
  return lookup_result::missing;
}

/// The element table of the map type `C`.
template <class C>
const record_type& map_type_of() {
  using K = typename C::key_type;
  using V = typename C::mapped_type;
  static const record_type type{
      nullptr,
      0,
      next_record_id(),
      false,
      [](const void* object) -> std::size_t { return static_cast<const C*>(object)->size(); },
      nullptr,
      [](const void* object, void* context, entry_visitor visit) {
        const C& c = *static_cast<const C*>(object);
        value key;
        value element;
        if constexpr (visits_in_order<C>()) {
          for (const auto& entry : c) {
            make_value(entry.first, key);
            make_value(entry.second, element);
            if (!visit(context, key, element)) {
              return;
            }
          }
        } else {
          // One array of the entries for the whole range, sorted by key.
          std::vector<const typename C::value_type*> sorted;
          sorted.reserve(c.size());
          for (const auto& entry : c) {
            sorted.push_back(&entry);
          }
          std::sort(sorted.begin(), sorted.end(),
                    [](const auto* a, const auto* b) { return key_before(a->first, b->first); });
          for (const auto* entry : sorted) {
            make_value(entry->first, key);
            make_value(entry->second, element);
            if (!visit(context, key, element)) {
              return;
            }
          }
        }
      },
      [](const void* object, const value& key, value& out) -> lookup_result {
        const C& c = *static_cast<const C*>(object);
        if constexpr (text_key<K> && requires { c.find(std::string_view()); }) {
          // A map that looks text up as it is (std::less<>, a transparent hash): no copy.
          if (key.k == value::kind::string) {
            if (const auto it = c.find(key.str()); it != c.end()) {
              make_value(it->second, out);
              return lookup_result::found;
            }
            return zero_value_of<V>(out);
          }
        }
        K k{};
        bool fits = true;
        if (!key_of(key, k, fits)) {
          return lookup_result::bad_key;
        }
        if (fits) {
          if (const auto it = c.find(k); it != c.end()) {
            make_value(it->second, out);
            return lookup_result::found;
          }
        }
        return zero_value_of<V>(out);
      },
      type_name<K>()};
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
  } else if constexpr (std::is_same_v<M, const char*> || std::is_same_v<M, char*>) {
    if (m == nullptr) {
      v.k = value::kind::nil;
    } else {
      v.k = value::kind::string;
      v.p = m;
      v.n = std::char_traits<char>::length(m);
    }
  } else if constexpr (is_trusted<M>) {
    v.k = kind_of_trust(trust_of(m));
    v.p = m.text.data();
    v.n = m.text.size();
  } else if constexpr (std::is_same_v<M, bool>) {
    v.k = value::kind::boolean;
    v.b = m;
  } else if constexpr (std::is_same_v<M, char> || std::is_same_v<M, char8_t>) {
    v.k = value::kind::string;  // a character, one byte of text
    v.p = &m;
    v.n = 1;
  } else if constexpr (std::is_same_v<M, char16_t> || std::is_same_v<M, char32_t>) {
    v.k = value::kind::unsigned_integer;  // a code point, as a character constant is
    v.n = m;
  } else if constexpr (plain_integer<M>) {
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
  } else if constexpr (is_optional<M>::value) {
    if (m.has_value()) {
      make_value(*m, v);
    } else {
      v.k = value::kind::nil;
    }
  } else if constexpr ((std::is_pointer_v<M> && std::is_object_v<std::remove_pointer_t<M>>) ||
                       is_smart_pointer<M>::value) {
    if (m == nullptr) {
      v.k = value::kind::nil;
    } else {
      make_value(*m, v);
    }
  } else if constexpr (described_record<M>) {
    v.k = value::kind::record;
    v.p = &m;
    v.type = &record_type_of<M>();
  } else if constexpr (map_container<M>) {
    v.k = value::kind::map;
    v.p = &m;
    v.type = &map_type_of<M>();
  } else if constexpr (sequence<M>) {
    v.k = value::kind::sequence;
    v.p = &m;
    v.type = &sequence_type_of<M>();
  } else {
    v.k = value::kind::unsupported;
    const std::string_view name = type_name<M>();
    v.p = name.data();
    v.n = name.size();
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
