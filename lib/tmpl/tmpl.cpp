#include "tmpl/tmpl.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tmpl/analyze.hpp"
#include "tmpl/ast.hpp"
#include "tmpl/exec.hpp"
#include "tmpl/lexer.hpp"
#include "tmpl/parser.hpp"

namespace tmpl {

namespace detail {

/// Preparation of one template name, done once under the set's lock.
struct name_state {
  enum : int { not_prepared, prepared, failed };
  std::atomic<int> state{not_prepared};
  const prepared_template* form = nullptr;
  error failure;
};

struct set_state {
  std::vector<std::unique_ptr<source_file>> files;
  template_table templates;
  using name_table = std::map<std::string, std::unique_ptr<name_state>, std::less<>>;
  name_table names;
  /// The entry of `names` found last: a server executes one name again and again, and once
  /// the set is sealed its entries never move, so a compare of the name spares the search.
  std::atomic<const name_table::value_type*> last_found{nullptr};
  std::atomic<bool> sealed{false};
  /// Set by the first parse: the program's functions are fixed from then on.
  bool parsing_begun = false;
  function_table functions;
  std::mutex mutex;
  prepared_store store;
};

namespace {

/// The public error for `f`, which happened in the file `file_name` whose text is
/// `file_text`. A failure inside a define or block names it too.
error to_error(const failure& f, std::string_view file_name, std::string_view file_text) {
  error e;
  e.template_name = file_name;
  e.line = line_of(file_text, f.pos);
  e.column = column_of(file_text, f.pos);
  e.line_text = line_around(file_text, f.pos);
  e.text = f.def == nullptr || f.def->name == file_name ? f.text
                                                        : "in \"" + f.def->name + "\": " + f.text;
  return e;
}

/// An error about a template name as a whole, at no line.
error unlocated(std::string_view name, std::string text) {
  error e;
  e.template_name = name;
  e.text = std::move(text);
  return e;
}

/// The public error for a failure in a template of the set.
error to_error(const failure& f) {
  return to_error(f, f.def->file->name, f.def->file->text);
}

std::string place(const template_def& def) {
  return def.file->name + ":" + std::to_string(line_of(def.file->text, def.pos));
}

}  // namespace

}  // namespace detail

set::set() : state_(std::make_unique<detail::set_state>()) {}

set::~set() = default;

std::optional<error> set::parse(std::string_view name, std::string_view text) {
  if (state_->sealed.load(std::memory_order_acquire)) {
    return detail::unlocated(name, "cannot add templates to a set once it has been executed");
  }
  return parse(name, std::string(text));
}

std::optional<error> set::parse(std::string_view name, std::string&& text) {
  detail::set_state& s = *state_;
  if (s.sealed.load(std::memory_order_acquire)) {
    return detail::unlocated(name, "cannot add templates to a set once it has been executed");
  }
  s.parsing_begun = true;
  detail::failure failure;
  auto file = std::make_unique<detail::source_file>();
  file->name.assign(name);
  file->text = std::move(text);
  if (!detail::parse_source(*file, failure, s.functions.empty() ? nullptr : &s.functions)) {
    return detail::to_error(failure, name, file->text);
  }
  // Settle which body each name keeps before changing anything: a second non-empty body is an
  // error, except that a block's body is a default that any other body replaces.
  std::map<std::string_view, const detail::template_def*> chosen;
  for (const auto& def : file->templates) {
    const detail::template_def* old = nullptr;
    if (const auto it = chosen.find(def->name); it != chosen.end()) {
      old = it->second;
    } else if (const auto found = s.templates.find(def->name); found != s.templates.end()) {
      old = found->second;
    }
    const detail::template_def* keep = def.get();
    if (old != nullptr) {
      using kind = detail::template_def::kind;
      if (def->empty) {
        keep = old;
      } else if (old->empty) {
        keep = def.get();
      } else if (old->k == kind::block && def->k != kind::block) {
        keep = def.get();
      } else if (def->k == kind::block && old->k != kind::block) {
        keep = old;
      } else {
        const detail::failure twice{
            nullptr, def->pos,
            "template \"" + def->name + "\" is already defined at " + detail::place(*old)};
        return detail::to_error(twice, file->name, file->text);
      }
    }
    chosen[def->name] = keep;
  }
  for (const auto& [n, def] : chosen) {
    s.templates[std::string(n)] = def;
    auto& entry = s.names[std::string(n)];
    if (entry == nullptr) {
      entry = std::make_unique<detail::name_state>();
    }
  }
  s.files.push_back(std::move(file));
  return std::nullopt;
}

std::optional<error> set::add_function(detail::program_function f) {
  detail::set_state& s = *state_;
  const std::string name = f.name;
  auto refuse = [&](const std::string& why) {
    return detail::unlocated(name, "cannot register a function of this name: " + why);
  };
  if (s.parsing_begun || s.sealed.load(std::memory_order_acquire)) {
    return refuse("parsing has begun");
  }
  const bool is_name = !name.empty() && detail::is_word_start(name[0]) &&
                       std::all_of(name.begin(), name.end(), detail::is_word);
  if (!is_name) {
    return refuse("not a name (a letter or \"_\", then letters, digits or \"_\")");
  }
  if (detail::is_reserved_word(name)) {
    return refuse("a word of the template language");
  }
  if (detail::is_builtin_function(name)) {
    return refuse("a built-in function");
  }
  if (s.functions.contains(name)) {
    return refuse("already registered");
  }
  s.functions.emplace(name, std::move(f));
  return std::nullopt;
}

bool set::contains(std::string_view name) const {
  return state_->templates.find(name) != state_->templates.end();
}

namespace {

/// Seals the set and prepares `name` once, under the set's lock. Null for an unknown name.
const detail::name_state* prepared(detail::set_state& s, std::string_view name) {
  if (!s.sealed.load(std::memory_order_relaxed)) {
    s.sealed.store(true, std::memory_order_release);
  }
  const detail::set_state::name_table::value_type* entry =
      s.last_found.load(std::memory_order_relaxed);
  if (entry == nullptr || entry->first != name) {
    const auto found = s.names.find(name);
    if (found == s.names.end()) {
      return nullptr;
    }
    entry = &*found;
    s.last_found.store(entry, std::memory_order_relaxed);
  }
  detail::name_state& st = *entry->second;
  if (st.state.load(std::memory_order_acquire) == detail::name_state::not_prepared) {
    const std::lock_guard<std::mutex> lock(s.mutex);
    if (st.state.load(std::memory_order_relaxed) == detail::name_state::not_prepared) {
      const detail::template_def& def = *s.templates.find(name)->second;
      detail::failure failure;
      st.form = detail::prepare(s.templates, s.store, def, failure);
      int state = detail::name_state::prepared;
      if (st.form == nullptr) {
        st.failure = detail::to_error(failure);
        state = detail::name_state::failed;
      }
      st.state.store(state, std::memory_order_release);
    }
  }
  return &st;
}

error unknown_name(std::string_view name) {
  return detail::unlocated(name, "no template of this name in the set");
}

}  // namespace

std::optional<error> set::prepare(std::string_view name) const {
  const detail::name_state* st = prepared(*state_, name);
  if (st == nullptr) {
    return unknown_name(name);
  }
  if (st->state.load(std::memory_order_acquire) == detail::name_state::failed) {
    return st->failure;
  }
  return std::nullopt;
}

std::optional<error> set::execute_value(std::string_view name, const detail::value& data,
                                        sink out) const {
  const detail::name_state* st = prepared(*state_, name);
  if (st == nullptr) {
    return unknown_name(name);
  }
  if (st->state.load(std::memory_order_acquire) == detail::name_state::failed) {
    return st->failure;
  }
  detail::failure failure;
  if (!detail::execute(*st->form, data, out, failure)) {
    return detail::to_error(failure);
  }
  return std::nullopt;
}

}  // namespace tmpl
