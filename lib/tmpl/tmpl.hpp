// HTML templates with contextual auto-escaping: a set of named templates parsed from text,
// executed by name against a record described with Boost.Describe, writing into a sink. Every
// value is escaped for the place in the page where it lands.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tmpl/fields.hpp"
#include "tmpl/sink.hpp"

namespace tmpl {

/// A parse or execution failure. message() reads "template: NAME:LINE: what went wrong".
struct error {
  std::string template_name;
  int line = 0;      ///< 1-based; 0 when no line applies (e.g. an unknown template name)
  std::string text;  ///< what went wrong, lower case, no final full stop

  /// "template: NAME:LINE: text", or "template: NAME: text" when line is 0.
  std::string message() const;
};

namespace detail {
struct set_state;
}

/// A set of named templates sharing one namespace. Parsing is single-threaded; once parsing
/// is done, execute() may be called from many threads at once.
class set {
 public:
  set();
  ~set();
  set(const set&) = delete;
  set& operator=(const set&) = delete;

  /// Parses `text` as the template `name` plus the templates it defines. On a syntax error,
  /// or a name given a second body, returns the error and leaves the set as it was. Fails
  /// once any template of the set has been executed.
  [[nodiscard]] std::optional<error> parse(std::string_view name, std::string_view text);

  /// Executes template `name` with `data` (a Boost.Describe'd struct), writing into `out`.
  /// The first execution of a name prepares its escaping; an escaping error then comes back
  /// before anything is written, and again on every later execution. Unknown names, missing
  /// fields and runaway recursion come back as errors too; output written before a run-time
  /// error stays written.
  template <class T>
  [[nodiscard]] std::optional<error> execute(std::string_view name, const T& data, sink out) const {
    static_assert(detail::described_record<T>,
                  "templates read records described with BOOST_DESCRIBE_STRUCT");
    return execute_value(name, detail::record_value(data), out);
  }

  /// True when the set holds a template called `name`.
  bool contains(std::string_view name) const;

 private:
  std::optional<error> execute_value(std::string_view name, const detail::value& data,
                                     sink out) const;

  std::unique_ptr<detail::set_state> state_;
};

}  // namespace tmpl
