// A server with one route, /home, answering a fixed page of about 2 KB through the process-wide
// router, for bench/http/run.sh to set against nginx serving the same bytes from a file.
// Usage: http_page_server [address]   (default ":5000")
#include <cstdio>
#include <string_view>

#include "httpd/httpd.hpp"

namespace {

constexpr std::string_view page = R"(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Página de Joana D&#39;Arc Conceição</title>
<style>
body { font-family: system-ui, sans-serif; margin: 2rem auto; max-width: 40rem; line-height: 1.5; }
header { border-bottom: 1px solid #ccc; margin-bottom: 1rem; }
.cartao { padding: 1rem; border: 1px solid #ddd; border-radius: 0.5rem; background: #fafafa; }
.rotulo { color: #555; font-size: 0.9rem; }
footer { margin-top: 2rem; color: #777; font-size: 0.8rem; }
</style>
</head>
<body>
<header>
<h1>Olá, Joana D&#39;Arc Conceição</h1>
<p class="rotulo">Esta página foi gerada a partir de um modelo com os dados do usuário.</p>
</header>
<main>
<section class="cartao" title="Joana D&#39;Arc Conceição">
<p><span class="rotulo">Nome:</span> Joana D&#39;Arc Conceição</p>
<p><span class="rotulo">E-mail:</span> <a href="mailto:joana.darc@exemplo.com.br">joana.darc@exemplo.com.br</a></p>
<p style="color: #333">Cadastro ativo desde 2024, com preferências de contato por e-mail.</p>
</section>
<section>
<h2>Sobre</h2>
<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit. Integer nec odio. Praesent libero.
Sed cursus ante dapibus diam. Sed nisi. Nulla quis sem at nibh elementum imperdiet. Duis
sagittis ipsum. Praesent mauris. Fusce nec tellus sed augue semper porta. Mauris massa.
Vestibulum lacinia arcu eget nulla. Class aptent taciti sociosqu ad litora torquent per
conubia nostra, per inceptos himenaeos. Curabitur sodales ligula in libero.</p>
<p>Sed dignissim lacinia nunc. Curabitur tortor. Pellentesque nibh. Aenean quam. In
scelerisque sem at dolor. Maecenas mattis. Sed convallis tristique sem. Proin ut ligula vel
nunc egestas porttitor. Morbi lectus risus, iaculis vel, suscipit quis, luctus non, massa.
Fusce ac turpis quis ligula lacinia aliquet. Mauris ipsum.</p>
</section>
</main>
<footer>
<p>Gerado pelo servidor de páginas.</p>
</footer>
<script>
var usuario = {nome: "Joana D\u0027Arc Concei\u00e7\u00e3o", email: "joana.darc@exemplo.com.br"};
</script>
</body>
</html>
)";

void home(const httpd::request&, httpd::response& r) {
  r.body.append(page);
}

}  // namespace

int main(int argc, char** argv) {
  httpd::handle("/home", home);
  const httpd::error e = httpd::listen_and_serve(argc > 1 ? argv[1] : ":5000");
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}
