// HTML templates with contextual auto-escaping: a set of named templates parsed from text,
// executed by name against a record described with Boost.Describe, writing into a sink. Every
// value is escaped for the place in the page where it lands.
//
// The language:
//   text                         copied as written (HTML comments included)
//   {{pipeline}}                 the value, escaped for its context
//   {{- ...}}  {{... -}}         trim the white space before / after the action (the dash
//                                needs white space on its inner side: {{-3}} is minus three)
//   {{/* comment */}}            nothing
//   .  .Field  .A.B              the current value, a field, a field of a field
//   "a\tb"  `raw`  true  42      literals ("..." takes \\ \" \n \t \r \a \b \f \v \xHH
//                                \uHHHH \UHHHHHHHH and three-digit octal escapes)
//   0x1F 0o17 017 0b101 1_000    integers in any base, "_" between digits
//   'a'  '\n'  '\u00e1'          a character constant: its code point, an integer
//   1.5  1e3  .5  0x1p-2         floating point; nil, only as an argument
//   not and or len print         functions: {{eq .Nome "x"}}, or piped: {{.Nome | len}}, where
//   eq ne lt le gt ge            the piped value becomes the last argument; {{eq a b c}} is
//                                true when a equals b or c
//   index x i j  slice x i j     x[i][j] (element, map value by key, byte); x[i:j], i and j
//                                optional (substring, or a part of a sequence)
//   print println printf         text: print puts a space between two operands that are not
//                                strings, println between all and "\n" at the end; printf
//                                "%s %5.2f %-3d %q %x %v" takes %v %s %q %d %b %o %O %x %X %c
//                                %U %e %E %f %F %g %G %t %%, flags + - # 0 space, width and
//                                precision (or *), %[n] indexes; a mistake writes its form in
//                                place: %!d(string=abc), %!d(MISSING), %!(EXTRA int=3)
//   html js urlquery             the operands' text escaped for HTML, a script string, a URL
//                                query. Last in a value's pipeline only where the value lands
//                                in that place (the context's escaper then does it, once);
//                                elsewhere the template is refused
//   (P)  (P).Field               a pipeline as an argument, a field of its value
//   {{$x := P}}  {{$x = P}}      declare, assign (nothing is written); $x, $x.Field; $ is the
//                                data the template was called with. A variable ends with the
//                                if/with branch that declares it, or with its template
//   {{if P}}..{{else if P}}..{{else}}..{{end}}   {{if $x := P}} declares $x for all branches
//   {{with P}}..{{else with P}}..{{else}}..{{end}}   dot is P's value inside
//   {{range P}}..{{else}}..{{end}}        P an integer n (0..n-1), a sequence (std::vector,
//   {{range $e := P}} {{range $i, $e := P}}   std::array, std::deque, std::span, C array) or a
//   {{break}} {{continue}}                map (std::map, std::unordered_map; in key order, $i
//                                         the key); dot is the element; else when there is none
//   {{define "name"}}..{{end}}            at the top level of a file
//   {{template "name"}}  {{template "name" P}}   call, with P as dot (or no value)
//   {{block "name" P}}default{{end}}      define and call; a define of the name, in any file
//                                         and in any order, replaces the default
// Empty strings, false, 0, 0.0, nil and empty sequences and maps are false; records are true.
// Members may be integers, floats, bool, text, records, sequences, maps, optionals and
// pointers (empty and null are nil, which writes nothing). One execution takes at most
// 10 000 000 steps, writes at most 256 MiB and makes at most 256 MiB of text in functions. and/or
// return the deciding value and stop evaluating there. print joins its operands, with a space
// between two that are not strings. A name may have one non-empty body in the whole set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// BOOST_DESCRIBE_STRUCT, with which callers describe their records.
#include <boost/describe/class.hpp>

#include "tmpl/fields.hpp"
#include "tmpl/function.hpp"
#include "tmpl/sink.hpp"
#include "tmpl/trusted.hpp"

namespace tmpl {

/// A parse or execution failure. message() reads "template: NAME:LINE:COLUMN: what went
/// wrong"; excerpt() shows the spot in its source line.
struct error {
  std::string template_name;
  int line = 0;           ///< 1-based; 0 when no line applies (e.g. an unknown template name)
  int column = 0;         ///< 1-based, in characters of the line; 0 when no line applies
  std::string text;       ///< what went wrong, lower case, no final full stop
  std::string line_text;  ///< the source line of the spot, as written (without its line break)

  /// "template: NAME:LINE:COLUMN: text", or "template: NAME: text" when line is 0.
  std::string message() const;

  /// Two lines, without a final line break: the source line, and a caret under the spot.
  /// A long line is cut around the spot, with "..." where it is cut; tabs stay tabs, and wide
  /// characters take two columns under them and combining marks none, so that the caret lines
  /// up on a terminal; control characters and bytes that are not UTF-8 are shown as \xNN.
  /// Empty when no line applies.
  std::string excerpt() const;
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

  /// Registers `callable` as the template function `name`, before any parse: templates may
  /// then call it like the built-in functions, {{name a b}} or {{a | name b}}, with as many
  /// arguments as it has parameters (checked when parsing). Its parameters and result are
  /// strings (std::string_view, std::string, const char* results), integers, floating-point
  /// numbers, bool, trusted text, described records and sequences (by const reference), or
  /// std::optional of these; a result<R> may fail with a message, which stops the execution
  /// at the call. An argument of another kind stops it too, naming the function and the
  /// argument. The result is escaped for its context like any value. Executions on many
  /// threads may call it at once: its call operator is const and must be thread safe, and it
  /// must not throw. Refused (the error is returned) once parsing has begun, for a name taken
  /// by a built-in function, a word of the language or an earlier registration, or one that
  /// is not a name.
  template <class F>
  [[nodiscard]] std::optional<error> function(std::string_view name, F&& callable) {
    return add_function(detail::make_program_function(name, std::forward<F>(callable)));
  }

  /// Parses `text` as the template `name` plus the templates it defines. On a syntax error,
  /// or a name given a second body, returns the error and leaves the set as it was. Fails
  /// once any template of the set has been executed.
  [[nodiscard]] std::optional<error> parse(std::string_view name, std::string_view text);
  /// The same, taking over `text`, which the set would otherwise copy.
  [[nodiscard]] std::optional<error> parse(std::string_view name, std::string&& text);
  [[nodiscard]] std::optional<error> parse(std::string_view name, const char* text) {
    return parse(name, std::string_view(text));
  }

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

  /// Does now the preparation the first execution of `name` would do (the escaping analysis
  /// of the template and of everything it calls), so that start-up can report escaping errors
  /// early. Returns the error execution would return for an escaping failure or an unknown
  /// name; writes nothing. Preparation does not depend on the record type, and it is
  /// remembered: later executions do not redo it. Like execution, it closes the set to parse.
  [[nodiscard]] std::optional<error> prepare(std::string_view name) const;

  /// True when the set holds a template called `name`.
  bool contains(std::string_view name) const;

 private:
  std::optional<error> execute_value(std::string_view name, const detail::value& data,
                                     sink out) const;
  std::optional<error> add_function(detail::program_function f);

  std::unique_ptr<detail::set_state> state_;
};

}  // namespace tmpl
