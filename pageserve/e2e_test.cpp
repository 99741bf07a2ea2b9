// End-to-end tests: start the built pageserve in a temporary working directory and talk HTTP to
// it over loopback with a small client of our own. Linux only (fork, sockets, namespaces).
//
// Run as root, the test process first moves into a private network namespace of its own, so
// port 5000 there belongs to the pageserve it starts and to nobody else. Otherwise a server is
// taken as ready only when a connection succeeds while our child is still running, and a test
// is skipped when something else already holds port 5000.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t porta = 5000;
const fs::path programa = PAGESERVE_PROGRAM;
const fs::path exemplos = PAGESERVE_EXAMPLE_SITE;
const fs::path dadosDeTeste = PAGESERVE_TESTDATA;

bool redePrivada = false;

// Moves the whole test process (before any thread exists) into a new network namespace with
// its loopback interface up. Children inherit it.
class AmbienteDeRede : public testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      return;
    }
    const int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0 || ::unshare(CLONE_NEWNET) != 0) {
      if (original >= 0) {
        ::close(original);
      }
      return;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq pedido{};
    std::strncpy(pedido.ifr_name, "lo", IFNAMSIZ - 1);
    bool ligada = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &pedido) == 0;
    pedido.ifr_flags = static_cast<short>(pedido.ifr_flags | IFF_UP);
    ligada = ligada && ::ioctl(s, SIOCSIFFLAGS, &pedido) == 0;
    if (s >= 0) {
      ::close(s);
    }
    if (ligada) {
      redePrivada = true;
    } else if (::setns(original, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot return to the original network namespace\n");
      std::abort();
    }
    ::close(original);
  }
};

[[maybe_unused]] testing::Environment* const ambiente =
    testing::AddGlobalTestEnvironment(new AmbienteDeRede);

