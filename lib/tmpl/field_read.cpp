#include "tmpl/field_read.hpp"

namespace tmpl::detail {

namespace {

/// The field `name` of the record `object` of type `t`, searched for and remembered in
/// `memo`; or null.
const field_info* search_field(const record_type& t, const void* object, std::string_view name,
                               const field_memo& memo) {
  const field_info* f = t.find(name);
  if (f != nullptr) {
    memo_entry e{t.id, member_text::none, static_cast<std::uint32_t>(f - t.fields)};
    if (f->text != member_text::none) {
      const auto offset = static_cast<std::uint64_t>(static_cast<const char*>(f->address(object)) -
                                                     static_cast<const char*>(object));
      if (offset <= memo_entry::max_offset) {
        e.kind = f->text;
        e.where = static_cast<std::uint32_t>(offset);
      }
    }
    memo.store(e);
  }
  return f;
}

}  // namespace

// Out of line: the memo word is used as read_field() loaded it, not loaded again, since
// another execution may have stored one of a field of another kind since.
[[gnu::noinline]] bool read_other_field(const value& rec, const std::string_view* name,
                                        const field_memo& memo, std::uint64_t word, value& result) {
  const record_type& t = *rec.type;
  const memo_entry seen = memo_entry::of(word);
  if (seen.type == t.id && seen.kind == member_text::string_view) {
    set_string(result, text_at(rec.p, seen.where, member_text::string_view));
    return true;
  }
  const field_info* f = search_field(t, rec.p, *name, memo);
  if (f == nullptr) {
    return false;
  }
  f->get(rec.p, result);
  return true;
}

[[gnu::noinline]] memo_entry find_path_end(const value& dot, std::span<const std::string_view> path,
                                           const field_memo& memo) {
  memo_entry found{dot.type->id, member_text::none, 0};
  const record_type* t = dot.type;
  const char* const base = static_cast<const char*>(dot.p);
  const char* at = base;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const field_info* f = t->find(path[i]);
    if (f == nullptr) {
      break;
    }
    const char* const member = static_cast<const char*>(f->address(at));
    const auto offset = static_cast<std::uint64_t>(member - base);
    if (i + 1 == path.size()) {
      // A text member says so only in a record of fixed layout.
      if (f->text != member_text::none && offset <= memo_entry::max_offset) {
        found.kind = f->text;
        found.where = static_cast<std::uint32_t>(offset);
      }
      break;
    }
    value next;
    f->get(at, next);
    // Only a record held in place lies at an offset: not one behind a pointer or optional.
    if (!t->fixed_layout || next.k != value::kind::record || next.p != member) {
      break;
    }
    t = next.type;
    at = member;
  }
  memo.store(found);
  return found;
}

}  // namespace tmpl::detail
