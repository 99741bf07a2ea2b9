// The pages the engine benchmarks render, shared by tmpl_bench and the side-by-side
// comparison of two builds (compare/): a ~2 KB page with its record, and the example site and
// the value-dense page read from the source tree with the program's record.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "tmpl/tmpl.hpp"

namespace bench::pages {

struct link {
  std::string Text;
  std::string Url;
};
BOOST_DESCRIBE_STRUCT(link, (), (Text, Url))

struct user {
  int Id = 0;
  std::string Name;
  std::string Email;
  std::string Avatar;
  std::string Color;
  bool Admin = false;
};
BOOST_DESCRIBE_STRUCT(user, (), (Id, Name, Email, Avatar, Color, Admin))

struct page {
  std::string Title;
  std::string Query;
  int Page = 0;
  int Visits = 0;
  user User;
  link Home;
  link Profile;
  link Help;
};
BOOST_DESCRIBE_STRUCT(page, (), (Title, Query, Page, Visits, User, Home, Profile, Help))

inline page sample_page() {
  page p;
  p.Title = "Painel de \"Ana\" & amigos";
  p.Query = "sapatos & meias <baratos>";
  p.Page = 3;
  p.Visits = 18452;
  p.User = user{42,
                "Ana Maria O'Neil <ana>",
                "ana.maria@example.com",
                "https://cdn.example.com/avatars/ana maria.png",
                "#336699",
                false};
  p.Home = link{"Início", "/"};
  p.Profile = link{"Perfil de Ana", "/perfil?id=42&aba=dados"};
  p.Help = link{"Ajuda & suporte", "https://help.example.com/faq#conta"};
  return p;
}

// The static text of the page, which its ctemplate twin in tmpl_bench shares, so that the two
// differ only in their template syntax.
#define STATIC_PROSE                                                                        \
  "<p>Bem-vindo ao seu painel. Aqui voc\xC3\xAA encontra um resumo da sua conta, as "       \
  "mensagens mais recentes e atalhos para as tarefas de todos os dias. Os dados abaixo "    \
  "s\xC3\xA3o atualizados a cada hora; se algo parecer errado, use o formul\xC3\xA1rio de " \
  "contato ou fale com o suporte.</p>\n"                                                    \
  "<ul class=\"tips\">\n<li>Mantenha o seu e-mail atualizado para receber avisos.</li>\n"   \
  "<li>Use uma senha longa e diferente para cada servi\xC3\xA7o.</li>\n"                    \
  "<li>Revise os seus dispositivos conectados de vez em quando.</li>\n</ul>\n"

inline constexpr const char* ours =
    "{{define \"link\"}}<li><a href=\"{{.Url}}\" title=\"{{.Text}}\">{{.Text}}</a></li>"
    "{{end}}"
    "<!DOCTYPE html>\n<html lang=\"pt\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<title>{{.Title}} - Exemplo</title>\n"
    "<style>\nbody { font-family: sans-serif; margin: 0 auto; max-width: 60em; }\n"
    ".card { border: 1px solid #ccc; padding: 1em; }\n</style>\n</head>\n<body>\n"
    "<header>\n<h1>{{.Title}}</h1>\n<nav><ul>\n"
    "{{template \"link\" .Home}}\n{{template \"link\" .Profile}}\n{{template \"link\" .Help}}\n"
    "</ul></nav>\n</header>\n<main>\n"
    "<section class=\"card\" id=\"user-{{.User.Id}}\" style=\"border-color: {{.User.Color}}\">\n"
    "<h2 title=\"{{.User.Name}}\">Ol\xC3\xA1, {{.User.Name}}!</h2>\n"
    "<p>O seu e-mail: <a href=\"mailto:{{.User.Email}}\">{{.User.Email}}</a>.</p>\n"
    "<p><a href=\"/busca?q={{.Query}}&amp;pagina={{.Page}}\">Buscar de novo</a></p>\n"
    "<img src=\"{{.User.Avatar}}\" alt=\"{{.User.Name}}\" width=\"64\" height=\"64\">\n"
    "<form action=\"/perfil\" method=\"post\">\n"
    "<input type=\"text\" name=\"nome\" value=\"{{.User.Name}}\">\n"
    "<input type=\"email\" name=\"email\" value=\"{{.User.Email}}\">\n"
    "<button type=\"submit\">Salvar</button>\n</form>\n"
    "{{if .User.Admin}}<p class=\"admin\">Administrador</p>{{else}}<p>Usu\xC3\xA1rio comum</p>"
    "{{end}}\n"
    "</section>\n" STATIC_PROSE
    "</main>\n<footer><p>Visitas: {{.Visits}}</p></footer>\n"
    "<script>\nvar usuario = {nome: \"{{.User.Name}}\", email: '{{.User.Email}}'};\n"
    "var busca = \"{{.Query}}\";\n"
    "document.title = usuario.nome + \" - \" + busca;\n</script>\n</body>\n</html>\n";

// The program's record and sample person, whose apostrophe and accents need escaping.
struct usuario {
  std::string Nome;
  std::string Email;
};
BOOST_DESCRIBE_STRUCT(usuario, (), (Nome, Email))

inline const usuario& sample_user() {
  static const usuario u{"Maria da Concei\xC3\xA7\xC3\xA3o D'\xC3\x81vila",
                         "conceicao.davila@exemplo.com.br"};
  return u;
}

inline std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::abort();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// A set parsed from files of the source tree, the way the program loads its folder.
inline const tmpl::set& file_set(const std::vector<std::string>& names, const std::string& folder) {
  auto* set = new tmpl::set;
  for (const std::string& name : names) {
    if (const auto err = set->parse(name, read_whole(folder + "/" + name))) {
      std::fprintf(stderr, "%s\n", err->message().c_str());
      std::abort();
    }
  }
  return *set;
}

inline const tmpl::set& example_set() {
  static const tmpl::set& s =
      file_set({"index.html", "rodape.html"}, BENCH_SOURCE_DIR "/../examples/site");
  return s;
}

inline const tmpl::set& dense_set() {
  static const tmpl::set& s = file_set({"index.html"}, BENCH_SOURCE_DIR "/pages/dense");
  return s;
}

// Pages of one escaping context each, for the time per value by context: a range over many
// people, each writing the name and e-mail in that context. The people differ, so that every
// value is read and escaped (a value written again from the same record is copied instead).
struct pessoas {
  std::vector<usuario> Lista;
};
BOOST_DESCRIBE_STRUCT(pessoas, (), (Lista))

inline constexpr std::size_t people_per_page = 100;

/// people_per_page people like the sample person, each named and addressed apart.
inline const pessoas& sample_people() {
  static const pessoas p = [] {
    pessoas all;
    for (std::size_t i = 0; i < people_per_page; ++i) {
      const std::string n = std::to_string(i);
      all.Lista.push_back(
          usuario{sample_user().Nome + " " + n, "conceicao.davila" + n + "@exemplo.com.br"});
    }
    return all;
  }();
  return p;
}

/// A page that writes every person's name and e-mail in one context.
struct context_page {
  const char* context;
  const char* text;
};

inline constexpr context_page context_pages[] = {
    {"text", "<ul>\n{{range .Lista}}<li>{{.Nome}} &lt;{{.Email}}&gt;</li>\n{{end}}</ul>\n"},
    {"attribute",
     "<ul>\n{{range .Lista}}<li title=\"{{.Nome}}\" data-email=\"{{.Email}}\"></li>\n{{end}}"
     "</ul>\n"},
    {"URL",
     "<ul>\n{{range .Lista}}<li><a href=\"/perfil?nome={{.Nome}}&amp;email={{.Email}}\">perfil"
     "</a></li>\n{{end}}</ul>\n"},
    {"JS",
     "<script>\n{{range .Lista}}pessoas.push({nome: \"{{.Nome}}\", email: \"{{.Email}}\"});\n"
     "{{end}}</script>\n"},
    {"CSS",
     "<style>\n{{range .Lista}}.a::after { content: \"{{.Nome}}\" } .b::after { content: "
     "\"{{.Email}}\" }\n{{end}}</style>\n"},
};

/// The values each context page writes.
inline constexpr std::size_t values_per_context_page = 2 * people_per_page;

/// The set of the context pages, each under its context's name.
inline const tmpl::set& context_set() {
  static const tmpl::set* s = [] {
    auto* set = new tmpl::set;
    for (const context_page& c : context_pages) {
      if (const auto err = set->parse(c.context, c.text)) {
        std::fprintf(stderr, "%s\n", err->message().c_str());
        std::abort();
      }
    }
    return set;
  }();
  return *s;
}

// A page with a range over records of five fields, each written in another context: an id in
// an attribute, a name in text, a search in a URL, an e-mail in a script and a colour in a
// style. tmpl_bench renders it against ctemplate's section loop over the same page.
struct item {
  int Id = 0;
  std::string Nome;
  std::string Busca;
  std::string Email;
  std::string Cor;
};
BOOST_DESCRIBE_STRUCT(item, (), (Id, Nome, Busca, Email, Cor))

struct item_list {
  std::vector<item> Itens;
};
BOOST_DESCRIBE_STRUCT(item_list, (), (Itens))

inline constexpr std::size_t items_per_page = 100;

inline const item_list& sample_items() {
  static const item_list list = [] {
    const char* const colours[] = {"#336699", "red", "#c0ffee", "darkgreen"};
    item_list l;
    for (std::size_t i = 0; i < items_per_page; ++i) {
      const std::string n = std::to_string(i);
      l.Itens.push_back(item{static_cast<int>(i), "Ana Maria O'Neil <ana> " + n,
                             "sapatos & meias " + n, "ana" + n + "@example.com",
                             colours[i % std::size(colours)]});
    }
    return l;
  }();
  return list;
}

inline constexpr const char* range_page =
    "<table>\n{{range .Itens}}<tr id=\"item-{{.Id}}\" style=\"color: {{.Cor}}\"><td>{{.Nome}}"
    "</td><td><a href=\"/busca?q={{.Busca}}\">buscar</a> <button "
    "onclick=\"escrever('{{.Email}}')\">escrever</button></td></tr>\n{{end}}</table>\n";

}  // namespace bench::pages
