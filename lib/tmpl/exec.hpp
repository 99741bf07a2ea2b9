// Execution of prepared templates: walks the pieces, evaluates pipelines against the data and
// writes text and escaped values to the sink. No parsing or analysis happens here, and no
// memory is taken from the heap except for unusually long results of print.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tmpl/ast.hpp"
#include "tmpl/fields.hpp"
#include "tmpl/prepared.hpp"
#include "tmpl/sink.hpp"

namespace tmpl::detail {

/// The deepest nesting of template calls and with bodies during one execution.
inline constexpr int max_exec_depth = 1000;

/// The most steps one execution may take, range iterations, template calls and with bodies
/// together, so that a range over a huge number or a recursion that calls itself twice cannot
/// hold a server's thread for good.
inline constexpr std::uint64_t max_exec_steps = 10'000'000;

/// The most bytes of output one execution may write: past them it stops at the next check, once
/// every 64 steps.
inline constexpr std::size_t max_exec_output = 256 * 1024 * 1024;

/// The bytes of output an execution gathers before it passes them to the sink; a value
/// written again is copied from there while the buffer still holds it.
inline constexpr std::size_t exec_buffer_size = 16 * 1024;

/// Runs `prepared` with `dot` as the current value. Returns false and fills `why` when
/// execution stops on an error; what was written before stays written.
bool execute(const prepared_template& prepared, const value& dot, const sink& out, failure& why);

}  // namespace tmpl::detail
