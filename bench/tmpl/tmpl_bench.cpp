// Renders the same ~2 KB page, with values in element text, attributes, URLs, a style
// attribute and a script, with our engine and with ctemplate's auto-escaping, and prints the
// time ratio, the time per render and the heap allocations per render. Then renders the
// example site and the value-dense page (bench/pages/dense, 50 KB with 500 values) with the
// program's own record, against memcpy of the same output: the floor of any renderer; pages of
// one context each, for the time per value by context; and a range over 100 records of five
// fields in mixed contexts, against ctemplate's section loop over the same page.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/describe/class.hpp>
#include <ctemplate/template.h>

#include "pages.hpp"
#include "ratio_reporter.hpp"
#include "tmpl/tmpl.hpp"

// Every heap allocation of the program is counted, so that a benchmark can report how many
// one render takes.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  std::abort();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using bench::pages::dense_set;
using bench::pages::example_set;
using bench::pages::link;
using bench::pages::ours;
using bench::pages::page;
using bench::pages::sample_page;
using bench::pages::sample_user;

constexpr const char* theirs =
    "{{%AUTOESCAPE context=\"HTML\"}}"
    "<!DOCTYPE html>\n<html lang=\"pt\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>{{TITLE}} - Exemplo</title>\n"
    "<style>\nbody { font-family: sans-serif; margin: 0 auto; max-width: 60em; }\n"
    ".card { border: 1px solid #ccc; padding: 1em; }\n</style>\n</head>\n<body>\n"
    "<header>\n<h1>{{TITLE}}</h1>\n<nav><ul>\n"
    "{{#LINK}}<li><a href=\"{{URL}}\" title=\"{{TEXT}}\">{{TEXT}}</a></li>\n{{/LINK}}"
    "</ul></nav>\n</header>\n<main>\n"
    "<section class=\"card\" id=\"user-{{USER_ID}}\" style=\"border-color: {{USER_COLOR}}\">\n"
    "<h2 title=\"{{USER_NAME}}\">Ol\xC3\xA1, {{USER_NAME}}!</h2>\n"
    "<p>O seu e-mail: <a href=\"mailto:{{USER_EMAIL}}\">{{USER_EMAIL}}</a>.</p>\n"
    "<p><a href=\"/busca?q={{QUERY}}&amp;pagina={{PAGE}}\">Buscar de novo</a></p>\n"
    "<img src=\"{{USER_AVATAR}}\" alt=\"{{USER_NAME}}\" width=\"64\" height=\"64\">\n"
    "<form action=\"/perfil\" method=\"post\">\n"
    "<input type=\"text\" name=\"nome\" value=\"{{USER_NAME}}\">\n"
    "<input type=\"email\" name=\"email\" value=\"{{USER_EMAIL}}\">\n"
    "<button type=\"submit\">Salvar</button>\n</form>\n"
    "{{#ADMIN}}<p class=\"admin\">Administrador</p>{{/ADMIN}}"
    "{{#NOT_ADMIN}}<p>Usu\xC3\xA1rio comum</p>{{/NOT_ADMIN}}\n"
    "</section>\n" STATIC_PROSE
    "</main>\n<footer><p>Visitas: {{VISITS}}</p></footer>\n"
    "<script>\nvar usuario = {nome: \"{{USER_NAME}}\", email: '{{USER_EMAIL}}'};\n"
    "var busca = \"{{QUERY}}\";\n"
    "document.title = usuario.nome + \" - \" + busca;\n</script>\n</body>\n</html>\n";

/// The range page of pages.hpp, as a ctemplate section.
constexpr const char* theirs_range =
    "{{%AUTOESCAPE context=\"HTML\"}}"
    "<table>\n{{#ITEM}}<tr id=\"item-{{ID}}\" style=\"color: {{COR}}\"><td>{{NOME}}"
    "</td><td><a href=\"/busca?q={{BUSCA}}\">buscar</a> <button "
    "onclick=\"escrever('{{EMAIL}}')\">escrever</button></td></tr>\n{{/ITEM}}</table>\n";

