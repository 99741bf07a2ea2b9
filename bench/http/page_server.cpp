// A server answering /home with a fixed page of about 2 KB through the process-wide router, for
// bench/http/run.sh to set against nginx serving the same bytes from a file. Its handler
// allocates nothing once warm, so /allocations (the heap allocations of the whole process so
// far) shows what the server itself allocates per request. /big answers 20 MB, for probes of
// slow readers.
// Usage: http_page_server [address]   (default ":5000")
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "httpd/httpd.hpp"

namespace {

std::atomic<std::uint64_t> allocation_count{0};

}  // namespace

// Every heap allocation of the process goes through the C allocator, Asio's own recycling
// allocator included (it calls aligned_alloc directly, past any replaced operator new), so the
// count is taken there: glibc's entry points are replaced by counting ones that forward to its
// internal ones.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t count, std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, n);
}
void* realloc(void* p, std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (align < sizeof(void*) || (align & (align - 1)) != 0) {
    return EINVAL;
  }
  void* p = __libc_memalign(align, n);
  if (p == nullptr) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}
}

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

void allocations(const httpd::request&, httpd::response& r) {
  r.content_type = "text/plain; charset=utf-8";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits,
                                 allocation_count.load(std::memory_order_relaxed))
                       .ptr;
  r.body.append(digits, end);
  r.body.push_back('\n');
}

void big(const httpd::request&, httpd::response& r) {
  static const std::string body(20'000'000, 'b');
  r.content_type = "application/octet-stream";
  r.body.append(body);
}

}  // namespace

int main(int argc, char** argv) {
  httpd::handle("/home", home);
  httpd::handle("/allocations", allocations);
  httpd::handle("/big", big);
  const httpd::error e = httpd::listen_and_serve(argc > 1 ? argv[1] : ":5000");
  std::fprintf(stderr, "%s\n", e.message().c_str());
  return 1;
}
