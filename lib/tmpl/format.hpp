// The text of print, println and printf: values in their default form, or formatted by verbs
// (%d, %q, %x, ...) with flags, width and precision. A unit of its own, which knows values but
// nothing of execution: the caller says where the text goes.
#pragma once

#include <span>
#include <string_view>

#include "tmpl/fields.hpp"

namespace tmpl::detail {

/// Where formatted text goes, piece by piece, in order. The formatter gathers short pieces on
/// the stack first, so that the target sees few calls.
struct text_out {
  void* target;
  void (*append)(void* target, std::string_view piece);
};

/// print (`line` false): every value in its default form, with a space between two that are
/// not strings. println (`line` true): a space between every two, then "\n".
void format_print(std::span<const value> values, bool line, text_out out);

/// printf: `format`'s text with each verb replaced by the next value formatted by it.
/// Mistakes are written in place rather than failing: "%!d(string=abc)" for a verb that does
/// not suit the value's kind, "%!d(MISSING)", "%!(EXTRA int=3, string=a)" for values left
/// over, "%!(NOVERB)", "%!(BADWIDTH)", "%!(BADPREC)" and "%!d(BADINDEX)". Kinds are named
/// int, uint, float64, string, bool, record, sequence; "<nil>" for no value.
void format_printf(std::string_view format, std::span<const value> values, text_out out);

}  // namespace tmpl::detail
