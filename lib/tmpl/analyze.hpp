// The escaping analysis: walks a template from a start context with the context scanner,
// choosing the escaper chain of every value, and produces the prepared form that execution
// walks. Each (template, start context) pair is prepared once; a template called from several
// contexts gets one prepared copy per context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/ast.hpp"
#include "tmpl/context.hpp"

namespace tmpl::detail {

struct instance;

/// One step of a prepared template.
struct piece {
  enum class kind : std::uint8_t {
    text,   ///< write instance text [begin, begin + size)
    value,  ///< evaluate pipe, write it escaped by chain, then instance text [begin, begin + size)
    if_,    ///< evaluate pipe; when false go to else_begin
    with,   ///< evaluate pipe; when true run [this + 1, else_begin - 1) with it as dot, then go
            ///< to end; when false go to else_begin
    jump,   ///< go to end (closes the first branch of an if or with)
    call,   ///< run callee with pipe's value (or no value) as dot
  };
  kind k = kind::text;
  escaper_chain chain;
  std::size_t begin = 0;
  std::size_t size = 0;
  std::size_t else_begin = 0;
  std::size_t end = 0;
  std::size_t pos = 0;  ///< byte offset in the template's file, for error messages
  const pipeline* pipe = nullptr;
  /// The pipeline's only operand when it is a single value without functions (the usual
  /// {{.Field}}), so that execution reads it directly.
  const operand* single = nullptr;
  /// The names of `single` when it is a field path, held here to spare execution a step.
  const field_name* path = nullptr;
  std::size_t path_size = 0;
  const instance* callee = nullptr;
};

/// A template prepared for one start context.
struct instance {
  const template_def* def = nullptr;
  std::string text;
  std::vector<piece> pieces;
};

/// Every template of a set by name.
using template_table = std::map<std::string, const template_def*, std::less<>>;

/// The prepared instances of a set. Written only under the set's lock; an instance, once
/// published, is never changed again, so executions read it without the lock.
struct prepared_store {
  struct entry {
    const template_def* def;
    context start;
    context end;
    const instance* inst;
  };
  std::vector<std::unique_ptr<instance>> instances;
  std::vector<entry> entries;
};

/// Where and why the analysis failed.
struct analysis_failure {
  const template_def* def = nullptr;
  std::size_t pos = 0;
  std::string text;
};

/// The most copies of one template, one per start context.
inline constexpr std::size_t max_contexts_per_template = 32;

/// Prepares `def` for execution by name: started in element text, it must end there too.
/// Prepares everything it calls as well. On success, publishes the new instances into `store`
/// and returns the instance to run; on failure leaves `store` unchanged and returns null.
const instance* prepare(const template_table& templates, prepared_store& store,
                        const template_def& def, analysis_failure& failure);

}  // namespace tmpl::detail
