// pageserve: loads the *.html templates of the working directory, then serves the home page,
// rendered from index.html with a fixed user record, on TCP port 5000 of every interface.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "files/files.hpp"
#include "httpd/httpd.hpp"
#include "logging/logging.hpp"
#include "tmpl/tmpl.hpp"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

namespace {

// Views of constant text: the handler's copy of the record allocates nothing.
struct usuario {
  std::string_view Nome;
  std::string_view Email;
};
BOOST_DESCRIBE_STRUCT(usuario, (), (Nome, Email))

constexpr std::string_view padraoDosModelos = "*.html";
constexpr std::string_view rotaInicial = "/home";
constexpr std::string_view modeloInicial = "index.html";
constexpr std::string_view enderecoDeEscuta = ":5000";

// The sample person: the apostrophe and the accents need escaping in every context of a page.
constexpr std::string_view nomeDoUsuario = "Maria da Conceição D'Ávila";
constexpr std::string_view emailDoUsuario = "conceicao.davila@exemplo.com.br";

// Written once by main before the listener opens, only read afterwards.
tmpl::set templates;

constexpr usuario usuarioDaPagina{nomeDoUsuario, emailDoUsuario};

// Failed renderings are logged at most once a second, the first one at once; the failures in
// between are only counted, and the next line says how many there were.
logging::throttle limiteDoRegistro{std::chrono::seconds(1)};

// The log line of a home page that cannot be rendered, the same at start-up and per request.
std::string linhaDeFalha(const tmpl::error& erro) {
  return std::string(rotaInicial) + ": " + erro.message();
}

// The message, then the template's line with a caret under the spot on the lines after it,
// where the error has a spot: what the author reads at start-up.
std::string comTrecho(std::string mensagem, const tmpl::error& erro) {
  const std::string trecho = erro.excerpt();
  if (!trecho.empty()) {
    mensagem += '\n';
    mensagem += trecho;
  }
  return mensagem;
}

void registrarFalha(const tmpl::error& erro) {
  const std::optional<std::uint64_t> omitidas =
      limiteDoRegistro.admit(std::chrono::steady_clock::now());
  if (!omitidas) {
    return;
  }
  std::string linha = linhaDeFalha(erro);
  if (*omitidas > 0) {
    linha += " (and " + std::to_string(*omitidas) + " more since the previous line)";
  }
  logging::logger().print(linha);
}

void paginaInicial(const httpd::request&, httpd::response& resposta) {
  const usuario copia = usuarioDaPagina;
  const std::optional<tmpl::error> erro =
      templates.execute(modeloInicial, copia, tmpl::sink(resposta.body));
  if (erro) {
    // A page that could not be rendered is a server error, not a success with a cut-off body.
    resposta.status = 500;
    resposta.content_type = "text/plain; charset=utf-8";
    resposta.headers.emplace_back("X-Content-Type-Options", "nosniff");
    resposta.body = "500 internal server error\n";
    registrarFalha(*erro);
  }
}

[[noreturn]] void panico(const std::string& mensagem) {
  std::fprintf(stderr, "panic: %s\n", mensagem.c_str());
  logging::write_stack_trace(stderr);
  std::exit(2);
}

}  // namespace

int main() {
#ifdef _WIN32
  // Lines end in LF alone, on every platform.
  _setmode(_fileno(stderr), _O_BINARY);
#else
  // A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
  // process: a log line on a broken standard error is lost, the server goes on.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const std::vector<std::string> arquivos = files::list_matching("", padraoDosModelos);
  if (arquivos.empty()) {
    panico("template: pattern matches no files: `" + std::string(padraoDosModelos) + "`");
  }
  for (const std::string& arquivo : arquivos) {
    std::string texto;
    if (const std::optional<files::error> erro = files::read_file(arquivo, texto)) {
      panico(erro->message());
    }
    if (const std::optional<tmpl::error> erro = templates.parse(arquivo, std::move(texto))) {
      panico(comTrecho(erro->message(), *erro));
    }
  }
  // Preparing the home page now shows an escaping error, or a missing index.html, at start-up
  // rather than at the first request. The server starts all the same: /home answers 500 as it
  // would have.
  if (const std::optional<tmpl::error> erro = templates.prepare(modeloInicial)) {
    logging::logger().print(comTrecho(linhaDeFalha(*erro), *erro));
  }
  httpd::handle(std::string(rotaInicial), paginaInicial);
  const httpd::error erro = httpd::listen_and_serve(enderecoDeEscuta);
  logging::logger().print(erro.message());
  // Other threads may still be serving: leave at once, without running the destructors of the
  // objects they use.
  std::fflush(stderr);
  std::_Exit(1);
}
