#include "tmpl/analyze.hpp"

#include <utility>

#include "tmpl/value_plan.hpp"

namespace tmpl::detail {

namespace {

/// The deepest nesting of bodies and calls the analysis follows before giving up.
constexpr int max_analysis_depth = 1000;
/// An upper bound on the work of one analysis, counted in nodes visited plus 16-byte blocks of
/// text scanned; recursions that reanalyse their callees could otherwise take exponential time.
constexpr std::size_t max_analysis_steps = 2'000'000;
/// How many assumptions about its end a recursive template is analysed with.
constexpr int max_attempts = 4;

class analyzer {
 public:
  analyzer(const template_table& templates, prepared_store& store, analysis_failure& failure)
      : templates_(templates), store_(store), failure_(failure) {}

  const prepared_template* run(const template_def& def) {
    const context start = initial_context();
    context end;
    const prepared_template* inst = prepare(def, start, def.pos, end);
    if (inst == nullptr) {
      return nullptr;
    }
    const std::string_view why = check_end(end);
    if (!why.empty()) {
      fail(def, def.end_pos, std::string(why));
      return nullptr;
    }
    for (auto& p : pending_) {
      store_.entries.push_back(prepared_store::entry{p.def, p.start, p.end, p.prepared});
    }
    for (auto& t : made_) {
      store_.templates.push_back(std::move(t));
    }
    return inst;
  }

 private:
  struct pending_entry {
    const template_def* def;
    context start;
    context end;
    prepared_template* prepared;
    bool in_progress;
    bool assumption_used;
  };

  bool fail(const template_def& def, std::size_t pos, std::string text) {
    if (!failed_) {
      failed_ = true;
      failure_.def = &def;
      failure_.pos = pos;
      failure_.text = std::move(text);
    }
    return false;
  }

  /// The prepared form of `def` for start context `start`, preparing it when needed; `end` gets the
  /// context after it. `call_pos` is where the caller calls it (for errors in the caller).
  const prepared_template* prepare(const template_def& def, const context& start,
                                   std::size_t call_pos, context& end) {
    std::size_t copies = 0;
    for (const auto& e : store_.entries) {
      if (e.def == &def) {
        if (e.start == start) {
          end = e.end;
          return e.prepared;
        }
        ++copies;
      }
    }
    for (auto& e : pending_) {
      if (e.def == &def) {
        if (e.start == start) {
          if (e.in_progress) {
            // A recursive call: assume for now that it ends where it started.
            e.assumption_used = true;
          }
          end = e.end;
          return e.prepared;
        }
        ++copies;
      }
    }
    if (copies >= max_contexts_per_template) {
      fail(current_ != nullptr ? *current_ : def, call_pos,
           "template \"" + def.name + "\" is called from too many different contexts");
      return nullptr;
    }
    const std::size_t index = pending_.size();
    const std::size_t made_mark = made_.size();
    prepared_template* inst = made_.emplace_back(std::make_unique<prepared_template>()).get();
    inst->def = &def;
    pending_.push_back(pending_entry{&def, start, start, inst, true, false});
    // The body is analysed with the assumption that recursive calls end where they start, and
    // again with the end that analysis found. When the assumption makes two branches disagree
    // (the recursion on one side, its base case on the other), each side's context is tried
    // as the assumption too. The first failure is the one reported.
    const template_def* saved = current_;
    const std::size_t saved_barrier = barrier_;
    analysis_failure first_failure;
    bool failed_before = false;
    context tried[max_attempts];
    int tried_count = 0;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
      tried[tried_count++] = pending_[index].end;
      inst->text.clear();
      inst->pieces.clear();
      inst->memos.clear();
      barrier_ = 0;
      join_failed_ = false;
      context c = start;
      current_ = &def;
      const bool ok = walk(def.body, c, *inst);
      current_ = saved;
      barrier_ = saved_barrier;
      pending_entry& e = pending_[index];
      if (ok && (!e.assumption_used || c == e.end)) {
        e.end = c;
        e.in_progress = false;
        end = c;
        return inst;
      }
      context next = c;
      if (!ok) {
        if (!failed_before) {
          first_failure = failure_;
          failed_before = true;
        }
        const context* guess = nullptr;
        if (e.assumption_used && join_failed_) {
          for (const context* candidate : {&join_sides_[0], &join_sides_[1]}) {
            bool seen = false;
            for (int t = 0; t < tried_count; ++t) {
              seen = seen || tried[t] == *candidate;
            }
            if (!seen && guess == nullptr) {
              guess = candidate;
            }
          }
        }
        if (guess == nullptr) {
          break;
        }
        next = *guess;
        failed_ = false;
      }
      // What was prepared under the wrong assumption is thrown away.
      e.end = next;
      e.assumption_used = false;
      pending_.resize(index + 1);
      made_.resize(made_mark + 1);
    }
    if (failed_before) {
      failure_ = first_failure;
      failed_ = true;
      return nullptr;
    }
    fail(def, def.pos, "recursion of template \"" + def.name + "\" does not settle on one context");
    return nullptr;
  }

  /// Gives `p` the pipeline it evaluates, with a memo for each of its field names.
  static void set_pipe(piece& p, const pipeline& pipe, prepared_template& inst) {
    p.pipe.pipe = &pipe;
    if (pipe.commands.size() == 1 && pipe.commands[0].fn == function::none) {
      p.pipe.single = &pipe.commands[0].args[0];
    }
    std::size_t names = 0;
    for (const command& cmd : pipe.commands) {
      for (const operand& op : cmd.args) {
        names += op.path.size();
      }
    }
    if (names != 0) {
      p.pipe.memos = inst.memos.emplace_back(std::make_unique<field_memo[]>(names)).get();
    }
  }

