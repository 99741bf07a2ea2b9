// The written form of numbers that are not integers.
#pragma once

namespace tmpl::detail {

/// Room for the text of any double written by write_shortest.
inline constexpr int float_text_room = 32;

/// Writes `x` at `to` (room for float_text_room bytes) in the shortest form that reads back as
/// the same double: plain digits ("1.5", "100000") while the decimal exponent is from -4 to 20,
/// else with an exponent of at least two digits ("1e+21", "1e-05"); "NaN", "+Inf", "-Inf".
/// Returns where the text ends.
char* write_shortest(double x, char* to);

}  // namespace tmpl::detail
