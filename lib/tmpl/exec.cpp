#include "tmpl/exec.hpp"

#include <array>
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
    return *heap_.emplace_back(std::make_unique<std::string>(s));
  }

  /// Builds one string at the top of the scratch space.
  class builder {
   public:
    explicit builder(scratch& s) : s_(s), start_(s.top_) {}
    /// Appends `piece`, which may lie in the space past this string: a result that a nested
    /// pipeline made while this one was being built, and which is dropped as it moves.
    void append(std::string_view piece) {
      if (heap_ != nullptr) {
        heap_->append(piece);
        return;
      }
      const std::size_t at = start_ + size_;
      if (piece.size() <= s_.buf_.size() - at) {
        std::memmove(s_.buf_.data() + at, piece.data(), piece.size());
        size_ += piece.size();
        s_.top_ = at + piece.size();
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
  std::array<char, 2048> buf_;
  std::size_t top_ = 0;
  std::vector<std::unique_ptr<std::string>> heap_;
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
  case value::kind::unsupported: return "a value of unsupported type";
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: return trusted_kind_name(trust_of_kind(k));
  }
  return "a value";
}

bool truth(const value& v) {
  switch (v.k) {
  case value::kind::string: return v.n != 0;
  case value::kind::boolean: return v.b;
  case value::kind::integer:
  case value::kind::unsigned_integer: return v.n != 0;
  case value::kind::floating: return v.floating_point() != 0;
  case value::kind::record: return true;
  case value::kind::sequence: return v.type->length(v.p) != 0;
  case value::kind::trusted_html:
  case value::kind::trusted_attribute:
  case value::kind::trusted_url:
  case value::kind::trusted_js:
  case value::kind::trusted_css:
  case value::kind::trusted_srcset: return v.n != 0;
  case value::kind::none:
  case value::kind::unsupported: return false;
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

/// Room for the text of any integer.
using number_buffer = std::array<char, float_text_room>;

/// Writes the integer `v` in decimal at `to`, which has room for a number_buffer; returns
/// where the text ends.
char* write_integer(const value& v, char* to) {
  char* const end = to + number_buffer().size();
  return v.k == value::kind::integer ? std::to_chars(to, end, v.signed_integer()).ptr
                                     : std::to_chars(to, end, v.n).ptr;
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
  default: return false;
  }
}

/// The written form of the first `count` names of an operand's field path, ".A.B" (or
/// "$x.A.B"), for messages.
std::string path_text(const operand& op, std::size_t count) {
  std::string s = op.k == operand::kind::variable ? op.text : "";
  for (std::size_t i = 0; i < count; ++i) {
    s += '.';
    s += op.path[i];
  }
  return s;
}

class executor {
 public:
  executor(const sink& out, failure& why)
      : buffer_(room_.data(), room_.size(), out), failure_(why) {}

  void flush() { buffer_.flush(); }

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
    const char* const text = inst.text.data();
    const bool on_record = dot.k == value::kind::record;
    std::size_t pc = begin;
    while (pc < end) {
      const piece& p = pieces[pc];
      // Values, with the text after them, are most of a page: they skip the switch.
      if (p.k == piece::kind::value) {
        if (!write_value(p, dot, on_record, std::string_view(text + p.begin, p.size))) {
          return false;
        }
        ++pc;
        continue;
      }
      switch (p.k) {
      case piece::kind::text:
      case piece::kind::value:
        buffer_.write(std::string_view(text + p.begin, p.size));
        ++pc;
        break;
      case piece::kind::set: {
        value v;  // eval() sets the variable
        if (!eval_piece(p, dot, v)) {
          return false;
        }
        ++pc;
        break;
      }
      case piece::kind::if_: {
        const std::size_t mark = scratch_.mark();
        value v;
        if (!eval_piece(p, dot, v)) {
          return false;
        }
        scratch_.release(mark);
        pc = truth(v) ? pc + 1 : p.else_begin;
        break;
      }
      case piece::kind::jump: pc = p.end; break;
      case piece::kind::with: {
        const std::size_t mark = scratch_.mark();
        value v;
        if (!eval_piece(p, dot, v)) {
          return false;
        }
        if (!truth(v)) {
          scratch_.release(mark);
          pc = p.else_begin;
          break;
        }
        if (!enter(p)) {
          return false;
        }
        if (!run(inst, pc + 1, p.else_begin - 1, v)) {
          return false;
        }
        --depth_;
        scratch_.release(mark);
        // A break or continue in the body leaves the range body around the with too.
        pc = exit_ == loop_exit::none ? p.end : end;
        break;
      }
      case piece::kind::range:
        // The next piece comes back as a value: pc, whose address is never taken, stays in
        // a register through the loop.
        pc = run_range(inst, pc, dot);
        if (pc == failed_range) {
          return false;
        }
        break;
      case piece::kind::break_:
      case piece::kind::continue_:
        // Leaves the range body, which is what this run() runs (or a with body in it).
        exit_ = p.k == piece::kind::break_ ? loop_exit::break_ : loop_exit::continue_;
        pc = end;
        break;
      case piece::kind::call: {
        const std::size_t mark = scratch_.mark();
        value v;
        if (p.pipe.pipe != nullptr && !eval_piece(p, dot, v)) {
          return false;
        }
        if (!enter(p)) {
          return false;
        }
        if (!run_template(*p.callee, v)) {
          return false;
        }
        --depth_;
        scratch_.release(mark);
        ++pc;
        break;
      }
      }
    }
    current_ = caller;
    return true;
  }

 private:
  [[gnu::noinline, gnu::cold]] bool fail(std::size_t pos, std::string text) {
    failure_.def = current_->def;
    failure_.pos = pos;
    failure_.text = std::move(text);
    return false;
  }

  /// What run_range() returns on failure.
  static constexpr std::size_t failed_range = static_cast<std::size_t>(-1);

  /// Runs the range piece at `pc` of `inst` from `dot`; returns the piece to run next, or
  /// failed_range.
  [[gnu::noinline]] std::size_t run_range(const prepared_template& inst, std::size_t pc,
                                          const value& dot) {
    const piece& p = inst.pieces[pc];
    const std::size_t mark = scratch_.mark();
    value v;
    if (!eval_piece(p, dot, v)) {
      return failed_range;
    }
    std::uint64_t count = 0;
    if (v.k == value::kind::integer) {
      count = v.signed_integer() > 0 ? v.n : 0;
    } else if (v.k == value::kind::unsigned_integer) {
      count = v.n;
    } else if (v.k == value::kind::sequence) {
      count = v.type->length(v.p);
    } else {
      fail(p.pos, std::string("range: cannot iterate over ") + kind_name(v.k));
      return failed_range;
    }
    if (count == 0) {
      scratch_.release(mark);
      return p.else_begin;
    }
    if (!enter(p)) {
      return failed_range;
    }
    const std::int32_t key_slot = p.pipe.pipe->key_slot;
    const std::int32_t slot = p.pipe.pipe->slot;
    const std::size_t iteration_mark = scratch_.mark();
    for (std::uint64_t i = 0; i < count; ++i) {
      if (++range_steps_ > max_range_steps) {
        fail(p.pos, "range: exceeded the limit of " + std::to_string(max_range_steps) +
                        " iterations in one execution");
        return failed_range;
      }
      value element;
      if (v.k == value::kind::sequence) {
        v.type->element(v.p, i, element);
      } else {
        element = v;
        element.n = i;
      }
      if (key_slot >= 0) {
        variables_[frame_ + static_cast<std::size_t>(key_slot)] =
            value::of_integer(static_cast<std::int64_t>(i));
      }
      if (slot >= 0) {
        variables_[frame_ + static_cast<std::size_t>(slot)] = element;
      }
      if (!run(inst, pc + 1, p.else_begin - 1, element)) {
        return failed_range;
      }
      scratch_.release(iteration_mark);
      if (std::exchange(exit_, loop_exit::none) == loop_exit::break_) {
        break;
      }
    }
    --depth_;
    scratch_.release(mark);
    return p.end;
  }

  /// Stores `v` into the variable of slot `index`; a string in the scratch space is copied
  /// out of it, since the variable outlives the piece that set it.
  void set_variable(std::int32_t index, const value& v) {
    value& slot = variables_[frame_ + static_cast<std::size_t>(index)];
    slot = v;
    if (v.k == value::kind::string || is_trusted_kind(v.k)) {
      const std::string_view kept = scratch_.keep(v.str());
      slot.p = kept.data();
      slot.n = kept.size();
    }
  }

  bool enter(const piece& p) {
    if (++depth_ > max_exec_depth) {
      return fail(p.pos, "exceeded the maximum depth of " + std::to_string(max_exec_depth) +
                             " nested template calls and with bodies");
    }
    return true;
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
    if (on_record && p.pipe.value_id != 0) [[likely]] {
      return write_path(p, dot, after);
    }
    // The read without a walk buys 7703 -> 6964 on the 2 KB page, 2492 -> 2310 on the example
    // and 56030 -> 53397 on the dense one (on 4f1f4dd).
    if (on_record && p.pipe.whole_path != nullptr &&
        read_whole_path(*p.pipe.whole_path, p.pipe.path, dot, s)) {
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
    if (p.chain.how == route::html) {
      if (const char* const end = write_value_then(most_output(s.size()), after, [s](char* room) {
            return escape_html_into(s, room);
          })) {
        return end;
      }
    }
    escape(p.chain, s, buffer_);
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

  /// write() for values that are not strings, kept apart so that the string case, which is
  /// most values, needs no room on the stack for the text of a number. A number whose
  /// chain leaves digits and "-" as they are (HTML text and attributes, percent-encoding) is
  /// written straight into the buffer.
  /// Apart buys nothing: 2 KB 6941, example 2307, dense 53513 either way (--instructions, 686af96).
  [[gnu::noinline]] const char* write_other(const value& v, const piece& p,
                                            std::string_view after) {
    // Buys 7342 -> 7009 instructions a render on the 2 KB page (compare.sh --instructions, on
    // 6a9a08f).
    if (is_integer(v) && keeps_digits(p.chain)) {
      if (const char* const end = write_value_then(
              number_buffer().size(), after, [&v](char* room) { return write_integer(v, room); })) {
        return end;
      }
    }
    number_buffer buf;
    std::string_view text;
    if (!text_of(v, buf, text)) {
      switch (v.k) {
      case value::kind::record:
        fail(p.pos, "cannot write a record; write one of its fields");
        return nullptr;
      case value::kind::none:
        fail(p.pos, "nothing to write: the template was called without a value");
        return nullptr;
      default: fail(p.pos, std::string("cannot write ") + kind_name(v.k)); return nullptr;
      }
    }
    if (is_trusted_kind(v.k)) {
      escape_trusted(p.chain, trust_of_kind(v.k), text, buffer_);
    } else {
      escape(p.chain, text, buffer_);
    }
    const char* const end = buffer_.position();
    buffer_.write(after);
    return end;
  }

  /// Writes the field path of `p` from the record `dot`, then the text `after` it: the value
  /// copied from earlier in the buffer when the same path of the same record went through
  /// the same chain before, else read, escaped and remembered.
  [[gnu::always_inline]] bool write_path(const piece& p, const value& dot, std::string_view after) {
    const value_memo::source from{dot.p, dot.type->id, p.pipe.value_id};
    const std::uint64_t generation = buffer_.generation();
    if (const std::optional<std::string_view> out = memo_.find(from, generation)) {
      buffer_.write(*out, after);
      return true;
    }
    return write_path_first(p, dot, after, from, generation);
  }

  /// write_path() the first time: kept out of line, since most values a page repeats are
  /// copied.
  /// Apart: 2 KB 6863->6941, example 2311->2307, dense 58089->53513 (--instructions, 686af96).
  [[gnu::noinline]] bool write_path_first(const piece& p, const value& dot, std::string_view after,
                                          const value_memo::source& from,
                                          std::uint64_t generation) {
    const char* const start = buffer_.position();
    const char* end = nullptr;
    std::string_view s;
    if (p.pipe.whole_path != nullptr && read_whole_path(*p.pipe.whole_path, p.pipe.path, dot, s)) {
      end = write_string(s, p, after);
    } else {
      value v;
      if (!eval_path(*p.pipe.single, p.pipe.path, p.pipe.memos, dot, v)) {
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
      memo_.keep(from, std::string_view(start, static_cast<std::size_t>(end - start)), generation);
    }
    return true;
  }

  /// The value of the pipeline of `p`.
  [[gnu::always_inline]] bool eval_piece(const piece& p, const value& dot, value& result) {
    const pipe_view& v = p.pipe;
    if (!v.path.empty()) {
      return eval_path(*v.single, v.path, v.memos, dot, result);
    }
    if (v.single != nullptr) {
      return eval_operand(*v.single, v.memos, dot, result);
    }
    return eval(*v.pipe, v.memos, dot, result);
  }

  bool eval(const pipeline& pipe, field_memo* memos, const value& dot, value& result) {
    const command* cmd = pipe.commands.data();
    if (!eval_command(cmd[0], memos, dot, nullptr, result)) {
      return false;
    }
    for (std::size_t i = 1; i < pipe.commands.size(); ++i) {
      memos += memos_before(cmd[i - 1], cmd[i - 1].args.size());
      value next;
      if (!eval_command(cmd[i], memos, dot, &result, next)) {
        return false;
      }
      result = next;
    }
    if (pipe.slot >= 0) [[unlikely]] {
      set_variable(pipe.slot, result);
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
      return fail(op.pos, path_text(op, i + 1) + ": field \"" + name +
                              "\" has a type that templates cannot read");
    }
    if (v.k == value::kind::record) {
      return fail(op.pos, whole + ": " + (i == 0 ? std::string("the record") : path_text(op, i)) +
                              " has no field \"" + name + "\"");
    }
    if (v.k == value::kind::none && i == 0 && op.k == operand::kind::field) {
      return fail(op.pos,
                  whole + ": there is no data here (the template was called without a value)");
    }
    std::string before = path_text(op, i);
    if (i == 0) {
      before = op.k == operand::kind::pipeline   ? "the parenthesized pipeline"
               : op.k == operand::kind::variable ? op.text
                                                 : ".";
    }
    return fail(op.pos, whole + ": " + before + " is " + kind_name(v.k) + ", not a record");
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

  /// Compares `a` with `b` for the comparison function of `cmd`: `order` is negative, zero or
  /// positive as a is less than, equal to or greater than b. Integers compare by value, signed
  /// or not; strings bytewise; booleans only for equality.
  bool compare(const command& cmd, const value& a, const value& b, int& order) {
    const bool equality = cmd.fn == function::eq || cmd.fn == function::ne;
    if (a.k == value::kind::string && b.k == value::kind::string) {
      const int c = a.str().compare(b.str());
      order = c < 0 ? -1 : c > 0 ? 1 : 0;
    } else if (a.k == value::kind::boolean && b.k == value::kind::boolean && equality) {
      order = a.b == b.b ? 0 : 1;
    } else if (is_integer(a) && is_integer(b)) {
      const bool a_negative = a.k == value::kind::integer && a.signed_integer() < 0;
      const bool b_negative = b.k == value::kind::integer && b.signed_integer() < 0;
      if (a_negative != b_negative) {
        order = a_negative ? -1 : 1;
      } else if (a_negative) {
        order = a.signed_integer() < b.signed_integer() ? -1 : a.n == b.n ? 0 : 1;
      } else {
        order = a.n < b.n ? -1 : a.n == b.n ? 0 : 1;
      }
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
      return fail(cmd.pos, std::string(name) + ": booleans have no order");
    }
    return fail(cmd.pos, std::string(name) + ": cannot compare " + kind_name(a.k) + " with " +
                             kind_name(b.k));
  }

  bool eval_command(const command& cmd, field_memo* memos, const value& dot, const value* piped,
                    value& result) {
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
        int order = 0;
        if (!arg(cmd, memos, piped, i, dot, b) || !compare(cmd, a, b, order)) {
          return false;
        }
        equal = equal || order == 0;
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
      int order = 0;
      if (!arg(cmd, memos, piped, 0, dot, a) || !arg(cmd, memos, piped, 1, dot, b) ||
          !compare(cmd, a, b, order)) {
        return false;
      }
      bool yes = false;
      switch (cmd.fn) {
      case function::ne: yes = order != 0; break;
      case function::lt: yes = order < 0; break;
      case function::le: yes = order <= 0; break;
      case function::gt: yes = order > 0; break;
      default: yes = order >= 0; break;
      }
      result = value::of_bool(yes);
      return true;
    }
    case function::len: {
      value v;
      if (!arg(cmd, memos, piped, 0, dot, v)) {
        return false;
      }
      if (v.k == value::kind::sequence) {
        result = value::of_integer(static_cast<std::int64_t>(v.type->length(v.p)));
        return true;
      }
      if (v.k != value::kind::string && !is_trusted_kind(v.k)) {
        return fail(cmd.pos, std::string("len: cannot take the length of ") + kind_name(v.k));
      }
      result = value::of_integer(static_cast<std::int64_t>(v.n));
      return true;
    }
    case function::print: {
      // Operands are written one after another, with a space between two that are not
      // strings.
      scratch::builder b(scratch_);
      bool previous_string = true;
      for (std::size_t i = 0; i < count; ++i) {
        value v;
        if (!arg(cmd, memos, piped, i, dot, v)) {
          return false;
        }
        number_buffer buf;
        std::string_view text;
        if (!text_of(v, buf, text)) {
          return fail(cmd.pos, std::string("print: cannot print ") + kind_name(v.k));
        }
        const bool is_string = v.k == value::kind::string;
        if (i > 0 && !is_string && !previous_string) {
          b.append(" ");
        }
        b.append(text);
        previous_string = is_string;
      }
      result = value::of_string(b.finish());
      return true;
    }
    case function::own: return call_program(cmd, memos, dot, piped, count, result);
    }
    return false;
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
      return fail(cmd.pos, f.name + ": argument " + std::to_string(out.bad_argument) +
                               ": expected " + out.expected + ", got " +
                               kind_name(args[out.bad_argument - 1].k));
    }
    if (out.failed) {
      return fail(cmd.pos, f.name + ": " + out.error);
    }
    result = out.result;
    if (out.keep_text) {
      scratch::builder b(scratch_);
      b.append(out.text);
      const std::string_view kept = b.finish();
      result.p = kept.data();
      result.n = kept.size();
    }
    return true;
  }

  /// Output is gathered here and reaches the caller's sink in pieces of up to its size; a
  /// value written again is copied from here while the buffer still holds it (see memo_).
  std::array<char, exec_buffer_size> room_;
  out_buffer buffer_;
  failure& failure_;
  const prepared_template* current_ = nullptr;
  int depth_ = 0;
  /// How a break or continue left a range body, until its range sees it.
  enum class loop_exit : std::uint8_t { none, break_, continue_ };
  loop_exit exit_ = loop_exit::none;
  std::uint64_t range_steps_ = 0;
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