/// Fills a ctemplate dictionary from the record, as a program using ctemplate does for each
/// page it renders.
void fill(ctemplate::TemplateDictionary& d, const page& p) {
  d.SetValue("TITLE", p.Title);
  d.SetValue("QUERY", p.Query);
  d.SetIntValue("PAGE", p.Page);
  d.SetIntValue("VISITS", p.Visits);
  d.SetIntValue("USER_ID", p.User.Id);
  d.SetValue("USER_NAME", p.User.Name);
  d.SetValue("USER_EMAIL", p.User.Email);
  d.SetValue("USER_AVATAR", p.User.Avatar);
  d.SetValue("USER_COLOR", p.User.Color);
  d.ShowSection(p.User.Admin ? "ADMIN" : "NOT_ADMIN");
  for (const link* l : {&p.Home, &p.Profile, &p.Help}) {
    ctemplate::TemplateDictionary* s = d.AddSectionDictionary("LINK");
    s->SetValue("TEXT", l->Text);
    s->SetValue("URL", l->Url);
  }
}

void fill_range(ctemplate::TemplateDictionary& d, const bench::pages::item_list& l) {
  for (const bench::pages::item& i : l.Itens) {
    ctemplate::TemplateDictionary* s = d.AddSectionDictionary("ITEM");
    s->SetIntValue("ID", i.Id);
    s->SetValue("NOME", i.Nome);
    s->SetValue("BUSCA", i.Busca);
    s->SetValue("EMAIL", i.Email);
    s->SetValue("COR", i.Cor);
  }
}

const tmpl::set& our_set() {
  static const tmpl::set* s = [] {
    auto* set = new tmpl::set;
    if (const auto err = set->parse("page.html", ours)) {
      std::fprintf(stderr, "%s\n", err->message().c_str());
      std::abort();
    }
    return set;
  }();
  return *s;
}

void ensure_theirs() {
  static const bool loaded = [] {
    if (!ctemplate::StringToTemplateCache("page.tpl", theirs, ctemplate::DO_NOT_STRIP) ||
        !ctemplate::StringToTemplateCache("range.tpl", theirs_range, ctemplate::DO_NOT_STRIP)) {
      std::fprintf(stderr, "ctemplate did not accept the page\n");
      std::abort();
    }
    return true;
  }();
  (void)loaded;
}

void report(benchmark::State& state, std::uint64_t allocs_before, std::size_t bytes) {
  const double renders = static_cast<double>(state.iterations());
  state.counters["allocs/render"] =
      static_cast<double>(allocations.load(std::memory_order_relaxed) - allocs_before) / renders;
  state.counters["bytes"] = static_cast<double>(bytes);
}