std::string lerArquivo(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void escreverArquivo(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A connected socket to 127.0.0.1:5000, or -1. Reads time out after 10 s, so that a server that
// stops answering fails the test instead of hanging it.
int conectar() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(porta);
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limite{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
  return fd;
}

bool portaOcupada() {
  const int fd = conectar();
  if (fd >= 0) {
    ::close(fd);
  }
  return fd >= 0;
}

bool enviar(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

char minuscula(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct resposta {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> campos;
  std::string corpo;

  // The value of header field `nome` (case-insensitive), or nullopt.
  std::optional<std::string> campo(std::string_view nome) const {
    for (const auto& [n, v] : campos) {
      if (n.size() == nome.size() &&
          std::equal(n.begin(), n.end(), nome.begin(),
                     [](char a, char b) { return minuscula(a) == minuscula(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

// Reads one response framed by Content-Length from `fd`. `pendente` keeps bytes already read
// beyond it, for the next response on the same connection.
std::optional<resposta> lerResposta(int fd, std::string& pendente) {
  auto receber = [&] {
    char bloco[16384];
    const ssize_t n = ::recv(fd, bloco, sizeof bloco, 0);
    if (n <= 0) {
      return false;
    }
    pendente.append(bloco, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t fimDoCabecalho = 0;
  while ((fimDoCabecalho = pendente.find("\r\n\r\n")) == std::string::npos) {
    if (!receber()) {
      return std::nullopt;
    }
  }
  resposta r;
  std::istringstream cabecalho(pendente.substr(0, fimDoCabecalho));
  std::string linha;
  std::getline(cabecalho, linha);
  if (linha.rfind("HTTP/1.1 ", 0) != 0 || linha.size() < 12) {
    return std::nullopt;
  }
  r.status = std::stoi(linha.substr(9, 3));
  std::optional<std::size_t> tamanho;
  while (std::getline(cabecalho, linha)) {
    if (!linha.empty() && linha.back() == '\r') {
      linha.pop_back();
    }
    const std::size_t doisPontos = linha.find(':');
    if (doisPontos == std::string::npos) {
      return std::nullopt;
    }
    std::string valor = linha.substr(doisPontos + 1);
    valor.erase(0, valor.find_first_not_of(" \t"));
    r.campos.emplace_back(linha.substr(0, doisPontos), valor);
  }
  if (const std::optional<std::string> v = r.campo("Content-Length")) {
    tamanho = std::stoul(*v);
  }
  if (!tamanho) {
    return std::nullopt;  // this server always frames with Content-Length
  }
  const std::size_t inicio = fimDoCabecalho + 4;
  while (pendente.size() < inicio + *tamanho) {
    if (!receber()) {
      return std::nullopt;
    }
  }
  r.corpo = pendente.substr(inicio, *tamanho);
  pendente.erase(0, inicio + *tamanho);
  return r;
}

// Sends one raw request on a new connection and reads its response.
std::optional<resposta> pedir(std::string_view pedido) {
  const int fd = conectar();
  if (fd < 0) {
    return std::nullopt;
  }
  std::string pendente;
  std::optional<resposta> r = enviar(fd, pedido) ? lerResposta(fd, pendente) : std::nullopt;
  ::close(fd);
  return r;
}

std::string get(std::string_view alvo) {
  return "GET " + std::string(alvo) + " HTTP/1.1\r\nHost: localhost:5000\r\n\r\n";
}

const std::regex linhaDatada(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");

std::vector<std::string> linhas(const std::string& texto) {
  std::vector<std::string> out;
  std::size_t inicio = 0;
  for (std::size_t fim; (fim = texto.find('\n', inicio)) != std::string::npos; inicio = fim + 1) {
    out.push_back(texto.substr(inicio, fim - inicio + 1));
  }
  if (inicio < texto.size()) {
    out.push_back(texto.substr(inicio));
  }
  return out;
}

// One pageserve run in a fresh folder: base_/site is its working directory, its standard output
// and standard error go to files beside it.
class PageServe : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    base_ = fs::temp_directory_path() /
            ("pageserve_e2e_" + std::to_string(rd()) + "_" + std::to_string(rd()));
    site_ = base_ / "site";
    fs::create_directories(site_);
    ASSERT_TRUE(fs::is_regular_file(programa)) << programa;
  }

  void TearDown() override {
    parar();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void copiar(const fs::path& origem) {
    for (const fs::directory_entry& e : fs::directory_iterator(origem)) {
      fs::copy(e.path(), site_ / e.path().filename(), fs::copy_options::recursive);
    }
  }

  // Starts pageserve; skips the test when port 5000 is someone else's (unless the test holds
  // it on purpose).
  void iniciar(bool portaLivre = true) {
    if (portaLivre && !redePrivada && portaOcupada()) {
      GTEST_SKIP() << "port 5000 is in use by another program";
    }
    const std::string caminho = programa.string();
    const std::string pasta = site_.string();
    const std::string saida = (base_ / "stdout").string();
    const std::string erros = (base_ / "stderr").string();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int entrada = ::open("/dev/null", O_RDONLY);
      const int out = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(erros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (entrada < 0 || out < 0 || err < 0 || ::chdir(pasta.c_str()) != 0 ||
          ::dup2(entrada, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
        ::_exit(127);
      }
      char* const argv[] = {const_cast<char*>(caminho.c_str()), nullptr};
      ::execv(caminho.c_str(), argv);
      ::_exit(127);
    }
  }

  // True once our child accepts connections and is still running.
  bool esperarPronto() {
    for (const auto fim = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < fim; std::this_thread::sleep_for(10ms)) {
      if (terminou()) {
        return false;
      }
      if (portaOcupada() && !terminou()) {
        return true;
      }
    }
    return false;
  }

  void iniciarPronto() {
    iniciar();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(esperarPronto()) << "pageserve did not start; stderr:\n" << erroPadrao();
  }

  // Whether our child has ended; reaps it and keeps its exit status.
  bool terminou() {
    if (pid_ <= 0) {
      return true;
    }
    int estado = 0;
    if (::waitpid(pid_, &estado, WNOHANG) == pid_) {
      pid_ = -1;
      codigo_ = WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
      return true;
    }
    return false;
  }

  // The exit status of our child once it ends by itself within 20 s, or -1.
  int esperarFim() {
    for (const auto fim = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < fim; std::this_thread::sleep_for(5ms)) {
      if (terminou()) {
        return codigo_;
      }
    }
    return -1;
  }

  // Ends our child (and only it), by its pid.
  void parar() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int estado = 0;
      ::waitpid(pid_, &estado, 0);
      pid_ = -1;
    }
  }

  // Runs pageserve to its end, trying all the while to connect to port 5000. Returns the exit
  // status; `conectou` tells whether any connection succeeded.
  int executarAteOFim(bool& conectou) {
    conectou = false;
    iniciar();
    if (IsSkipped() || HasFatalFailure()) {
      return -1;
    }
    const auto fim = std::chrono::steady_clock::now() + 20s;
    while (!terminou() && std::chrono::steady_clock::now() < fim) {
      conectou = portaOcupada() || conectou;
    }
    return pid_ < 0 ? codigo_ : -1;
  }

  std::string erroPadrao() const { return lerArquivo(base_ / "stderr"); }

  fs::path base_;
  fs::path site_;
  pid_t pid_ = -1;
  int codigo_ = -1;
};

const std::string paginaEsperada = lerArquivo(dadosDeTeste / "site.esperada");

TEST_F(PageServe, ServesTheHomePageAsHtml) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const std::optional<resposta> r = pedir(get("/home"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->campo("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->corpo, paginaEsperada);
  EXPECT_TRUE(r->campo("Date").has_value());
  EXPECT_EQ(erroPadrao(), "");  // nothing is logged per request
}

TEST_F(PageServe, MethodQueryAndKeepAliveGiveTheSamePage) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const std::string pedidos[] = {
      get("/home"),
      get("/home?a=1&b=%20x"),
      "POST /home HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\n\r\nNome=Eu",
      "PUT /home?x HTTP/1.1\r\nHost: y\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      "GET http://outro.exemplo:5000/home HTTP/1.1\r\nHost: outro.exemplo\r\n\r\n",
      "GET /home HTTP/1.0\r\n\r\n",
  };
  // All on one connection, one after the other, then all of them at once (pipelined).
  const int fd = conectar();
  ASSERT_GE(fd, 0);
  std::string pendente;
  for (const std::string& p : pedidos) {
    if (p.find("HTTP/1.0") != std::string::npos) {
      continue;  // a 1.0 request without keep-alive ends the connection
    }
    SCOPED_TRACE(p);
    ASSERT_TRUE(enviar(fd, p));
    const std::optional<resposta> r = lerResposta(fd, pendente);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, paginaEsperada);
  }
  std::string todos;
  for (const std::string& p : pedidos) {
    todos += p;
  }
  ASSERT_TRUE(enviar(fd, todos));
  for (const std::string& p : pedidos) {
    SCOPED_TRACE("pipelined " + p);
    const std::optional<resposta> r = lerResposta(fd, pendente);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, paginaEsperada);
  }
  ::close(fd);
}

TEST_F(PageServe, OtherPathsGet404AndNonCanonicalOnesARedirect) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  for (const char* alvo : {"/home/", "/HOME", "/", "/homex", "/index.html", "/home%2F"}) {
    SCOPED_TRACE(alvo);
    const std::optional<resposta> r = pedir(get(alvo));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->corpo, "404 page not found\n");
    EXPECT_EQ(r->campo("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->campo("X-Content-Type-Options"), "nosniff");
  }
  struct caso {
    const char* alvo;
    const char* destino;
  };
  const caso casos[] = {
      {"//home", "/home"},
      {"/x/../home", "/home"},
      {"/./home", "/home"},
      {"/x/../home?a=1", "/home?a=1"},
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(c.alvo);
    const std::optional<resposta> r = pedir(get(c.alvo));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->campo("Location"), c.destino);
  }
  // The percent-decoded path is what is routed.
  const std::optional<resposta> r = pedir(get("/h%6Fme"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, paginaEsperada);
}

TEST_F(PageServe, FailedRenderingIs500WithNothingOfThePage) {
  // No index.html at all, and an index.html that fails part way (a field the record lacks).
  for (const char* caso : {"sem_index", "falha_execucao"}) {
    SCOPED_TRACE(caso);
    parar();
    fs::remove_all(site_);
    fs::create_directories(site_);
    copiar(dadosDeTeste / caso);
    iniciarPronto();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    const std::optional<resposta> r = pedir(get("/home"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->campo("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->campo("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->corpo, "500 internal server error\n");
    // The first failure is logged at once; a missing index.html also once at start-up.
    const std::vector<std::string> log = linhas(erroPadrao());
    ASSERT_EQ(log.size(), caso == std::string_view("sem_index") ? 2u : 1u) << erroPadrao();
    EXPECT_TRUE(std::regex_match(log.back(), linhaDatada)) << log.back();
    EXPECT_NE(log.back().find("index.html"), std::string::npos) << log.back();
  }
}

TEST_F(PageServe, AFloodOfFailuresWritesAboutOneLogLineASecond) {
  copiar(dadosDeTeste / "falha_execucao");  // fails only when rendered: nothing at start-up
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  ASSERT_TRUE(pedir(get("/home")).has_value());
  ASSERT_EQ(linhas(erroPadrao()).size(), 1u) << erroPadrao();

  // A flood of failures writes at most about one line a second, and the lines account for
  // every failure: each stands for itself plus the "N more" it reports.
  const auto inicio = std::chrono::steady_clock::now();
  const int enxurrada = 200;
  const int fd = conectar();
  ASSERT_GE(fd, 0);
  std::string pendente;
  for (int i = 0; i < enxurrada; ++i) {
    ASSERT_TRUE(enviar(fd, get("/home")));
    const std::optional<resposta> r = lerResposta(fd, pendente);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 500);
    ASSERT_EQ(r->corpo, "500 internal server error\n");
  }
  const double segundos =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(enviar(fd, get("/home")));  // more than a second later: logged, with the count
  ASSERT_TRUE(lerResposta(fd, pendente).has_value());
  ::close(fd);

  const std::vector<std::string> log = linhas(erroPadrao());
  EXPECT_LE(log.size(), 3 + static_cast<std::size_t>(segundos)) << erroPadrao();
  const std::regex mais(R"(\(and (\d+) more since the previous line\)\n$)");
  long contadas = 0;
  for (const std::string& l : log) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(std::regex_match(l, linhaDatada));
    std::smatch m;
    contadas += 1 + (std::regex_search(l, m, mais) ? std::stol(m[1]) : 0);
  }
  EXPECT_EQ(contadas, 1 + enxurrada + 1);
}

TEST_F(PageServe, NoTemplateFileIsAPanicBeforeListening) {
  copiar(dadosDeTeste / "sem_html");  // INDEX.HTML, index.htm, leia.txt: none matches
  bool conectou = false;
  EXPECT_EQ(executarAteOFim(conectou), 2);
  EXPECT_FALSE(conectou);
  const std::string erros = erroPadrao();
  EXPECT_EQ(erros.rfind("panic: template: pattern matches no files: `*.html`\n", 0), 0u) << erros;
  EXPECT_NE(erros.find("stack trace"), std::string::npos) << erros;
}

TEST_F(PageServe, SyntaxErrorIsAPanicNamingFileAndLine) {
  copiar(dadosDeTeste / "erro_sintaxe");
  bool conectou = false;
  EXPECT_EQ(executarAteOFim(conectou), 2);
  EXPECT_FALSE(conectou);
  const std::string erros = erroPadrao();
  const std::string primeira = erros.substr(0, erros.find('\n') + 1);
  EXPECT_TRUE(std::regex_match(primeira, std::regex(R"(panic: template: quebrado\.html:3: .+\n)")))
      << erros;
}

TEST_F(PageServe, UnreadableTemplateFileIsAPanicNamingIt) {
  copiar(exemplos);
  fs::create_symlink("nao-existe", site_ / "perdido.html");
  bool conectou = false;
  EXPECT_EQ(executarAteOFim(conectou), 2);
  EXPECT_FALSE(conectou);
  EXPECT_EQ(erroPadrao().rfind("panic: open perdido.html: no such file or directory\n", 0), 0u)
      << erroPadrao();
}

TEST_F(PageServe, PortInUseIsOneDatedLineAndExit1) {
  copiar(exemplos);
  if (!redePrivada && portaOcupada()) {
    GTEST_SKIP() << "port 5000 is in use by another program";
  }
  // Hold port 5000 on every IPv4 address; a dual-stack IPv6 listener conflicts with it too.
  const int ocupante = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ocupante, 0);
  // Connections of earlier tests may linger in TIME_WAIT; they do not stop a listener, and on
  // Linux this option still refuses a second listener on the port.
  const int sim = 1;
  ::setsockopt(ocupante, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(porta);
  endereco.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(ocupante, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco), 0);
  ASSERT_EQ(::listen(ocupante, 8), 0);
  iniciar(false);
  const int codigo = esperarFim();
  ::close(ocupante);
  EXPECT_EQ(codigo, 1);
  const std::vector<std::string> log = linhas(erroPadrao());
  ASSERT_EQ(log.size(), 1u) << erroPadrao();
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*5000.*in use\n)")))
      << log[0];
}

TEST_F(PageServe, EditingTemplatesAfterStartUpChangesNothing) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  escreverArquivo(site_ / "index.html", "<p>mudou {{.Email}}</p>\n");
  fs::remove(site_ / "rodape.html");
  escreverArquivo(site_ / "novo.html", "{{end}}");
  const std::optional<resposta> r = pedir(get("/home"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo, paginaEsperada);
}

TEST_F(PageServe, ManyConcurrentClientsEachGetTheFullPage) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  constexpr int clientes = 32;
  constexpr int pedidosPorCliente = 20;
  std::atomic<int> certas{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clientes; ++c) {
    threads.emplace_back([&, c] {
      int fd = -1;
      std::string pendente;
      for (int i = 0; i < pedidosPorCliente; ++i) {
        if (fd < 0 || (c % 2 == 0 && i % 5 == 0)) {  // half of them reconnect now and then
          if (fd >= 0) {
            ::close(fd);
          }
          fd = conectar();
          pendente.clear();
        }
        if (fd < 0 || !enviar(fd, get("/home"))) {
          return;
        }
        const std::optional<resposta> r = lerResposta(fd, pendente);
        if (!r || r->status != 200 || r->corpo != paginaEsperada) {
          break;
        }
        ++certas;
      }
      if (fd >= 0) {
        ::close(fd);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(certas.load(), clientes * pedidosPorCliente);
}

// Entries named *.html that are not files are read like the others, and reading them fails:
// start-up ends with a message naming the entry, without waiting on a pipe for a writer.
TEST_F(PageServe, AnEntryThatIsNotAFileIsAPanicNamingIt) {
  struct caso {
    const char* nome;
    std::string primeiraLinha;
  };
  const caso casos[] = {
      {"x.html", "panic: read x.html: is a directory\n"},
      {"fila.html", "panic: read fila.html: is a named pipe, not a regular file\n"},
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(c.nome);
    parar();
    fs::remove_all(site_);
    fs::create_directories(site_);
    copiar(exemplos);
    if (std::string_view(c.nome) == "x.html") {
      fs::create_directory(site_ / c.nome);
    } else {
      ASSERT_EQ(::mkfifo((site_ / c.nome).c_str(), 0600), 0);
    }
    bool conectou = false;
    EXPECT_EQ(executarAteOFim(conectou), 2);
    EXPECT_FALSE(conectou);
    const std::string erros = erroPadrao();
    EXPECT_EQ(erros.rfind(c.primeiraLinha, 0), 0u) << erros;
    EXPECT_NE(erros.find("stack trace"), std::string::npos) << erros;
  }
}

#ifdef __linux__
TEST_F(PageServe, ThePanicTraceNamesMain) {
  copiar(dadosDeTeste / "sem_html");
  bool conectou = false;
  EXPECT_EQ(executarAteOFim(conectou), 2);
  const std::string erros = erroPadrao();
  // A demangled frame line: "  #1 main at .../main.cpp:96", or without the place.
  EXPECT_TRUE(std::regex_search(erros, std::regex(R"(\n  #\d+ main( at [^\n]*main\.cpp:\d+)?)")))
      << erros;
  EXPECT_EQ(erros.find("_Z"), std::string::npos) << erros;  // no mangled names
}
#endif

// A home page that cannot be rendered is logged once at start-up, before any request, with
// the words of the request's line; the server starts all the same and answers 500.
TEST_F(PageServe, AHomePageThatCannotRenderIsLoggedAtStartUp) {
  struct caso {
    const char* pasta;
    std::regex linha;
  };
  const caso casos[] = {
      // The unsafe spot is in a template that index.html calls.
      {"erro_escape", std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} /home: template: )"
                                 R"(rodape\.html:3:[^\n]*tag name[^\n]*\n)")},
      {"sem_index", std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} /home: )"
                               R"([^\n]*index\.html[^\n]*\n)")},
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(c.pasta);
    parar();
    fs::remove_all(site_);
    fs::create_directories(site_);
    copiar(dadosDeTeste / c.pasta);
    iniciarPronto();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::vector<std::string> log = linhas(erroPadrao());
    ASSERT_EQ(log.size(), 1u) << erroPadrao();
    EXPECT_TRUE(std::regex_match(log[0], c.linha)) << log[0];

    const std::optional<resposta> r = pedir(get("/home"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->corpo, "500 internal server error\n");
    log = linhas(erroPadrao());
    ASSERT_EQ(log.size(), 2u) << erroPadrao();
    EXPECT_EQ(log[1].substr(20), log[0].substr(20));  // the same error, after the stamp
  }
}

// With standard error a pipe whose reader has gone, every log line fails to be written; the
// server goes on serving.
TEST_F(PageServe, ABrokenStandardErrorDoesNotEndTheServer) {
  copiar(dadosDeTeste / "falha_execucao");  // each /home writes a log line while serving
  if (!redePrivada && portaOcupada()) {
    GTEST_SKIP() << "port 5000 is in use by another program";
  }
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const std::string caminho = programa.string();
  const std::string pasta = site_.string();
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    const int nada = ::open("/dev/null", O_RDWR);
    if (nada < 0 || ::chdir(pasta.c_str()) != 0 || ::dup2(nada, 0) < 0 || ::dup2(nada, 1) < 0 ||
        ::dup2(tubo[1], 2) < 0) {
      ::_exit(127);
    }
    ::close(tubo[0]);
    ::close(tubo[1]);
    char* const argv[] = {const_cast<char*>(caminho.c_str()), nullptr};
    ::execv(caminho.c_str(), argv);
    ::_exit(127);
  }
  ::close(tubo[0]);  // nobody reads standard error any more
  ::close(tubo[1]);
  ASSERT_TRUE(esperarPronto()) << "pageserve did not start";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      std::this_thread::sleep_for(1100ms);  // past the log's once-a-second limit: written again
    }
    const std::optional<resposta> r = pedir(get("/home"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(terminou()) << "exit status " << codigo_;
  const std::optional<resposta> r = pedir(get("/nada"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
}

}  // namespace