  void add_text(prepared_template& inst, std::string_view emitted) {
    if (emitted.empty()) {
      return;
    }
    const std::size_t begin = inst.text.size();
    inst.text.append(emitted);
    // Text joins the piece before it, a value's piece included, unless a jump lands between.
    if (!inst.pieces.empty() && inst.pieces.size() > barrier_) {
      piece& last = inst.pieces.back();
      if (last.k == piece::kind::text || last.k == piece::kind::value) {
        if (last.size == 0) {
          last.begin = begin;
        }
        last.size += emitted.size();
        return;
      }
    }
    piece& p = inst.pieces.emplace_back();
    p.k = piece::kind::text;
    p.begin = begin;
    p.size = emitted.size();
  }

  bool walk(const std::vector<node>& body, context& c, prepared_template& inst) {
    if (++depth_ > max_analysis_depth) {
      --depth_;
      return fail(*current_, body.empty() ? current_->pos : body.front().pos,
                  "templates nest too deeply to analyse");
    }
    bool ok = true;
    for (const node& n : body) {
      ok = visit(n, c, inst);
      if (!ok) {
        break;
      }
    }
    --depth_;
    return ok;
  }

  bool visit(const node& n, context& c, prepared_template& inst) {
    steps_ += 1 + n.text.size() / 16;
    if (steps_ > max_analysis_steps) {
      return fail(*current_, n.pos, "template analysis takes too long");
    }
    switch (n.k) {
    case node::kind::text: return visit_text(n, c, inst);
    case node::kind::action: return visit_action(n, c, inst);
    case node::kind::if_:
    case node::kind::with: return visit_branches(n, c, inst);
    case node::kind::call: return visit_call(n, c, inst);
    }
    return true;
  }

  // Each kind of node has a function of its own, so that the frames that recursion stacks up
  // (walk, visit, visit_branches, visit_call, prepare) stay small.

  [[gnu::noinline]] bool visit_text(const node& n, context& c, prepared_template& inst) {
    scratch_.clear();
    std::size_t offset = 0;
    const context next = scan_text(c, n.text, scratch_, offset);
    if (next.is_error()) {
      return fail(*current_, n.pos + offset, std::string(next.error_text()));
    }
    add_text(inst, scratch_);
    c = next;
    return true;
  }

  [[gnu::noinline]] bool visit_action(const node& n, context& c, prepared_template& inst) {
    const value_plan plan = plan_value(c);
    if (plan.after.is_error()) {
      return fail(*current_, n.pos, std::string(plan.after.error_text()));
    }
    piece& p = inst.pieces.emplace_back();
    p.k = piece::kind::value;
    p.chain = plan.chain;
    set_pipe(p, n.pipe, inst);
    p.pos = n.pos;
    c = plan.after;
    return true;
  }

  [[gnu::noinline]] bool visit_branches(const node& n, context& c, prepared_template& inst) {
    const std::size_t head = inst.pieces.size();
    {
      piece& p = inst.pieces.emplace_back();
      p.k = n.k == node::kind::if_ ? piece::kind::if_ : piece::kind::with;
      set_pipe(p, n.pipe, inst);
      p.pos = n.pos;
    }
    barrier_ = inst.pieces.size();
    context first = c;
    if (!walk(n.body, first, inst)) {
      return false;
    }
    const std::size_t jump = inst.pieces.size();
    inst.pieces.emplace_back().k = piece::kind::jump;
    barrier_ = inst.pieces.size();
    // The else branch starts where the first did; `c` is free to hold it.
    if (!walk(n.else_body, c, inst)) {
      return false;
    }
    const std::size_t end = inst.pieces.size();
    inst.pieces[head].else_begin = jump + 1;
    inst.pieces[head].end = end;
    inst.pieces[jump].end = end;
    inst.pieces[jump].pos = n.pos;
    barrier_ = end;
    const context joined = join(first, c);
    if (joined.is_error()) {
      join_failed_ = true;
      join_sides_[0] = first;
      join_sides_[1] = c;
      return fail_join(n, joined, first, c);
    }
    c = joined;
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail_join(const node& n, const context& joined,
                                              const context& first, const context& second) {
    return fail(*current_, n.pos,
                std::string(n.k == node::kind::if_ ? "{{if}}" : "{{with}}") + " " +
                    std::string(joined.error_text()) + ": " + describe(first) + " and " +
                    describe(second));
  }

  [[gnu::noinline]] bool visit_call(const node& n, context& c, prepared_template& inst) {
    const auto found = templates_.find(n.name);
    if (found == templates_.end()) {
      return fail(*current_, n.pos, "no such template \"" + n.name + "\"");
    }
    context end;
    const template_def* caller = current_;
    const prepared_template* callee = prepare(*found->second, c, n.pos, end);
    current_ = caller;
    if (callee == nullptr) {
      return false;
    }
    piece& p = inst.pieces.emplace_back();
    p.k = piece::kind::call;
    if (n.has_pipe) {
      set_pipe(p, n.pipe, inst);
    }
    p.callee = callee;
    p.pos = n.pos;
    c = end;
    return true;
  }

  const template_table& templates_;
  prepared_store& store_;
  analysis_failure& failure_;
  std::vector<pending_entry> pending_;
  std::vector<std::unique_ptr<prepared_template>> made_;
  const template_def* current_ = nullptr;
  std::size_t barrier_ = 0;
  /// The two sides of the join that failed last, as guesses for a recursion's end.
  bool join_failed_ = false;
  context join_sides_[2];
  std::size_t steps_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::string scratch_;
};

}  // namespace

const prepared_template* prepare(const template_table& templates, prepared_store& store,
                                 const template_def& def, analysis_failure& failure) {
  analyzer a(templates, store, failure);
  return a.run(def);
}

}  // namespace tmpl::detail