void ours_render(benchmark::State& state) {
  const tmpl::set& s = our_set();
  const page p = sample_page();
  std::string out;
  out.reserve(8192);
  if (const auto err = s.execute("page.html", p, tmpl::sink(out))) {  // prepares the page
    state.SkipWithError(err->message().c_str());
    return;
  }
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    (void)s.execute("page.html", p, tmpl::sink(out));
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(ours_render);

void ctemplate_fill_and_render(benchmark::State& state) {
  ensure_theirs();
  const page p = sample_page();
  std::string out;
  out.reserve(8192);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    ctemplate::TemplateDictionary d("page");
    fill(d, p);
    ctemplate::ExpandTemplate("page.tpl", ctemplate::DO_NOT_STRIP, &d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(ctemplate_fill_and_render);

void ctemplate_render_only(benchmark::State& state) {
  ensure_theirs();
  const page p = sample_page();
  ctemplate::TemplateDictionary d("page");
  fill(d, p);
  std::string out;
  out.reserve(8192);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    ctemplate::ExpandTemplate("page.tpl", ctemplate::DO_NOT_STRIP, &d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(ctemplate_render_only);

/// Renders template `name` of `s` with `data` over and over.
template <class T>
void render(benchmark::State& state, const tmpl::set& s, const char* name, const T& data) {
  std::string out;
  out.reserve(1 << 17);
  if (const auto err = s.execute(name, data, tmpl::sink(out))) {
    state.SkipWithError(err->message().c_str());
    return;
  }
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    (void)s.execute(name, data, tmpl::sink(out));
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void render_user(benchmark::State& state, const tmpl::set& s) {
  render(state, s, "index.html", sample_user());
}

/// Copies the rendered output into a buffer of its size: what the page costs at the least.
template <class T>
void copy_output(benchmark::State& state, const tmpl::set& s, const char* name, const T& data) {
  std::string page;
  (void)s.execute(name, data, tmpl::sink(page));
  std::vector<char> to(page.size());
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    std::memcpy(to.data(), page.data(), page.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  // The same counters as the renders, which the CSV reporter requires of every run.
  report(state, before, page.size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}

void copy_output(benchmark::State& state, const tmpl::set& s) {
  copy_output(state, s, "index.html", sample_user());
}

void ours_example_render(benchmark::State& state) {
  render_user(state, example_set());
}
BENCHMARK(ours_example_render);

void memcpy_example_output(benchmark::State& state) {
  copy_output(state, example_set());
}
BENCHMARK(memcpy_example_output);

void ours_dense_render(benchmark::State& state) {
  render_user(state, dense_set());
}
BENCHMARK(ours_dense_render);

void memcpy_dense_output(benchmark::State& state) {
  copy_output(state, dense_set());
}
BENCHMARK(memcpy_dense_output);

const tmpl::set& range_set() {
  static const tmpl::set* s = [] {
    auto* set = new tmpl::set;
    if (const auto err = set->parse("range.html", bench::pages::range_page)) {
      std::fprintf(stderr, "%s\n", err->message().c_str());
      std::abort();
    }
    return set;
  }();
  return *s;
}

void ours_range_render(benchmark::State& state) {
  render(state, range_set(), "range.html", bench::pages::sample_items());
}
BENCHMARK(ours_range_render);

void ctemplate_range_fill_and_render(benchmark::State& state) {
  ensure_theirs();
  std::string out;
  out.reserve(1 << 16);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    ctemplate::TemplateDictionary d("range");
    fill_range(d, bench::pages::sample_items());
    ctemplate::ExpandTemplate("range.tpl", ctemplate::DO_NOT_STRIP, &d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(ctemplate_range_fill_and_render);

void ctemplate_range_render_only(benchmark::State& state) {
  ensure_theirs();
  ctemplate::TemplateDictionary d("range");
  fill_range(d, bench::pages::sample_items());
  std::string out;
  out.reserve(1 << 16);
  const std::uint64_t before = allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.clear();
    ctemplate::ExpandTemplate("range.tpl", ctemplate::DO_NOT_STRIP, &d, &out);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, before, out.size());
}
BENCHMARK(ctemplate_range_render_only);

/// The values of the dense page: every action of it writes one.
std::size_t dense_values() {
  const std::string page = bench::pages::read_whole(BENCH_SOURCE_DIR "/pages/dense/index.html");
  std::size_t n = 0;
  for (std::size_t at = page.find("{{"); at != std::string::npos; at = page.find("{{", at + 2)) {
    ++n;
  }
  return n;
}

/// A render and its memcpy for each context page, as ours_values_CONTEXT and
/// memcpy_values_CONTEXT.
void register_context_pages() {
  for (const bench::pages::context_page& c : bench::pages::context_pages) {
    const char* name = c.context;
    benchmark::RegisterBenchmark(
        (std::string("ours_values_") + name).c_str(), [name](benchmark::State& state) {
          render(state, bench::pages::context_set(), name, bench::pages::sample_people());
        });
    benchmark::RegisterBenchmark(
        (std::string("memcpy_values_") + name).c_str(), [name](benchmark::State& state) {
          copy_output(state, bench::pages::context_set(), name, bench::pages::sample_people());
        });
  }
}

/// ns per value by context, beside the time of a memcpy of the same output, so that the
/// slowest escaper shows; and the same for the dense page, whose values mix the contexts.
void print_per_value(const bench::ratio_reporter& r) {
  std::printf("\nns per value (medians; x memcpy: the render over a memcpy of its output):\n");
  const auto line = [&r](const std::string& what, const std::string& subject,
                         const std::string& copy, std::size_t values) {
    const double a = r.ns(subject);
    const double b = r.ns(copy);
    if (a < 0 || b <= 0) {
      return;
    }
    std::printf("  %-34s %6.2f ns per value  %5.2fx memcpy  (%zu values)\n", what.c_str(),
                a / static_cast<double>(values), a / b, values);
  };
  for (const bench::pages::context_page& c : bench::pages::context_pages) {
    line(c.context, std::string("ours_values_") + c.context,
         std::string("memcpy_values_") + c.context, bench::pages::values_per_context_page);
  }
  line("dense page (bench/pages/dense)", "ours_dense_render", "memcpy_dense_output",
       dense_values());
  std::printf("\nns per element of the range page (%zu records of 5 fields, medians):\n",
              bench::pages::items_per_page);
  const auto per_element = [&r](const char* what, const char* name) {
    const double ns = r.ns(name);
    if (ns > 0) {
      std::printf("  %-34s %6.2f ns per element\n", what,
                  ns / static_cast<double>(bench::pages::items_per_page));
    }
  };
  per_element("ours", "ours_range_render");
  per_element("ctemplate, fill and render", "ctemplate_range_fill_and_render");
  per_element("ctemplate, render only", "ctemplate_range_render_only");
}

}  // namespace

int main(int argc, char** argv) {
  // Show both renderings once, so a reader can check that the pages match.
  if (argc > 1 && std::string(argv[1]) == "--show") {
    std::string a;
    std::string b;
    (void)our_set().execute("page.html", sample_page(), tmpl::sink(a));
    ensure_theirs();
    ctemplate::TemplateDictionary d("page");
    fill(d, sample_page());
    ctemplate::ExpandTemplate("page.tpl", ctemplate::DO_NOT_STRIP, &d, &b);
    std::printf("== ours (%zu bytes)\n%s\n== ctemplate (%zu bytes)\n%s\n", a.size(), a.c_str(),
                b.size(), b.c_str());
    std::string c;
    std::string e;
    (void)range_set().execute("range.html", bench::pages::sample_items(), tmpl::sink(c));
    ctemplate::TemplateDictionary r("range");
    fill_range(r, bench::pages::sample_items());
    ctemplate::ExpandTemplate("range.tpl", ctemplate::DO_NOT_STRIP, &r, &e);
    std::printf("== ours, range (%zu bytes)\n%s\n== ctemplate, range (%zu bytes)\n%s\n", c.size(),
                c.c_str(), e.size(), e.c_str());
    return 0;
  }
  // The machine is shared: unless told otherwise, each benchmark runs nine times, interleaved
  // with the others so that both sides of a ratio see the same spells of load, and the ratios
  // use medians. The load is printed before and after.
  bench::command_line args(argc, argv);
  args.default_to("--benchmark_repetitions",
                  {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true"});
  register_context_pages();
  bench::print_load("before");
  int count = args.argc();
  const int status =
      bench::run_with_ratios(count, args.argv(),
                             {{"ours_render", "ctemplate_fill_and_render"},
                              {"ours_render", "ctemplate_render_only"},
                              {"ours_example_render", "memcpy_example_output"},
                              {"ours_dense_render", "memcpy_dense_output"},
                              {"ours_range_render", "ctemplate_range_fill_and_render"},
                              {"ours_range_render", "ctemplate_range_render_only"}},
                             print_per_value);
  bench::print_load("after");
  return status;
}
