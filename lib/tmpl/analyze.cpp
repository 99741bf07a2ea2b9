#include "tmpl/analyze.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tmpl/value_plan.hpp"

namespace tmpl::detail {

namespace {

/// The deepest nesting of bodies and calls the analysis follows before giving up.
constexpr int max_analysis_depth = 1000;
/// An upper bound on the work of one analysis that the size of the source does not bound:
/// calls, and every node of a walk that repeats analysis (a recursion analysed again with
/// another assumption about its end, and what it calls then), which could otherwise take
/// exponential time. Text and actions analysed once cost nothing here, however many.
constexpr std::size_t max_analysis_steps = 2'000'000;
/// How many assumptions about its end a recursive template is analysed with.
constexpr int max_attempts = 4;

/// What makes a piece_site: the pieces of a template whose sites are equal in these share one.
/// The rest of a site follows from the pipeline and its memos.
struct site_key {
  const pipeline* pipe = nullptr;
  const field_memo* memos = nullptr;
  const prepared_template* callee = nullptr;
  bool plain_last = false;
  escaper_chain chain;
  bool operator==(const site_key&) const = default;
};

struct site_key_hash {
  std::size_t operator()(const site_key& k) const {
    static_assert(std::has_unique_object_representations_v<escaper_chain>);
    std::size_t h = std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(&k.chain), sizeof k.chain));
    for (const std::size_t part :
         {std::hash<const void*>()(k.pipe), std::hash<const void*>()(k.memos),
          std::hash<const void*>()(k.callee), std::size_t{k.plain_last}}) {
      h = (h ^ part) * 0x100000001b3U;
    }
    return h;
  }
};

/// The walk of one template body: the template it is in, the prepared form it writes, the
/// piece from which on text may not join the piece before it (a jump lands there), and
/// whether the walk repeats analysis already done.
struct frame {
  const template_def& def;
  prepared_template& out;
  std::size_t barrier = 0;
  bool again = false;
  /// The dot the pieces being made see, a number for each with or range body walked, and
  /// how many there are so far.
  std::uint32_t dot = 0;
  std::uint32_t dots = 0;
  /// The memo blocks given so far, by the dot that reads them and the pipeline's commands:
  /// pieces of the same commands that see the same dot read the same fields of the same
  /// record type, and a block for each would remember the same.
  std::map<std::pair<std::uint32_t, const command*>, field_memo*> memo_blocks{};
  /// The sites made so far, and the last one, which the next piece most often shares.
  std::unordered_map<site_key, const piece_site*, site_key_hash> sites{};
  site_key last_key{};
  const piece_site* last_site = nullptr;
};

/// What html, js and urlquery do when one ends the pipeline of a value written at a place
/// whose escaping is `chain`. Each escapes for one place; the chain escapes for where the
/// value lands. Where the two agree (html in HTML text or an attribute value, js in a script
/// string or value, urlquery in a URL's query part) the function only joins its arguments
/// and the chain escapes them once, so `{{.X | html}}` writes what `{{.X}}` does: `plain` is
/// set. Anywhere else its text would be escaped twice or for another language, so the
/// template is refused: the text returned says why and what to write instead, empty when
/// there is nothing to refuse. Not last in a pipeline, they are ordinary functions whose
/// text the chain then escapes like any other.
std::string escaping_function_use(const pipeline& pipe, const escaper_chain& chain,
                                  const context& c, bool& plain) {
  plain = false;
  const function fn = pipe.commands.back().fn;
  if (fn != function::html && fn != function::js && fn != function::urlquery) {
    return {};
  }
  const escaper first = chain.steps[0];
  bool agrees = chain.how == route::nothing;  // a value in a comment writes nothing either way
  const char* name = "urlquery";
  const char* place = "a URL's query part";
  switch (fn) {
  case function::html:
    name = "html";
    place = "HTML text or an attribute value";
    agrees = agrees || first == escaper::html || first == escaper::attr_unquoted ||
             first == escaper::attr_unquoted_start;
    break;
  case function::js:
    name = "js";
    place = "a script's string or value";
    agrees = agrees || first == escaper::js_text || first == escaper::js_value;
    break;
  default: agrees = agrees || first == escaper::url_part; break;
  }
  if (agrees) {
    plain = true;
    return {};
  }
  return std::string(name) + " escapes for " + place + ", but this value lands in " + describe(c) +
         ", where its text would be escaped again: remove " + name +
         " and write the value alone; every value is escaped for where it lands";
}

