#include "tmpl/exec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tmpl/escape.hpp"
#include "tmpl/escape_html.hpp"
#include "tmpl/field_read.hpp"
#include "tmpl/format.hpp"
#include "tmpl/function.hpp"
#include "tmpl/number_text.hpp"
#include "tmpl/value_memo.hpp"

namespace tmpl::detail {

namespace {

/// Room for the results of print during one execution, on the stack; a result that does not
/// fit moves to the heap.
class scratch {
 public:
  std::size_t mark() const { return top_; }
  void release(std::size_t mark) { top_ = mark; }

  /// `s`, or a copy of it that lasts the whole execution when `s` lies in the space, which
  /// a release may reuse: for a variable, which outlives the piece that set it.
  std::string_view keep(std::string_view s) {
    const char* const base = buf_.data();
    const std::less<const char*> before;
    if (s.empty() || before(s.data(), base) || !before(s.data(), base + buf_.size())) {
      return s;
    }
    if (!hold(s.size())) {
      return {};
    }
    return *heap_.emplace_back(std::make_unique<std::string>(s));
  }

  /// True once the text made on the heap in this execution went past max_exec_output: the
  /// text that would have gone past it was dropped, and execution is to stop.
  bool over() const { return over_; }

  /// Builds one string at the top of the scratch space.
  class builder {
   public:
    explicit builder(scratch& s) : s_(s), start_(s.top_) {}
    /// Appends `piece`, which may lie in the space past this string: a result that a nested
    /// pipeline made while this one was being built, and which is dropped as it moves.
    void append(std::string_view piece) {
      if (piece.empty()) {
        return;  // which may have no bytes at all (a default string_view): nothing to copy
      }
      if (heap_ != nullptr) {
        if (s_.hold(piece.size())) {
          heap_->append(piece);
        }
        return;
      }
      const std::size_t at = start_ + size_;
      if (piece.size() <= s_.buf_.size() - at) {
        std::memmove(s_.buf_.data() + at, piece.data(), piece.size());
        size_ += piece.size();
        s_.top_ = at + piece.size();
        return;
      }
      if (!s_.hold(size_ + piece.size())) {
        return;
      }
      heap_ = s_.heap_.emplace_back(std::make_unique<std::string>()).get();
      heap_->assign(s_.buf_.data() + start_, size_);
      heap_->append(piece);
      s_.top_ = start_;
    }
    std::string_view finish() const {
      if (heap_ != nullptr) {
        return *heap_;
      }
      return std::string_view(s_.buf_.data() + start_, size_);
    }

   private:
    scratch& s_;
    std::size_t start_;
    std::size_t size_ = 0;
    std::string* heap_ = nullptr;
  };

 private:
  /// Counts `n` more bytes on the heap; false, and over(), past the bound. A template that
  /// doubles a variable's text in a loop reaches the bound in a few dozen steps, long before
  /// the bound of steps would stop it.
  bool hold(std::size_t n) {
    if (over_ || n > max_exec_output - held_) {
      over_ = true;
      return false;
    }
    held_ += n;
    return true;
  }