class analyzer {
 public:
  analyzer(const template_table& templates, prepared_store& store, failure& why)
      : templates_(templates), store_(store), failure_(why) {}

  const prepared_template* run(const template_def& def) {
    const context start = initial_context();
    context end;
    const prepared_template* inst = prepare(def, start, nullptr, def.pos, end);
    if (inst == nullptr) {
      return nullptr;
    }
    const std::string_view why = check_end(end);
    if (!why.empty()) {
      fail(def, def.end_pos, std::string(why));
      return nullptr;
    }
    keep_only_repeatable_ids(inst);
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

  /// Where a template is called from: the calling template, the with body the call is in
  /// (its with piece, or none), and the call piece.
  struct call_site {
    const prepared_template* caller;
    std::size_t scope;
    const piece* call;
  };
  static constexpr std::size_t top_scope = static_cast<std::size_t>(-1);
  /// Where own_records() stands on a template.
  enum class decision : std::uint8_t { unknown, deciding, yes, no };

  /// Clears the value_id of the pieces just made whose value one execution of `entry` cannot
  /// write twice from one record: their id is on no other piece of the store, and each run
  /// of their template in that execution has a record of its own. Execution then spends
  /// nothing on remembering them. Only an optimisation: a value whose id stays is merely
  /// looked up, and the published templates are not touched.
  /// Buys 7919 -> 7009 instructions a render on the 2 KB page and 2542 -> 2323 on the example
  /// (compare.sh --instructions, on 6a9a08f); nothing on the dense page.
  void keep_only_repeatable_ids(const prepared_template* entry) {
    std::vector<std::uint32_t>& uses = store_.value_id_uses;
    uses.resize(store_.value_ids.size() + 1);
    std::map<const prepared_template*, std::vector<call_site>> calls;
    for (const auto& t : made_) {
      std::vector<std::size_t> open;  // the with pieces whose body the walk is in
      for (std::size_t pc = 0; pc < t->pieces.size(); ++pc) {
        while (!open.empty() && pc >= t->pieces[open.back()].else_begin - 1) {
          open.pop_back();
        }
        const piece& p = t->pieces[pc];
        ++uses[p.value_id];
        if (p.k == piece::kind::call) {
          calls[p.site->pipe.callee].push_back(
              {t.get(), open.empty() ? top_scope : open.back(), &p});
        } else if (p.k == piece::kind::with) {
          open.push_back(pc);
        }
      }
    }
    std::map<const prepared_template*, decision> seen;
    for (const auto& t : made_) {
      if (own_records(t.get(), entry, calls, seen)) {
        for (piece& p : t->pieces) {
          if (p.value_id != 0 && uses[p.value_id] == 1) {
            p.value_id = 0;
          }
        }
      }
    }
  }

  /// Whether each run of `t` in one execution of `entry` has a record of its own: `t` is the
  /// entry, called by nothing; or it is called once, or from one with body (or the top) of
  /// one template by distinct field paths of the same record, and that template has the same
  /// property. A field path names another object than any other path of the same record
  /// does; an object and its first member share an address but not a type.
  static bool own_records(const prepared_template* t, const prepared_template* entry,
                          const std::map<const prepared_template*, std::vector<call_site>>& calls,
                          std::map<const prepared_template*, decision>& seen) {
    decision& state = seen[t];  // stays valid: a map's entries do not move
    if (state != decision::unknown) {
      return state == decision::yes;  // a template being decided calls itself: no
    }
    state = decision::deciding;
    const auto found = calls.find(t);
    bool yes = true;
    if (found == calls.end()) {
      yes = t == entry;
    } else {
      const std::vector<call_site>& sites = found->second;
      for (std::size_t i = 0; i < sites.size() && yes; ++i) {
        const call_site& a = sites[i];
        for (std::size_t j = 0; j < i && yes; ++j) {
          const call_site& b = sites[j];
          yes = a.caller == b.caller && a.scope == b.scope && distinct_paths(*a.call, *b.call);
        }
      }
      for (std::size_t i = 0; i < sites.size() && yes; ++i) {
        yes = sites[i].caller != t && own_records(sites[i].caller, entry, calls, seen);
      }
    }
    state = yes ? decision::yes : decision::no;
    return yes;
  }

  /// Whether two calls pass distinct field paths (or . and a field path) of one record.
  static bool distinct_paths(const piece& a, const piece& b) {
    const auto path_of = [](const piece& p, std::span<const std::string_view>& path) {
      const operand* op = p.site->pipe.single;
      if (op == nullptr || (op->k != operand::kind::field && op->k != operand::kind::dot)) {
        return false;
      }
      path = op->path;
      return true;
    };
    std::span<const std::string_view> x;
    std::span<const std::string_view> y;
    return path_of(a, x) && path_of(b, y) && !std::equal(x.begin(), x.end(), y.begin(), y.end());
  }

  bool fail(const template_def& def, std::size_t pos, std::string text) {
    if (!failed_) {
      failed_ = true;
      failure_.def = &def;
      failure_.pos = pos;
      failure_.text = std::move(text);
    }
    return false;
  }

  /// The prepared form of `def` for start context `start`, preparing it when needed; `end` gets
  /// the context after it. The walk `caller` calls it at `call_pos` (for errors in the
  /// caller); null for the template executed by name.
  const prepared_template* prepare(const template_def& def, const context& start,
                                   const frame* caller, std::size_t call_pos, context& end) {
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
      fail(caller != nullptr ? caller->def : def, call_pos,
           "template \"" + def.name + "\" is called from too many different contexts");
      return nullptr;
    }
    const std::size_t index = pending_.size();
    const std::size_t made_mark = made_.size();
    prepared_template* inst = made_.emplace_back(std::make_unique<prepared_template>()).get();
    inst->def = &def;
    inst->variables = def.variables;
    inst->text = def.file->text.data();
    pending_.push_back(pending_entry{&def, start, start, inst, true, false});
    // The body is analysed with the assumption that recursive calls end where they start, and
    // again with the end that analysis found. When the assumption makes two branches disagree
    // (the recursion on one side, its base case on the other), each side's context is tried
    // as the assumption too. The first failure is the one reported.
    // Sized once from the tree: growth would hold the old and the new array at once.
    const std::size_t most = pieces_at_most(def.body, *def.file);
    inst->pieces.reserve(most);
    inst->positions.reserve(most);
    failure first_failure;
    bool failed_before = false;
    context tried[max_attempts];
    int tried_count = 0;
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
      tried[tried_count++] = pending_[index].end;
      inst->text = def.file->text.data();
      inst->own_text.clear();
      inst->pieces.clear();
      inst->positions.clear();
      inst->sites.clear();
      inst->clear_memos();
      join_failed_ = false;
      context c = start;
      frame f{def, *inst, 0, attempt > 0 || (caller != nullptr && caller->again)};
      const bool ok = walk(def.body, c, f);
      pending_entry& e = pending_[index];
      if (ok && (!e.assumption_used || c == e.end)) {
        e.end = c;
        e.in_progress = false;
        end = c;
        return inst;
      }
      context next = c;
      if (!ok) {
        if (gave_up_) {
          // The bound on the analysis's work is what failed: another assumption would only
          // report a failure of an earlier attempt in its place.
          return nullptr;
        }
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

  /// At least as many pieces as the walk of `body` adds: a run of text adds one piece at most,
  /// none when it joins the piece before it (see add_text()); every other node one, and
  /// branches a jump besides.
  static std::size_t pieces_at_most(const std::vector<node>& body, const source_file& file) {
    constexpr std::size_t no_text = static_cast<std::size_t>(-1);
    std::size_t count = 0;
    bool joins = false;              // whether text here may join the piece before it
    std::size_t text_end = no_text;  // where the text of that piece ends in the file
    const auto add_text = [&](std::string_view text) {
      if (text.empty()) {
        return;
      }
      const auto begin = static_cast<std::size_t>(text.data() - file.text.data());
      if (!joins || (text_end != no_text && text_end != begin)) {
        ++count;
        joins = true;
      }
      text_end = begin + text.size();
    };
    for (const node& n : body) {
      if (n.has_lead) {
        add_text(file.text_of(n));
      }
      switch (n.k) {
      case node::kind::text: add_text(file.text_of(n)); break;
      case node::kind::action:
        ++count;
        joins = file.pipe_of(n).slot < 0;
        text_end = no_text;
        break;
      case node::kind::if_:
      case node::kind::with:
      case node::kind::range:
        count += 2 + pieces_at_most(file.structure_of(n).body, file) +
                 pieces_at_most(file.structure_of(n).else_body, file);
        joins = false;
        break;
      case node::kind::call:
      case node::kind::break_:
      case node::kind::continue_:
        ++count;
        joins = false;
        break;
      }
    }
    return count;
  }

  /// Gives `site` the pipeline it evaluates, with a memo for each of its field names.
  static void set_pipe(piece_site& site, const pipeline& pipe, frame& f) {
    pipe_view& v = site.pipe;
    v.pipe = &pipe;
    // A pipeline that sets a variable takes the general way, which sets it, so that the
    // usual ones need no test for it.
    if (pipe.commands.size() == 1 && pipe.commands[0].fn == function::none && pipe.slot < 0) {
      v.single = &pipe.commands[0].args[0];
      if (v.single->k == operand::kind::field) {
        v.path = v.single->path;
      }
    }
    const std::size_t size = memo_block_size(pipe, !v.path.empty());
    if (size != 0) {
      // The commands and their single path fix the size of the block.
      field_memo*& block = f.memo_blocks[{f.dot, pipe.commands.data()}];
      if (block == nullptr) {
        block = f.out.add_memos(size);
      }
      v.memos = block;
      if (!v.path.empty()) {
        v.whole_path = whole_path_memo(v.memos, v.path.size());
      }
    }
  }

  /// The site of the template being made that equals `site`, made if there is none yet;
  /// `callee` is the template a call's site calls, null for other sites.
  static const piece_site* site_for(const piece_site& site, frame& f,
                                    const prepared_template* callee = nullptr) {
    const site_key key{site.pipe.pipe, site.pipe.memos, callee, site.plain_last, site.chain};
    if (f.last_site != nullptr && key == f.last_key) {
      return f.last_site;
    }
    const auto [it, added] = f.sites.try_emplace(key, nullptr);
    if (added) {
      it->second = &f.out.sites.emplace_back(site);
    }
    f.last_key = key;
    f.last_site = it->second;
    return it->second;
  }

  /// The number that values of equal field path and chain share in the store.
  std::uint32_t value_id(std::span<const std::string_view> path, const escaper_chain& chain) {
    static_assert(std::has_unique_object_representations_v<escaper_chain>);
    // What the chain lets trusted text do changes nothing for other values, and execution
    // never remembers trusted text: values in text and in an attribute still share.
    escaper_chain shared = chain;
    shared.accepts = trust::none;
    shared.trusted_layer = escaper::discard;
    // The key is built in a buffer kept for the analysis and copied only when it is new: most
    // values repeat a path met before.
    std::string& key = key_;
    key.assign(reinterpret_cast<const char*>(&shared), sizeof shared);
    for (const std::string_view name : path) {
      key += '.';
      key += name;
    }
    if (const auto found = store_.value_ids.find(key); found != store_.value_ids.end()) {
      return found->second;
    }
    const auto id = static_cast<std::uint32_t>(store_.value_ids.size() + 1);
    store_.value_ids.emplace(key, id);
    return id;
  }

  /// Adds `text`, a part of the template's file, to be written where the walk stands. The
  /// pieces keep offsets into the file, which holds the text as it goes out: nothing is
  /// copied, until text joins a piece whose text lies apart from it in the file (a comment
  /// between them); from then on the template's text is a copy of its own, where joined text
  /// lies together. Joined, each run of text between two values is one piece: kept apart,
  /// the comments of the example page cost it 2295 -> 2518 instructions a render
  /// (compare.sh --instructions, on 03632d9).
  static void add_text(frame& f, std::string_view text) {
    prepared_template& inst = f.out;
    if (text.empty()) {
      return;
    }
    // The most a copy holds: the template's span in the file.
    const std::size_t span = f.def.end_pos - f.def.pos + 1;
    const bool copied = inst.text == inst.own_text.data();
    if (copied) {
      // Sized once, for the whole template: growth would hold two copies at once.
      if (inst.own_text.capacity() < span) {
        inst.own_text.reserve(span);
      }
      inst.own_text.append(text);
      inst.text = inst.own_text.data();
    }
    // A file is at most max_file_size bytes, and a copy of a template at most its size:
    // 32 bits hold the offsets.
    const auto begin =
        static_cast<std::uint32_t>(copied ? inst.own_text.size() - text.size()
                                          : static_cast<std::size_t>(text.data() - inst.text));
    const auto size = static_cast<std::uint32_t>(text.size());
    // Text joins the piece before it, a value's piece included, unless a jump lands between.
    if (!inst.pieces.empty() && inst.pieces.size() > f.barrier) {
      piece& last = inst.pieces.back();
      if (last.k == piece::kind::text || last.k == piece::kind::value) {
        if (last.size != 0 && last.begin + last.size != begin) {
          copy_text(inst, span);
          add_text(f, text);
          return;
        }
        if (last.size == 0) {
          last.begin = begin;
        }
        last.size += size;
        return;
      }
    }
    piece& p = add_piece(inst, piece::kind::text, 0);
    p.begin = begin;
    p.size = size;
  }

  /// A new piece of kind `k` at the end of `inst`, made at byte `pos` of the file.
  static piece& add_piece(prepared_template& inst, piece::kind k, std::uint32_t pos) {
    inst.positions.push_back(pos);
    piece& p = inst.pieces.emplace_back();
    p.k = k;
    return p;
  }

  /// Moves the text of `inst`'s pieces so far from the file into a copy of its own.
  static void copy_text(prepared_template& inst, std::size_t span) {
    inst.own_text.reserve(span);
    for (piece& p : inst.pieces) {
      if ((p.k == piece::kind::text || p.k == piece::kind::value) && p.size != 0) {
        const auto begin = static_cast<std::uint32_t>(inst.own_text.size());
        inst.own_text.append(inst.text + p.begin, p.size);
        p.begin = begin;
      }
    }
    inst.text = inst.own_text.data();
  }

  bool walk(const std::vector<node>& body, context& c, frame& f) {
    if (++depth_ > max_analysis_depth) {
      --depth_;
      gave_up_ = true;
      return fail(f.def,
                  body.empty()            ? f.def.pos
                  : body.front().has_lead ? body.front().text_pos
                                          : body.front().pos(),
                  "templates nest too deeply to analyse");
    }
    bool ok = true;
    for (const node& n : body) {
      ok = visit(n, c, f);
      if (!ok) {
        break;
      }
    }
    --depth_;
    return ok;
  }

  bool visit(const node& n, context& c, frame& f) {
    if (n.has_lead) {
      // The text a text node of its own would hold, visited as that node would be.
      if (f.again && ++steps_ > max_analysis_steps) {
        gave_up_ = true;
        return fail(f.def, n.text_pos, "template analysis takes too long");
      }
      if (!visit_text(f.def.file->text_of(n), n.text_pos, c, f)) {
        return false;
      }
    }
    if ((n.k == node::kind::call || f.again) && ++steps_ > max_analysis_steps) {
      gave_up_ = true;
      return fail(f.def, n.pos(), "template analysis takes too long");
    }
    switch (n.k) {
    case node::kind::text: return visit_text(f.def.file->text_of(n), n.pos(), c, f);
    case node::kind::action: return visit_action(n, c, f);
    case node::kind::if_:
    case node::kind::with:
    case node::kind::range: return visit_branches(n, c, f);
    case node::kind::break_:
    case node::kind::continue_: return visit_loop_exit(n, c, f);
    case node::kind::call: return visit_call(n, c, f);
    }
    return true;
  }

  // Each kind of node has a function of its own, so that the frames that recursion stacks up
  // (walk, visit, visit_branches, visit_call, prepare) stay small.

  [[gnu::noinline]] bool visit_text(std::string_view text, std::size_t pos, context& c, frame& f) {
    std::size_t offset = 0;
    const context next = scan_text(c, text, offset);
    if (next.is_error()) {
      return fail(f.def, pos + offset, std::string(next.error_text()));
    }
    add_text(f, text);
    c = next;
    return true;
  }

  [[gnu::noinline]] bool visit_action(const node& n, context& c, frame& f) {
    const pipeline& pipe = f.def.file->pipe_of(n);
    if (pipe.slot >= 0) {
      // Setting a variable writes nothing.
      piece_site site;
      set_pipe(site, pipe, f);
      piece& p = add_piece(f.out, piece::kind::set, n.pos());
      p.site = site_for(site, f);
      return true;
    }
    const value_plan plan = plan_value(c);
    if (plan.after.is_error()) {
      return fail(f.def, n.pos(), std::string(plan.after.error_text()));
    }
    bool plain = false;
    if (std::string refusal = escaping_function_use(pipe, plan.chain, c, plain); !refusal.empty()) {
      return fail(f.def, n.pos() + pipe.pos + pipe.commands.back().pos, std::move(refusal));
    }
    piece_site site;
    site.chain = plan.chain;
    set_pipe(site, pipe, f);
    site.plain_last = plain;
    piece& p = add_piece(f.out, piece::kind::value, n.pos());
    if (!site.pipe.path.empty()) {
      p.value_id = value_id(site.pipe.path, site.chain);
    }
    p.site = site_for(site, f);
    c = plan.after;
    return true;
  }

  [[gnu::noinline]] bool visit_branches(const node& n, context& c, frame& f) {
    const std::size_t head = f.out.pieces.size();
    {
      piece_site site;
      set_pipe(site, f.def.file->pipe_of(n), f);
      piece& p = add_piece(f.out,
                           n.k == node::kind::if_    ? piece::kind::if_
                           : n.k == node::kind::with ? piece::kind::with
                                                     : piece::kind::range,
                           n.pos());
      p.site = site_for(site, f);
    }
    const structure& st = f.def.file->structure_of(n);
    f.barrier = f.out.pieces.size();
    // A with or range body sees another dot; its else branch, and the pieces after it, the
    // first again.
    const std::uint32_t outer_dot = f.dot;
    if (n.k != node::kind::if_) {
      f.dot = ++f.dots;
    }
    context first = c;
    if (n.k == node::kind::range) {
      // A range body runs again where it ended, and after a break or continue: each must be
      // where it started.
      range_starts_.push_back(c);
      const bool ok = walk(st.body, first, f);
      range_starts_.pop_back();
      if (!ok) {
        return false;
      }
      if (!(first == c)) {
        return fail(f.def, n.pos(),
                    "{{range}} body ends in another context than it starts: " + describe(c) +
                        " and " + describe(first));
      }
    } else if (!walk(st.body, first, f)) {
      return false;
    }
    f.dot = outer_dot;
    const std::size_t jump = f.out.pieces.size();
    add_piece(f.out, piece::kind::jump, n.pos());
    f.barrier = f.out.pieces.size();
    // The else branch starts where the first did; `c` is free to hold it.
    if (!walk(st.else_body, c, f)) {
      return false;
    }
    const std::size_t end = f.out.pieces.size();
    f.out.pieces[head].else_begin = static_cast<std::uint32_t>(jump + 1);
    f.out.pieces[head].end = static_cast<std::uint32_t>(end);
    f.out.pieces[jump].end = static_cast<std::uint32_t>(end);
    f.barrier = end;
    const context joined = join(first, c);
    if (joined.is_error()) {
      join_failed_ = true;
      join_sides_[0] = first;
      join_sides_[1] = c;
      return fail_join(f, n, joined, first, c);
    }
    c = joined;
    return true;
  }

  [[gnu::noinline, gnu::cold]] bool fail_join(const frame& f, const node& n, const context& joined,
                                              const context& first, const context& second) {
    return fail(f.def, n.pos(),
                std::string(n.k == node::kind::if_    ? "{{if}}"
                            : n.k == node::kind::with ? "{{with}}"
                                                      : "{{range}}") +
                    " " + std::string(joined.error_text()) + ": " + describe(first) + " and " +
                    describe(second));
  }

  [[gnu::noinline]] bool visit_loop_exit(const node& n, const context& c, frame& f) {
    const bool is_break = n.k == node::kind::break_;
    if (!(c == range_starts_.back())) {
      return fail(f.def, n.pos(),
                  std::string(is_break ? "{{break}}" : "{{continue}}") +
                      " in another context than its range body starts: " +
                      describe(range_starts_.back()) + " and " + describe(c));
    }
    add_piece(f.out, is_break ? piece::kind::break_ : piece::kind::continue_, n.pos());
    f.barrier = f.out.pieces.size();
    return true;
  }

  [[gnu::noinline]] bool visit_call(const node& n, context& c, frame& f) {
    const structure& st = f.def.file->structure_of(n);
    const auto found = templates_.find(st.name);
    if (found == templates_.end()) {
      return fail(f.def, n.pos(), "no such template \"" + std::string(st.name) + "\"");
    }
    context end;
    const prepared_template* callee = prepare(*found->second, c, &f, n.pos(), end);
    if (callee == nullptr) {
      return false;
    }
    piece_site site;
    if (n.has_pipe) {
      set_pipe(site, f.def.file->pipelines[st.pipe], f);
    }
    site.pipe.callee = callee;  // after set_pipe(), whose whole_path it replaces
    piece& p = add_piece(f.out, piece::kind::call, n.pos());
    p.site = site_for(site, f, callee);
    c = end;
    return true;
  }

  const template_table& templates_;
  prepared_store& store_;
  failure& failure_;
  std::vector<pending_entry> pending_;
  std::vector<std::unique_ptr<prepared_template>> made_;
  /// The two sides of the join that failed last, as guesses for a recursion's end.
  bool join_failed_ = false;
  context join_sides_[2];
  std::size_t steps_ = 0;
  /// The context each range body around the walk starts in.
  std::vector<context> range_starts_;
  int depth_ = 0;
  bool failed_ = false;
  /// Whether a bound on depth or work stopped the analysis, which then ends at once.
  bool gave_up_ = false;
  std::string key_;  ///< value_id()'s key
};

}  // namespace

const prepared_template* prepare(const template_table& templates, prepared_store& store,
                                 const template_def& def, failure& why) {
  analyzer a(templates, store, why);
  return a.run(def);
}

}  // namespace tmpl::detail