  std::array<char, 2048> buf_;
  std::size_t top_ = 0;
  std::vector<std::unique_ptr<std::string>> heap_;
  std::size_t held_ = 0;
  bool over_ = false;
};

const char* kind_name(value::kind k) {
  switch (k) {
  case value::kind::none: return "no value";
  case value::kind::string: return "a string";
  case value::kind::boolean: return "a boolean";
  case value::kind::integer:
  case value::kind::unsigned_integer: return "an integer";
  case value::kind::floating: return "a floating-point number";
  case value::kind::record: return "a record";
  case value::kind::sequence: return "a sequence";
  case value::kind::map: return "a map";
  case value::kind::unsupported: return "a value of unsupported type";
  case value::kind::nil: return "nil";
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: return trusted_kind_name(trust_of_kind(k));
  }
  return "a value";
}

/// kind_name() of `v`, naming the C++ type of a value templates cannot read.
std::string what(const value& v) {
  if (v.k == value::kind::unsupported) {
    return "a value of type " + std::string(v.str()) + ", which templates cannot read";
  }
  return kind_name(v.k);
}

// Inline here and in write_integer() buys 6992 -> 6948 instructions a render on the 2 KB page
// (compare.sh --instructions, on 03d90be).
[[gnu::always_inline]] inline bool truth(const value& v) {
  switch (v.k) {
  case value::kind::string: return v.n != 0;
  case value::kind::boolean: return v.b;
  case value::kind::integer:
  case value::kind::unsigned_integer: return v.n != 0;
  case value::kind::floating: return v.floating_point() != 0;
  case value::kind::record: return true;
  case value::kind::sequence: return sequence_length(v) != 0;
  case value::kind::map: return v.type->length(v.p) != 0;
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: return v.n != 0;
  case value::kind::none:
  case value::kind::unsupported:
  case value::kind::nil: return false;
  }
  return false;
}

bool is_integer(const value& v) {
  return v.k == value::kind::integer || v.k == value::kind::unsigned_integer;
}

/// Whether `chain` writes the digits and "-" of a number as they are.
bool keeps_digits(const escaper_chain& chain) {
  return chain.how == route::html ||
         (chain.how == route::one_pass &&
          (chain.steps[0] == escaper::url_part || chain.steps[0] == escaper::url_path));
}

/// Room for the text of any number.
using number_buffer = std::array<char, float_text_room>;

/// Writes the integer `v` in decimal at `to`, which has room for a number_buffer; returns
/// where the text ends.
// Inline: see truth().
[[gnu::always_inline]] inline char* write_integer(const value& v, char* to) {
  std::uint64_t n = v.n;
  if (v.k == value::kind::integer && v.signed_integer() < 0) {
    *to++ = '-';
    n = ~n + 1;  // the magnitude, also of the most negative value
  }
  // Digits from the last, then moved into place: std::to_chars, out of line once several
  // writers called it, cost 7056 -> 6999 instructions a render on the 2 KB page (compare.sh
  // --instructions, on 9faa58c).
  std::array<char, 20> digits;
  char* first = digits.data() + digits.size();
  do {
    *--first = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  const auto count = static_cast<std::size_t>(digits.data() + digits.size() - first);
  std::memcpy(to, first, count);
  return to + count;
}

/// The text of a string, boolean or number; false for anything else.
bool text_of(const value& v, number_buffer& buf, std::string_view& out) {
  switch (v.k) {
  case value::kind::string:
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: out = v.str(); return true;
  case value::kind::boolean: out = v.b ? "true" : "false"; return true;
  case value::kind::integer:
  case value::kind::unsigned_integer:
    out = std::string_view(buf.data(),
                           static_cast<std::size_t>(write_integer(v, buf.data()) - buf.data()));
    return true;
  case value::kind::floating:
    out = std::string_view(
        buf.data(),
        static_cast<std::size_t>(write_shortest(v.floating_point(), buf.data()) - buf.data()));
    return true;
  case value::kind::nil: out = ""; return true;
  default: return false;
  }
}

// A number, boolean or nil where a script expects a value (an operand of its expression, or
// a JSON value) is the literal JSON.stringify writes, with a space on each side, so that it
// joins no token beside it ("a -{{.N}}" with -1 is "a - -1 ", "{{.N}}.x" is " 1 .x"). NaN and
// the infinities, which have no literal, and nil are null.
/// Room for script_text_of(): a number's text and two spaces.
inline constexpr std::size_t script_text_room = float_text_room + 2;

bool is_script_literal(const value& v) {
  return is_integer(v) || v.k == value::kind::floating || v.k == value::kind::boolean ||
         v.k == value::kind::nil;
}

/// Writes at `to` (room for script_text_room bytes) the value `v`, for which
/// is_script_literal() holds, as the literal a script reads; returns where the text ends.
char* script_text_of(const value& v, char* to) {
  *to++ = ' ';
  switch (v.k) {
  case value::kind::integer:
  case value::kind::unsigned_integer: to = write_integer(v, to); break;
  case value::kind::floating: {
    const double x = v.floating_point();
    if (x - x == 0) {  // finite
      to = write_shortest(x, to);
      break;
    }
    to = std::copy_n("null", 4, to);
    break;
  }
  case value::kind::boolean:
    to = v.b ? std::copy_n("true", 4, to) : std::copy_n("false", 5, to);
    break;
  default: to = std::copy_n("null", 4, to); break;
  }
  *to++ = ' ';
  return to;
}

/// `chain` without its first step.
escaper_chain rest_of(const escaper_chain& chain) {
  escaper_chain rest;
  for (std::size_t i = 1; i < chain.size; ++i) {
    rest.steps[rest.size++] = chain.steps[i];
  }
  rest.how = route_of(rest);
  return rest;
}

/// The written form of the first `count` names of an operand's field path, ".A.B" (or
/// "$x.A.B"), for messages.
std::string path_text(const operand& op, std::size_t count) {
  std::string s(op.k == operand::kind::variable ? op.text : std::string_view());
  for (std::size_t i = 0; i < count; ++i) {
    s += '.';
    s += op.path[i];
  }
  return s;
}

class executor {
 public:
  executor(const sink& out, failure& why)
      : buffer_(room_.data(), room_.size(), out, &memo_), failure_(why) {}

  void flush() { buffer_.finish(); }

  /// Runs template `inst` with `dot` as its data, with variables of its own.
  [[gnu::always_inline]] bool run_template(const prepared_template& inst, const value& dot) {
    return inst.variables == 0 ? run(inst, 0, inst.pieces.size(), dot)
                               : run_with_variables(inst, dot);
  }

  /// run_template() of a template that declares variables: a frame of its own for them.
  [[gnu::noinline]] bool run_with_variables(const prepared_template& inst, const value& dot) {
    const std::size_t frame = std::exchange(frame_, top_);
    top_ += inst.variables;
    if (variables_.size() < top_) {
      variables_.resize(top_);
    }
    variables_[frame_] = dot;  // $
    const bool ok = run(inst, 0, inst.pieces.size(), dot);
    top_ = frame_;
    frame_ = frame;
    return ok;
  }

  bool run(const prepared_template& inst, std::size_t begin, std::size_t end, const value& dot) {
    const prepared_template* const caller = current_;
    current_ = &inst;
    // Held here: the bytes written through char pointers could alias the template's
    // vectors, which would otherwise be read again after every write.
    const piece* const pieces = inst.pieces.data();
    const char* const text = inst.text;
    const bool on_record = dot.k == value::kind::record;
    std::size_t pc = begin;
    // Values and text, most of a page, run here; every kind of piece that takes more than a
    // step runs in a run_ function, out of line but for if and call, which pages use often:
    // the loop's code and registers stay those of values and text however many kinds there
    // are. With and set out of line buy 7009 -> 6948 instructions a render on the 2 KB page,
    // 2335 -> 2307 on the example and 53512 -> 52513 on the dense one (compare.sh
    // --instructions, on 03d90be).
    while (pc < end) {
      const piece& p = pieces[pc];
      if (p.k == piece::kind::value) [[likely]] {
        if (!write_value(p, dot, on_record, std::string_view(text + p.begin, p.size))) {
          return failed_at(inst, p);
        }
        ++pc;
        continue;
      }
      switch (p.k) {
      case piece::kind::text:
      case piece::kind::value:
        buffer_.write(std::string_view(text + p.begin, p.size));
        ++pc;
        continue;
      case piece::kind::jump: pc = p.end; continue;
      case piece::kind::break_:
      case piece::kind::continue_:
        // Leaves the range body, which is what this run() runs (or a with body in it).
        exit_ = p.k == piece::kind::break_ ? loop_exit::break_ : loop_exit::continue_;
        pc = end;
        continue;
      case piece::kind::set: pc = run_set(p, pc, dot); break;
      case piece::kind::if_: pc = run_if(p, pc, dot); break;
      case piece::kind::with: pc = run_with(inst, pc, end, dot); break;
      case piece::kind::range: pc = run_range(inst, pc, dot); break;
      case piece::kind::call: pc = run_call(p, pc, dot); break;
      }
      if (pc == failed_step) {
        return failed_at(inst, p);
      }
    }
    current_ = caller;
    return true;
  }

 private:
  /// What the run_ functions of pieces return on failure, in place of the piece to run next.
  static constexpr std::size_t failed_step = static_cast<std::size_t>(-1);

  /// For fail(): `pos`, a position of a command or operand of the pipeline being evaluated,
  /// which counts from the pipeline's start; failed_at() makes it the file's.
  std::size_t in_pipeline(std::uint32_t pos) {
    in_pipeline_ = true;
    return pos;
  }

  /// Ends the run where piece `p` failed: a position in its pipeline becomes the file's.
  /// Done here, on the way out, so that evaluation never notes which piece it evaluates.
  [[gnu::noinline, gnu::cold]] bool failed_at(const prepared_template& inst, const piece& p) {
    if (in_pipeline_) {
      failure_.pos += position(inst, p) + p.site->pipe.pipe->pos;
      in_pipeline_ = false;
    }
    return false;
  }

  /// Where piece `p` of `inst` lies in its file.
  static std::size_t position(const prepared_template& inst, const piece& p) {
    return inst.positions[static_cast<std::size_t>(&p - inst.pieces.data())];
  }

  /// position() of piece `p` of the running template.
  std::size_t pos_of(const piece& p) const { return position(*current_, p); }

  [[gnu::noinline, gnu::cold]] bool fail(std::size_t pos, std::string text) {
    failure_.def = current_->def;
    failure_.pos = pos;
    failure_.text = std::move(text);
    return false;
  }

  /// Runs the set piece `p`, at `pc`, from `dot`.
  [[gnu::noinline]] std::size_t run_set(const piece& p, std::size_t pc, const value& dot) {
    value v;  // eval() sets the variable
    return eval_piece(p, dot, v) ? pc + 1 : failed_step;
  }

  /// Runs the if piece `p`, at `pc`, from `dot`.
  [[gnu::always_inline]] std::size_t run_if(const piece& p, std::size_t pc, const value& dot) {
    const std::size_t mark = scratch_.mark();
    value v;
    if (!eval_piece(p, dot, v)) {
      return failed_step;
    }
    scratch_.release(mark);
    return truth(v) ? pc + 1 : p.else_begin;
  }

  /// Runs the with piece at `pc` of `inst`, in the run() of the pieces up to `end`, from
  /// `dot`.
  [[gnu::noinline]] std::size_t run_with(const prepared_template& inst, std::size_t pc,
                                         std::size_t end, const value& dot) {
    const piece& p = inst.pieces[pc];
    const std::size_t mark = scratch_.mark();
    value v;
    if (!eval_piece(p, dot, v)) {
      return failed_step;
    }
    if (!truth(v)) {
      scratch_.release(mark);
      return p.else_begin;
    }
    if (!enter(p) || !run(inst, pc + 1, p.else_begin - 1, v)) {
      return failed_step;
    }
    --depth_;
    scratch_.release(mark);
    // A break or continue in the body leaves the range body around the with too.
    return exit_ == loop_exit::none ? p.end : end;
  }

  /// Runs the call piece `p`, at `pc`, from `dot`.
  [[gnu::always_inline]] std::size_t run_call(const piece& p, std::size_t pc, const value& dot) {
    const std::size_t mark = scratch_.mark();
    value v;
    if (p.site->pipe.pipe != nullptr && !eval_piece(p, dot, v)) {
      return failed_step;
    }
    if (!enter(p) || !run_template(*p.site->pipe.callee, v)) {
      return failed_step;
    }
    --depth_;
    scratch_.release(mark);
    return pc + 1;
  }

  /// Runs the range piece at `pc` of `inst` from `dot`; returns the piece to run next, or
  /// failed_step.
  [[gnu::noinline]] std::size_t run_range(const prepared_template& inst, std::size_t pc,
                                          const value& dot) {
    const piece& p = inst.pieces[pc];
    const std::size_t mark = scratch_.mark();
    value v;
    if (!eval_piece(p, dot, v)) {
      return failed_step;
    }
    std::uint64_t count = 0;
    if (v.k == value::kind::integer) {
      count = v.signed_integer() > 0 ? v.n : 0;
    } else if (v.k == value::kind::unsigned_integer) {
      count = v.n;
    } else if (v.k == value::kind::sequence) {
      count = sequence_length(v);
    } else if (v.k == value::kind::map) {
      count = v.type->length(v.p);
    } else {
      fail(pos_of(p), "range: cannot iterate over " + what(v));
      return failed_step;
    }
    if (count == 0) {
      scratch_.release(mark);
      return p.else_begin;
    }
    if (!enter(p)) {
      return failed_step;
    }
    bool ok = true;
    if (v.k == value::kind::map) {
      struct visit_state {
        executor* self;
        const prepared_template* inst;
        std::size_t pc;
        bool* ok;
      } state{this, &inst, pc, &ok};
      v.type->entries(v.p, &state, [](void* context, const value& key, const value& element) {
        const auto& s = *static_cast<const visit_state*>(context);
        return s.self->range_step(*s.inst, s.pc, key, element, *s.ok);
      });
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        value element;
        if (v.k == value::kind::sequence) {
          sequence_element(v, i, element);
        } else {
          element = v;
          element.n = i;
        }
        if (!range_step(inst, pc, value::of_integer(static_cast<std::int64_t>(i)), element, ok)) {
          break;
        }
      }
    }
    if (!ok) {
      return failed_step;
    }
    --depth_;
    scratch_.release(mark);
    return p.end;
  }

  /// One iteration of the range piece at `pc` of `inst`, over the element `element` with
  /// key or index `key`. False when the range stops here: on a break, or on a failure, when
  /// `ok` becomes false.
  bool range_step(const prepared_template& inst, std::size_t pc, const value& key,
                  const value& element, bool& ok) {
    const piece& p = inst.pieces[pc];
    if (!step(p)) {
      ok = false;
      return false;
    }
    if (p.site->pipe.pipe->key_slot >= 0) {
      variables_[frame_ + static_cast<std::size_t>(p.site->pipe.pipe->key_slot)] = key;
    }
    if (p.site->pipe.pipe->slot >= 0) {
      variables_[frame_ + static_cast<std::size_t>(p.site->pipe.pipe->slot)] = element;
    }
    const std::size_t mark = scratch_.mark();
    if (!run(inst, pc + 1, p.else_begin - 1, element)) {
      ok = false;
      return false;
    }
    scratch_.release(mark);
    return std::exchange(exit_, loop_exit::none) != loop_exit::break_;
  }

  /// Stores `v` into the variable of slot `index`; a string in the scratch space is copied
  /// out of it, since the variable outlives the piece that set it.
  bool set_variable(std::int32_t index, const value& v) {
    value& slot = variables_[frame_ + static_cast<std::size_t>(index)];
    slot = v;
    if (v.k == value::kind::string || is_trusted_kind(v.k)) {
      const std::string_view kept = scratch_.keep(v.str());
      if (scratch_.over()) {
        // Only a node's pipeline sets a variable: the failure lies at its start.
        return fail_text_bound(in_pipeline(0));
      }
      slot.p = kept.data();
      slot.n = kept.size();
    }
    return true;
  }

  bool enter(const piece& p) {
    if (++depth_ > max_exec_depth) {
      return fail(pos_of(p), "exceeded the maximum depth of " + std::to_string(max_exec_depth) +
                                 " nested template calls and with bodies");
    }
    return step(p);
  }

  /// Counts a step of the execution at `p`: a range iteration, a template call or a with body.
  /// False, having failed, past the bounds of steps or of output, which are checked once a
  /// slice of steps: the countdown buys 7083 -> 7061 instructions a render on the 2 KB page and
  /// 2343 -> 2337 on the example, whose calls it counts, against both checks at every step
  /// (compare.sh --instructions, on cf24eff; 7050 and 2333 with no bound on calls).
  [[gnu::always_inline]] bool step(const piece& p) {
    if (--steps_to_check_ == 0) [[unlikely]] {
      return check_bounds(p);
    }
    return true;
  }

  /// The steps between two checks of the bounds.
  static constexpr std::uint64_t step_slice = 64;

  [[gnu::noinline]] bool check_bounds(const piece& p) {
    steps_ += slice_;
    if (steps_ > max_exec_steps || buffer_.written() > max_exec_output) {
      return fail_bound(p);
    }
    // The last slice ends at the step past the bound, so that that step is the one refused.
    slice_ = std::min(step_slice, max_exec_steps + 1 - steps_);
    steps_to_check_ = slice_;
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail_bound(const piece& p) {
    if (steps_ > max_exec_steps) {
      return fail(pos_of(p), "exceeded the limit of " + std::to_string(max_exec_steps) +
                                 " steps (range iterations, template calls and with bodies) in one "
                                 "execution");
    }
    return fail(pos_of(p), "exceeded the limit of " + std::to_string(max_exec_output) +
                               " bytes of output in one execution");
  }

  /// Writes the value of the value piece `p` from `dot` (`on_record` when it is a record),
  /// then the text `after` it. A field path of a record is copied from an earlier writing of
  /// the same, when there is one; or read from its remembered offset without a walk; any
  /// other pipeline is evaluated.
  [[gnu::always_inline]] bool write_value(const piece& p, const value& dot, bool on_record,
                                          std::string_view after) {
    std::string_view s;
    // Copying a repeated value buys 7714 -> 7009 instructions a render on the 2 KB page, 2908
    // -> 2323 on the example and 153294 -> 53792 on the dense one (compare.sh --instructions,
    // on 6a9a08f); marked likely, the code laid out for it, 6996 -> 6964, 2323 -> 2310 and
    // 53792 -> 53397 (on 4f1f4dd).
    if (on_record && p.value_id != 0) [[likely]] {
      return write_path(p, dot, after);
    }
    // The read without a walk buys 7703 -> 6964 on the 2 KB page, 2492 -> 2310 on the example
    // and 56030 -> 53397 on the dense one (on 4f1f4dd).
    if (on_record && p.site->pipe.whole_path != nullptr &&
        read_whole_path(*p.site->pipe.whole_path, p.site->pipe.path, dot, s)) {
      write_string(s, p, after);
      return true;
    }
    const std::size_t mark = scratch_.mark();
    value v;
    if (!eval_piece(p, dot, v) || write(v, p, after) == nullptr) {
      return false;
    }
    scratch_.release(mark);
    return true;
  }

  /// Writes `v` escaped by the chain of `p`, then the text `after` it; returns where the
  /// value's output ends, or null on failure. The common case, HTML text, reserves room for
  /// both at once, so that the buffer's cursor moves once: bytes stored through char pointers
  /// might alias it, and each move is a store the next one must read back.
  [[gnu::always_inline]] const char* write(const value& v, const piece& p, std::string_view after) {
    if (v.k == value::kind::string) {
      return write_string(v.str(), p, after);
    }
    return write_other(v, p, after);
  }

  /// write() of the string `s`, which cannot fail.
  [[gnu::always_inline]] const char* write_string(std::string_view s, const piece& p,
                                                  std::string_view after) {
    // HTML text with the text after it in one room: buys 7233 -> 6964 instructions a render
    // on the 2 KB page, 2414 -> 2310 on the example and 56199 -> 53397 on the dense one
    // (compare.sh --instructions, on 4f1f4dd).
    if (p.site->chain.how == route::html) {
      if (const char* const end = write_value_then(most_output(s.size()), after, [s](char* room) {
            return escape_html_into(s, room);
          })) {
        return end;
      }
    }
    escape(p.site->chain, s, buffer_);
    const char* const end = buffer_.position();
    buffer_.write(after);
    return end;
  }

  /// Writes a value by `fill(room)`, into room for `most` bytes, then the text `after` it, and
  /// moves the cursor once; returns where the value ends, or null when the buffer has no
  /// such room.
  template <class Fill>
  [[gnu::always_inline]] const char* write_value_then(std::size_t most, std::string_view after,
                                                      Fill fill) {
    char* const room = buffer_.room_for(most + after.size());
    if (room == nullptr) {
      return nullptr;
    }
    char* const end = fill(room);
    buffer_.wrote_to(end + after.size());
    out_buffer::copy(end, after.data(), after.size());
    return end;
  }

  /// write() for values that are not strings. A number whose chain leaves digits and "-" as
  /// they are (HTML text and attributes, percent-encoding) is written straight into the
  /// buffer.
  const char* write_other(const value& v, const piece& p, std::string_view after) {
    // Buys 7342 -> 7009 instructions a render on the 2 KB page (compare.sh --instructions, on
    // 6a9a08f).
    if (is_integer(v) && keeps_digits(p.site->chain)) {
      if (const char* const end = write_value_then(
              number_buffer().size(), after, [&v](char* room) { return write_integer(v, room); })) {
        return end;
      }
    }
    if (p.site->chain.steps[0] == escaper::js_value && p.site->chain.how != route::nothing &&
        is_script_literal(v)) {
      return write_script_literal(v, p, after);
    }
    std::string_view text;
    number_buffer buf;
    if (!text_of(v, buf, text)) {
      switch (v.k) {
      case value::kind::record:
        fail(pos_of(p), "cannot write a record; write one of its fields");
        return nullptr;
      case value::kind::none:
        fail(pos_of(p), "nothing to write: the template was called without a value");
        return nullptr;
      default: fail(pos_of(p), "cannot write " + what(v)); return nullptr;
      }
    }
    if (is_trusted_kind(v.k)) {
      escape_trusted(p.site->chain, trust_of_kind(v.k), text, buffer_);
    } else {
      escape(p.site->chain, text, buffer_);
    }
    const char* const end = buffer_.position();
    buffer_.write(after);
    return end;
  }

  /// write_other() of a literal in a script: the literal is the script's own text, so only
  /// the layers around the script (an attribute, a srcdoc) escape it.
  const char* write_script_literal(const value& v, const piece& p, std::string_view after) {
    const escaper_chain rest = rest_of(p.site->chain);
    if (rest.how == route::nothing) {
      if (const char* const end = write_value_then(
              script_text_room, after, [&v](char* room) { return script_text_of(v, room); })) {
        return end;
      }
    }
    std::array<char, script_text_room> room;
    const std::string_view text(
        room.data(), static_cast<std::size_t>(script_text_of(v, room.data()) - room.data()));
    escape(rest, text, buffer_);
    const char* const end = buffer_.position();
    buffer_.write(after);
    return end;
  }

  /// Writes the field path of `p` from the record `dot`, then the text `after` it: the value
  /// copied from the memo when the same path of the same record went through the same chain
  /// before, else read, escaped and remembered.
  [[gnu::always_inline]] bool write_path(const piece& p, const value& dot, std::string_view after) {
    const value_memo::source from{dot.p, dot.type->id, p.value_id};
    if (const std::optional<std::string_view> out = memo_.find(from)) {
      buffer_.write(*out, after);
      return true;
    }
    return write_path_first(p, dot, after, from);
  }

  /// write_path() the first time: kept out of line, since most values a page repeats are
  /// copied.
  /// Apart: 2 KB 6863->6941, example 2311->2307, dense 58089->53513 (--instructions, 686af96).
  [[gnu::noinline]] bool write_path_first(const piece& p, const value& dot, std::string_view after,
                                          const value_memo::source& from) {
    const std::uint64_t generation = buffer_.generation();
    const char* const start = buffer_.position();
    const char* end = nullptr;
    std::string_view s;
    if (p.site->pipe.whole_path != nullptr &&
        read_whole_path(*p.site->pipe.whole_path, p.site->pipe.path, dot, s)) {
      end = write_string(s, p, after);
    } else {
      value v;
      if (!eval_path(*p.site->pipe.single, p.site->pipe.path, p.site->pipe.memos, dot, v)) {
        return false;
      }
      end = write(v, p, after);
      if (end == nullptr) {
        return false;
      }
      if (is_trusted_kind(v.k)) {
        return true;  // written by the place's kind: another place sharing the value may differ
      }
    }
    // Output that went out in a flush, or past the buffer, is not in the buffer to copy.
    if (buffer_.generation() == generation) {
      memo_.keep(from, std::string_view(start, static_cast<std::size_t>(end - start)));
    }
    return true;
  }

  /// The value of the pipeline of `p`.
  [[gnu::always_inline]] bool eval_piece(const piece& p, const value& dot, value& result) {
    const pipe_view& v = p.site->pipe;
    if (!v.path.empty()) {
      return eval_path(*v.single, v.path, v.memos, dot, result);
    }
    if (v.single != nullptr) {
      return eval_operand(*v.single, v.memos, dot, result);
    }
    return eval(*v.pipe, v.memos, dot, result, p.site->plain_last);
  }

  /// The value of `pipe`; `plain_last` as piece::plain_last says.
  bool eval(const pipeline& pipe, field_memo* memos, const value& dot, value& result,
            bool plain_last = false) {
    const command* cmd = pipe.commands.data();
    const std::size_t last = pipe.commands.size() - 1;
    if (!eval_command(cmd[0], memos, dot, nullptr, result, plain_last && last == 0)) {
      return false;
    }
    for (std::size_t i = 1; i < pipe.commands.size(); ++i) {
      memos += memos_before(cmd[i - 1], cmd[i - 1].args.size());
      value next;
      if (!eval_command(cmd[i], memos, dot, &result, next, plain_last && i == last)) {
        return false;
      }
      result = next;
    }
    if (pipe.slot >= 0) [[unlikely]] {
      return set_variable(pipe.slot, result);
    }
    return true;
  }

  /// The value of `op`; `memos` are those of its field names.
  [[gnu::always_inline]] bool eval_operand(const operand& op, field_memo* memos, const value& dot,
                                           value& result) {
    switch (op.k) {
    case operand::kind::field: return eval_path(op, op.path, memos, dot, result);
    case operand::kind::dot: result = dot; return true;
    case operand::kind::string: result = value::of_string(op.text); return true;
    case operand::kind::boolean: result = value::of_bool(op.flag); return true;
    case operand::kind::integer: result = value::of_integer(op.number); return true;
    case operand::kind::floating:
      result = value::of_float(std::bit_cast<double>(op.number));
      return true;
    case operand::kind::nil: result = value::of_nil(); return true;
    case operand::kind::variable:
    case operand::kind::pipeline: return eval_compound(op, memos, dot, result);
    }
    return false;
  }

  /// The value of a variable or parenthesised pipeline, then of the field path after it.
  [[gnu::noinline]] bool eval_compound(const operand& op, field_memo* memos, const value& dot,
                                       value& result) {
    value start;
    if (op.k == operand::kind::variable) {
      start = variables_[frame_ + static_cast<std::size_t>(op.number)];
    } else {
      if (!eval(*op.sub, memos, dot, start)) {
        return false;
      }
      memos += names_in(*op.sub);
    }
    if (op.path.empty()) {
      result = start;
      return true;
    }
    return eval_path(op, op.path, memos, start, result);
  }

  /// The field path `op` (whose names are `path`, at least one) from `dot`, with a memo per
  /// name.
  [[gnu::always_inline]] bool eval_path(const operand& op, std::span<const std::string_view> path,
                                        const field_memo* memos, const value& dot, value& result) {
    // The walk writes each step straight into `result`; a path has at least one name, so the
    // test of the end comes after the first step.
    const value* v = &dot;
    const std::string_view* name = path.data();
    const std::string_view* const last = name + path.size() - 1;
    while (true) {
      if (v->k != value::kind::record || !read_field(*v, name, *memos, result)) {
        return fail_field(op, static_cast<std::size_t>(name - path.data()), *v);
      }
      if (result.k == value::kind::unsupported) {
        return fail_field(op, static_cast<std::size_t>(name - path.data()), result);
      }
      if (name == last) {
        return true;
      }
      v = &result;
      ++name;
      ++memos;
    }
  }

  /// Why step `i` of a field path failed on `v` (the value before the step, or the
  /// unsupported value it gave). Kept out of line, away from the fast path.
  [[gnu::noinline, gnu::cold]] bool fail_field(const operand& op, std::size_t i, const value& v) {
    const std::string name(op.path[i]);
    const std::string whole = path_text(op, op.path.size());
    if (v.k == value::kind::unsupported) {
      return fail(in_pipeline(op.pos),
                  path_text(op, i + 1) + ": field \"" + name +
                      "\" has a type that templates cannot read: " + std::string(v.str()));
    }
    if (v.k == value::kind::record) {
      return fail(in_pipeline(op.pos), whole + ": " +
                                           (i == 0 ? std::string("the record") : path_text(op, i)) +
                                           " has no field \"" + name + "\"");
    }
    if (v.k == value::kind::none && i == 0 && op.k == operand::kind::field) {
      return fail(in_pipeline(op.pos),
                  whole + ": there is no data here (the template was called without a value)");
    }
    std::string before = path_text(op, i);
    if (i == 0) {
      before = op.k == operand::kind::pipeline   ? "the parenthesized pipeline"
               : op.k == operand::kind::variable ? std::string(op.text)
                                                 : ".";
    }
    return fail(in_pipeline(op.pos),
                whole + ": " + before + " is " + kind_name(v.k) + ", not a record");
  }

  /// Argument `i` of a command: its own operands, then the piped value.
  bool arg(const command& cmd, field_memo* memos, const value* piped, std::size_t i,
           const value& dot, value& result) {
    if (i < cmd.args.size()) {
      return eval_operand(cmd.args[i], memos + memos_before(cmd, i), dot, result);
    }
    result = *piped;
    return true;
  }

  /// What compare() finds: a before b, equal, after, or neither (a NaN, or nil beside
  /// something else).
  enum class order : std::int8_t { less = -1, equal = 0, greater = 1, unordered = 2 };

  /// Compares `a` with `b` for the comparison function of `cmd`. Integers compare by value,
  /// signed or not; floats as IEEE numbers; strings bytewise; booleans and nil only for
  /// equality (nil equals nil alone).
  bool compare(const command& cmd, const value& a, const value& b, order& o) {
    const bool equality = cmd.fn == function::eq || cmd.fn == function::ne;
    const auto three_way = [](auto x, auto y) {
      return x < y ? order::less : x == y ? order::equal : order::greater;
    };
    if (a.k == value::kind::string && b.k == value::kind::string) {
      const int c = a.str().compare(b.str());
      o = three_way(c, 0);
    } else if (a.k == value::kind::boolean && b.k == value::kind::boolean && equality) {
      o = a.b == b.b ? order::equal : order::unordered;
    } else if (is_integer(a) && is_integer(b)) {
      const bool a_negative = a.k == value::kind::integer && a.signed_integer() < 0;
      const bool b_negative = b.k == value::kind::integer && b.signed_integer() < 0;
      if (a_negative != b_negative) {
        o = a_negative ? order::less : order::greater;
      } else if (a_negative) {
        o = three_way(a.signed_integer(), b.signed_integer());
      } else {
        o = three_way(a.n, b.n);
      }
    } else if (a.k == value::kind::floating && b.k == value::kind::floating) {
      const double x = a.floating_point();
      const double y = b.floating_point();
      o = x < y ? order::less : x > y ? order::greater : x == y ? order::equal : order::unordered;
    } else if ((a.k == value::kind::nil || b.k == value::kind::nil) && equality) {
      o = a.k == b.k ? order::equal : order::unordered;
    } else {
      return fail_compare(cmd, a, b);
    }
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail_compare(const command& cmd, const value& a,
                                                 const value& b) {
    static constexpr const char* names[] = {"eq", "ne", "lt", "le", "gt", "ge"};
    const char* name = names[static_cast<int>(cmd.fn) - static_cast<int>(function::eq)];
    if (a.k == value::kind::boolean && b.k == value::kind::boolean) {
      return fail(in_pipeline(cmd.pos), std::string(name) + ": booleans have no order");
    }
    if (a.k == value::kind::nil || b.k == value::kind::nil) {
      return fail(in_pipeline(cmd.pos), std::string(name) + ": nil has no order");
    }
    return fail(in_pipeline(cmd.pos),
                std::string(name) + ": cannot compare " + what(a) + " with " + what(b));
  }

  /// The text of the integer or other value `v`, for messages.
  static std::string shown(const value& v) {
    number_buffer buf;
    std::string_view text;
    if (is_integer(v) && text_of(v, buf, text)) {
      return std::string(text);
    }
    return what(v);
  }

  /// Reads the argument `k` of `name` as a position in something of `length` elements or
  /// bytes (at most `length` itself when `end_ok`); false, having failed, when it is not an
  /// integer or lies outside.
  bool position(const command& cmd, const char* name, const value& k, std::size_t length,
                bool end_ok, std::size_t& out) {
    if (!is_integer(k)) {
      return fail(in_pipeline(cmd.pos),
                  std::string(name) + ": an index must be an integer, not " + what(k));
    }
    const bool negative = k.k == value::kind::integer && k.signed_integer() < 0;
    if (negative || k.n > length || (k.n == length && !end_ok)) {
      return fail(in_pipeline(cmd.pos), std::string(name) + ": index " + shown(k) +
                                            " out of range (length " + std::to_string(length) +
                                            ")");
    }
    out = k.n;
    return true;
  }

  /// index x i j...: x[i][j]..., an element of a sequence, the value of a map's key or a
  /// byte of a string (an integer).
  [[gnu::noinline]] bool eval_index(const command& cmd, field_memo* memos, const value& dot,
                                    const value* piped, std::size_t count, value& result) {
    value x;
    if (!arg(cmd, memos, piped, 0, dot, x)) {
      return false;
    }
    for (std::size_t i = 1; i < count; ++i) {
      value k;
      if (!arg(cmd, memos, piped, i, dot, k)) {
        return false;
      }
      std::size_t at = 0;
      switch (x.k) {
      case value::kind::sequence:
        if (!position(cmd, "index", k, sequence_length(x), false, at)) {
          return false;
        }
        sequence_element(x, at, x);
        break;
      case value::kind::string:
        if (!position(cmd, "index", k, x.n, false, at)) {
          return false;
        }
        x = value::of_integer(static_cast<unsigned char>(x.str()[at]));
        break;
      case value::kind::map: {
        value found;
        if (x.type->lookup(x.p, k, found) == lookup_result::bad_key) {
          return fail(in_pipeline(cmd.pos), "index: a map with keys of type " +
                                                std::string(x.type->key_type) +
                                                " cannot be indexed by " + what(k));
        }
        x = found;
        break;
      }
      default: return fail(in_pipeline(cmd.pos), "index: cannot index " + what(x));
      }
    }
    result = x;
    return true;
  }

  /// slice x, slice x i, slice x i j: the bytes [i, j) of a string, or the elements [i, j)
  /// of a sequence, a sequence itself.
  [[gnu::noinline]] bool eval_slice(const command& cmd, field_memo* memos, const value& dot,
                                    const value* piped, std::size_t count, value& result) {
    value x;
    if (!arg(cmd, memos, piped, 0, dot, x)) {
      return false;
    }
    if (x.k != value::kind::string && x.k != value::kind::sequence) {
      return fail(in_pipeline(cmd.pos), "slice: cannot slice " + what(x));
    }
    const std::size_t length = x.k == value::kind::string ? x.n : sequence_length(x);
    std::size_t bounds[2] = {0, length};
    for (std::size_t i = 1; i < count; ++i) {
      value k;
      if (!arg(cmd, memos, piped, i, dot, k) ||
          !position(cmd, "slice", k, length, true, bounds[i - 1])) {
        return false;
      }
    }
    if (bounds[0] > bounds[1]) {
      return fail(in_pipeline(cmd.pos), "slice: start " + std::to_string(bounds[0]) +
                                            " is after end " + std::to_string(bounds[1]));
    }
    if (x.k == value::kind::string) {
      result = value::of_string(x.str().substr(bounds[0], bounds[1] - bounds[0]));
      return true;
    }
    if (!sequence_part(x, bounds[0], bounds[1] - bounds[0], result)) {
      return fail(in_pipeline(cmd.pos),
                  "slice: a part of a sequence starts at most 4294967295 elements in");
    }
    return true;
  }

  /// The value of `cmd`, whose last argument is `piped` when not null. `plain`: an html, js or
  /// urlquery command only joins its arguments (see piece::plain_last).
  bool eval_command(const command& cmd, field_memo* memos, const value& dot, const value* piped,
                    value& result, bool plain = false) {
    const std::size_t count = cmd.args.size() + (piped != nullptr ? 1 : 0);
    switch (cmd.fn) {
    case function::none: return eval_operand(cmd.args[0], memos, dot, result);
    case function::not_: {
      value v;
      if (!arg(cmd, memos, piped, 0, dot, v)) {
        return false;
      }
      result = value::of_bool(!truth(v));
      return true;
    }
    case function::and_:
    case function::or_: {
      // The first argument that decides, else the last; later arguments are not evaluated.
      for (std::size_t i = 0; i < count; ++i) {
        if (!arg(cmd, memos, piped, i, dot, result)) {
          return false;
        }
        if (truth(result) == (cmd.fn == function::or_)) {
          return true;
        }
      }
      return true;
    }
    case function::eq: {
      // True when the first equals any of the others. Every one is compared, so that one of
      // another kind is an error wherever it stands.
      value a;
      if (!arg(cmd, memos, piped, 0, dot, a)) {
        return false;
      }
      bool equal = false;
      for (std::size_t i = 1; i < count; ++i) {
        value b;
        order o = order::unordered;
        if (!arg(cmd, memos, piped, i, dot, b) || !compare(cmd, a, b, o)) {
          return false;
        }
        equal = equal || o == order::equal;
      }
      result = value::of_bool(equal);
      return true;
    }
    case function::ne:
    case function::lt:
    case function::le:
    case function::gt:
    case function::ge: {
      value a;
      value b;
      order o = order::unordered;
      if (!arg(cmd, memos, piped, 0, dot, a) || !arg(cmd, memos, piped, 1, dot, b) ||
          !compare(cmd, a, b, o)) {
        return false;
      }
      bool yes = false;
      switch (cmd.fn) {
      case function::ne: yes = o != order::equal; break;
      case function::lt: yes = o == order::less; break;
      case function::le: yes = o == order::less || o == order::equal; break;
      case function::gt: yes = o == order::greater; break;
      default: yes = o == order::greater || o == order::equal; break;
      }
      result = value::of_bool(yes);
      return true;
    }
    case function::len: {
      value v;
      if (!arg(cmd, memos, piped, 0, dot, v)) {
        return false;
      }
      if (v.k == value::kind::sequence || v.k == value::kind::map) {
        result = value::of_integer(static_cast<std::int64_t>(
            v.k == value::kind::sequence ? sequence_length(v) : v.type->length(v.p)));
        return true;
      }
      if (v.k != value::kind::string && !is_trusted_kind(v.k)) {
        return fail(in_pipeline(cmd.pos), "len: cannot take the length of " + what(v));
      }
      result = value::of_integer(static_cast<std::int64_t>(v.n));
      return true;
    }
    case function::index: return eval_index(cmd, memos, dot, piped, count, result);
    case function::slice: return eval_slice(cmd, memos, dot, piped, count, result);
    case function::print:
    case function::println:
    case function::printf:
    case function::html:
    case function::js:
    case function::urlquery: return format_command(cmd, memos, dot, piped, count, plain, result);
    case function::own: return call_program(cmd, memos, dot, piped, count, result);
    }
    return false;
  }

  /// print, println, printf, html, js and urlquery: the arguments, all evaluated first (printf
  /// may take them in any order), formatted into the scratch space.
  [[gnu::noinline]] bool format_command(const command& cmd, field_memo* memos, const value& dot,
                                        const value* piped, std::size_t count, bool plain,
                                        value& result) {
    // A few arguments, the usual call, stay on the stack.
    std::array<value, 8> few;
    std::vector<value> many;
    std::span<value> args(few.data(), count);
    if (count > few.size()) {
      many.resize(count);
      args = many;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!arg(cmd, memos, piped, i, dot, args[i])) {
        return false;
      }
    }
    if (cmd.fn == function::printf && args[0].k != value::kind::string) {
      return fail(in_pipeline(cmd.pos),
                  std::string("printf: the format is ") + kind_name(args[0].k) + ", not a string");
    }
    const bool escaping_function =
        cmd.fn == function::html || cmd.fn == function::js || cmd.fn == function::urlquery;
    const bool escapes = escaping_function && !plain;
    std::string_view text;
    if ((escaping_function || cmd.fn == function::print) && count == 1 &&
        args[0].k == value::kind::string) {
      // One string is its own text: no copy.
      text = args[0].str();
    } else {
      scratch::builder b(scratch_);
      const text_out out{&b, [](void* target, std::string_view piece) {
                           static_cast<scratch::builder*>(target)->append(piece);
                         }};
      if (cmd.fn == function::printf) {
        format_printf(args[0].str(), args.subspan(1), out);
      } else {
        format_print(args, cmd.fn == function::println, out);
      }
      text = b.finish();
    }
    if (escapes) {
      text = escape_for(cmd.fn, text);
    }
    if (scratch_.over()) {
      return fail_text_bound(in_pipeline(cmd.pos));
    }
    result = value::of_string(text);
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail_text_bound(std::size_t pos) {
    return fail(pos, "exceeded the limit of " + std::to_string(max_exec_output) +
                         " bytes of text made by functions in one execution");
  }

  /// `text` escaped as html, js or urlquery (`fn`) escapes it, in the scratch space: by the
  /// escaper of HTML text, of text inside a JavaScript string, of a URL's query part.
  std::string_view escape_for(function fn, std::string_view text) {
    static constexpr escaper_chain html_chain = make_chain({escaper::html});
    static constexpr escaper_chain js_chain = make_chain({escaper::js_text});
    static constexpr escaper_chain url_chain = make_chain({escaper::url_part});
    scratch::builder b(scratch_);
    const auto to_builder = [&b](std::string_view piece) { b.append(piece); };
    const sink target(to_builder);
    std::array<char, 512> room;
    out_buffer out(room.data(), room.size(), target);
    escape(fn == function::html ? html_chain
           : fn == function::js ? js_chain
                                : url_chain,
           text, out);
    out.flush();
    return b.finish();
  }

  /// A call of one of the program's functions: its arguments read, the callable run, and a
  /// text result copied into the scratch space, which outlives its use.
  [[gnu::noinline]] bool call_program(const command& cmd, field_memo* memos, const value& dot,
                                      const value* piped, std::size_t count, value& result) {
    const program_function& f = *cmd.program;
    std::array<value, max_function_arguments> args;
    for (std::size_t i = 0; i < count; ++i) {
      if (!arg(cmd, memos, piped, i, dot, args[i])) {
        return false;
      }
    }
    call_outcome out;
    f.call(f.callable.get(), args.data(), out);
    if (out.bad_argument != 0) {
      return fail(in_pipeline(cmd.pos), f.name + ": argument " + std::to_string(out.bad_argument) +
                                            ": expected " + out.expected + ", got " +
                                            kind_name(args[out.bad_argument - 1].k));
    }
    if (out.failed) {
      return fail(in_pipeline(cmd.pos), f.name + ": " + out.error);
    }
    result = out.result;
    if (out.keep_text) {
      scratch::builder b(scratch_);
      b.append(out.text);
      const std::string_view kept = b.finish();
      result.p = kept.data();
      result.n = kept.size();
      if (scratch_.over()) {
        return fail_text_bound(in_pipeline(cmd.pos));
      }
    }
    return true;
  }

  /// Output is gathered here and reaches the caller's sink in pieces of up to its size.
  std::array<char, exec_buffer_size> room_;
  out_buffer buffer_;
  failure& failure_;
  const prepared_template* current_ = nullptr;
  /// Whether the failure's position counts from the start of the failed piece's pipeline.
  bool in_pipeline_ = false;
  int depth_ = 0;
  /// How a break or continue left a range body, until its range sees it.
  enum class loop_exit : std::uint8_t { none, break_, continue_ };
  loop_exit exit_ = loop_exit::none;
  /// The steps taken up to the last check of the bounds, the steps of the slice since, and how
  /// many of them are still to come.
  std::uint64_t steps_ = 0;
  std::uint64_t slice_ = step_slice;
  std::uint64_t steps_to_check_ = step_slice;
  /// The variables of the running templates, a frame per template from frame_.
  std::vector<value> variables_;
  std::size_t frame_ = 0;
  std::size_t top_ = 0;
  scratch scratch_;
  value_memo memo_;
};

}  // namespace

bool execute(const prepared_template& prepared, const value& dot, const sink& out, failure& why) {
  executor e(out, why);
  const bool ok = e.run_template(prepared, dot);
  e.flush();
  return ok;
}

}  // namespace tmpl::detail
