// End-to-end tests: start the built pageserve in a temporary working directory and talk HTTP to
// it over loopback with a small client of our own. The same tests run natively and, for the
// Windows build, under the cross emulator; only the section "Processes and sockets" below
// differs between POSIX and Windows.
//
// Run as root on Linux, the test process first moves into a private network namespace of its
// own, so port 5000 there belongs to the pageserve it starts and to nobody else (the Windows
// step of CI runs the emulator in one). Otherwise a server is taken as ready only when a
// connection succeeds while our child is still running, and a test is skipped when something
// else already holds port 5000.
//
// To add a case: a TEST_F on the PageServe fixture fills site_ (copiar, escreverArquivo), then
// either iniciarPronto() and requests with pedir(), or executarAteOFim() for a run that must end
// by itself; erroPadrao() and saidaPadrao() hold what the server wrote.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

#include <gtest/gtest.h>

#ifdef _WIN32
#  include <windows.h>
#  include <winsock2.h>  // windows.h left the old winsock.h out (WIN32_LEAN_AND_MEAN)
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <fcntl.h>
#  include <netinet/in.h>
#  include <signal.h>
#  include <sys/socket.h>
#  include <sys/stat.h>
#  include <sys/time.h>
#  include <sys/wait.h>
#  include <unistd.h>
#  ifdef __linux__
#    include <net/if.h>
#    include <sched.h>
#    include <sys/ioctl.h>
#  endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t porta = 5000;

// --- Processes and sockets --------------------------------------------------------------------

// A child process started by iniciarProcesso.
struct processo {
#ifdef _WIN32
  HANDLE alca = nullptr;
#else
  pid_t pid = -1;
#endif
};

struct inicioDeProcesso {
  processo filho;
  std::string erro;  // empty when the child runs
};

sockaddr_in enderecoDaPorta(std::uint32_t ip) {
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_port = htons(porta);
  endereco.sin_addr.s_addr = htonl(ip);
  return endereco;
}

#ifdef _WIN32

using soquete = SOCKET;
const soquete semSoquete = INVALID_SOCKET;

class AmbienteDeRede : public testing::Environment {
 public:
  void SetUp() override {
    WSADATA dados{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &dados), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

bool redePrivada = false;

// Sockets are not inherited: a child must not keep our connections or our listener alive.
soquete novoSoquete() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

void fecharSoquete(soquete s) {
  ::closesocket(s);
}

void limitarEspera(soquete s) {
  const DWORD ms = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Windows lets a later SO_REUSEADDR bind take over a port unless its holder asks for it alone.
void prepararOcupante(soquete s) {
  const BOOL sim = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&sim), sizeof sim);
}

int limitado(std::size_t n) {
  return static_cast<int>(std::min<std::size_t>(n, 1 << 20));
}

long enviarAlgum(soquete s, const char* p, std::size_t n) {
  return ::send(s, p, limitado(n), 0);
}

long receberAlgum(soquete s, char* p, std::size_t n) {
  return ::recv(s, p, limitado(n), 0);
}

std::string textoDoErro(DWORD codigo) {
  return "Windows error " + std::to_string(codigo);
}

HANDLE abrirParaOFilho(const fs::path& p, DWORD acesso, DWORD criacao) {
  SECURITY_ATTRIBUTES herdavel{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(p.c_str(), acesso, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &herdavel, criacao, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `programa` in folder `pasta` with standard input empty and standard output and error
// written to the files `saida` and `erros`.
inicioDeProcesso iniciarProcesso(const fs::path& programa, const fs::path& pasta,
                                 const fs::path& saida, const fs::path& erros) {
  inicioDeProcesso r;
  const HANDLE entrada = abrirParaOFilho(L"NUL", GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = abrirParaOFilho(saida, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = abrirParaOFilho(erros, GENERIC_WRITE, CREATE_ALWAYS);
  if (entrada == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE ||
      err == INVALID_HANDLE_VALUE) {
    r.erro = "cannot open the child's standard files: " + textoDoErro(::GetLastError());
  } else {
    STARTUPINFOW inicio{};
    inicio.cb = sizeof inicio;
    inicio.dwFlags = STARTF_USESTDHANDLES;
    inicio.hStdInput = entrada;
    inicio.hStdOutput = out;
    inicio.hStdError = err;
    std::wstring linha = L"\"" + programa.wstring() + L"\"";
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(programa.c_str(), linha.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         pasta.c_str(), &inicio, &info)) {
      ::CloseHandle(info.hThread);
      r.filho.alca = info.hProcess;
    } else {
      r.erro = "CreateProcess: " + textoDoErro(::GetLastError());
    }
  }
  for (const HANDLE h : {entrada, out, err}) {
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
    }
  }
  return r;
}

// The child's exit status once it has ended (and it is then released), or nullopt.
std::optional<int> terminou(processo& p) {
  if (p.alca == nullptr) {
    return std::nullopt;
  }
  if (::WaitForSingleObject(p.alca, 0) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD codigo = 0;
  ::GetExitCodeProcess(p.alca, &codigo);
  ::CloseHandle(p.alca);
  p.alca = nullptr;
  return static_cast<int>(codigo);
}

// Ends the child (and only it) and releases it.
void encerrar(processo& p) {
  if (p.alca != nullptr) {
    ::TerminateProcess(p.alca, 137);
    ::WaitForSingleObject(p.alca, 30000);
    ::CloseHandle(p.alca);
    p.alca = nullptr;
  }
}

bool ativo(const processo& p) {
  return p.alca != nullptr;
}

// A template file that pageserve cannot read while this object lives: on Windows nobody can
// open a file that another process holds open without sharing it.
class arquivoIlegivel {
 public:
  explicit arquivoIlegivel(const fs::path& p)
      : alca_(::CreateFileW(p.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~arquivoIlegivel() {
    if (alca_ != INVALID_HANDLE_VALUE) {
      ::CloseHandle(alca_);
    }
  }
  arquivoIlegivel(const arquivoIlegivel&) = delete;
  arquivoIlegivel& operator=(const arquivoIlegivel&) = delete;

  bool pronto() const { return alca_ != INVALID_HANDLE_VALUE; }
  // The reason pageserve gives: the system's own words, in the system's language.
  static std::optional<std::string> motivo() { return std::nullopt; }

 private:
  HANDLE alca_;
};

#else  // POSIX

using soquete = int;
constexpr soquete semSoquete = -1;

bool redePrivada = false;

// Moves the whole test process (before any thread exists) into a new network namespace with
// its loopback interface up. Children inherit it.
class AmbienteDeRede : public testing::Environment {
 public:
  void SetUp() override {
#  ifdef __linux__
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
#  endif
  }
};

soquete novoSoquete() {
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

void fecharSoquete(soquete s) {
  ::close(s);
}

void limitarEspera(soquete s) {
  timeval limite{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limite, sizeof limite);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limite, sizeof limite);
}

// Connections of earlier tests may linger in TIME_WAIT; they do not stop a listener, and this
// option still refuses a second listener on the port.
void prepararOcupante(soquete s) {
  const int sim = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
}

long enviarAlgum(soquete s, const char* p, std::size_t n) {
  return ::send(s, p, n, MSG_NOSIGNAL);
}

long receberAlgum(soquete s, char* p, std::size_t n) {
  return ::recv(s, p, n, 0);
}

inicioDeProcesso iniciarProcesso(const fs::path& programa, const fs::path& pasta,
                                 const fs::path& saida, const fs::path& erros) {
  inicioDeProcesso r;
  const std::string caminho = programa.string();
  const std::string dir = pasta.string();
  const std::string out = saida.string();
  const std::string err = erros.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.erro = std::string("fork: ") + std::strerror(errno);
    return r;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int fdEntrada = ::open("/dev/null", O_RDONLY);
    const int fdSaida = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fdErros = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fdEntrada < 0 || fdSaida < 0 || fdErros < 0 || ::chdir(dir.c_str()) != 0 ||
        ::dup2(fdEntrada, 0) < 0 || ::dup2(fdSaida, 1) < 0 || ::dup2(fdErros, 2) < 0) {
      ::_exit(127);
    }
    char* const argv[] = {const_cast<char*>(caminho.c_str()), nullptr};
    ::execv(caminho.c_str(), argv);
    ::_exit(127);
  }
  r.filho.pid = pid;
  return r;
}

std::optional<int> terminou(processo& p) {
  int estado = 0;
  if (p.pid <= 0 || ::waitpid(p.pid, &estado, WNOHANG) != p.pid) {
    return std::nullopt;
  }
  p.pid = -1;
  return WIFEXITED(estado) ? WEXITSTATUS(estado) : 128 + WTERMSIG(estado);
}

void encerrar(processo& p) {
  if (p.pid > 0) {
    ::kill(p.pid, SIGKILL);
    int estado = 0;
    ::waitpid(p.pid, &estado, 0);
    p.pid = -1;
  }
}

bool ativo(const processo& p) {
  return p.pid > 0;
}

// A template file that pageserve cannot read while this object lives: a symbolic link to
// nothing.
class arquivoIlegivel {
 public:
  explicit arquivoIlegivel(const fs::path& p) {
    std::error_code ec;
    fs::create_symlink("nao-existe", p, ec);
    pronto_ = !ec;
  }

  bool pronto() const { return pronto_; }
  static std::optional<std::string> motivo() { return "no such file or directory"; }

 private:
  bool pronto_ = false;
};

#endif

[[maybe_unused]] testing::Environment* const ambiente =
    testing::AddGlobalTestEnvironment(new AmbienteDeRede);

// --- Files and the HTTP client ----------------------------------------------------------------

// Absolute, so that they stay valid in the child's working directory (and, under the emulator,
// name the same drive as the test's own).
const fs::path programa = fs::absolute(PAGESERVE_PROGRAM);
const fs::path exemplos = fs::absolute(PAGESERVE_EXAMPLE_SITE);
const fs::path dadosDeTeste = fs::absolute(PAGESERVE_TESTDATA);

std::string lerArquivo(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void escreverArquivo(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A file name from its UTF-8 bytes, the same on every system.
fs::path nomeUtf8(std::string_view bytes) {
  return fs::path(std::u8string(bytes.begin(), bytes.end()));
}

// A connected socket to 127.0.0.1:5000, or semSoquete. Reads time out after 10 s, so that a
// server that stops answering fails the test instead of hanging it.
soquete conectar() {
  const soquete s = novoSoquete();
  if (s == semSoquete) {
    return semSoquete;
  }
  const sockaddr_in endereco = enderecoDaPorta(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco) != 0) {
    fecharSoquete(s);
    return semSoquete;
  }
  limitarEspera(s);
  return s;
}

bool portaOcupada() {
  const soquete s = conectar();
  if (s != semSoquete) {
    fecharSoquete(s);
  }
  return s != semSoquete;
}

bool enviar(soquete s, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = enviarAlgum(s, bytes.data(), bytes.size());
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends what arrives next to `pendente`; false at the end of the stream, on error or timeout.
bool receber(soquete s, std::string& pendente) {
  std::array<char, 16384> bloco;
  const long n = receberAlgum(s, bloco.data(), bloco.size());
  if (n <= 0) {
    return false;
  }
  pendente.append(bloco.data(), static_cast<std::size_t>(n));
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

// Reads one response framed by Content-Length from `s`. `pendente` keeps bytes already read
// beyond it, for the next response on the same connection.
std::optional<resposta> lerResposta(soquete s, std::string& pendente) {
  std::size_t fimDoCabecalho = 0;
  while ((fimDoCabecalho = pendente.find("\r\n\r\n")) == std::string::npos) {
    if (!receber(s, pendente)) {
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
    if (!receber(s, pendente)) {
      return std::nullopt;
    }
  }
  r.corpo = pendente.substr(inicio, *tamanho);
  pendente.erase(0, inicio + *tamanho);
  return r;
}

// Sends one raw request on a new connection and reads its response.
std::optional<resposta> pedir(std::string_view pedido) {
  const soquete s = conectar();
  if (s == semSoquete) {
    return std::nullopt;
  }
  std::string pendente;
  std::optional<resposta> r = enviar(s, pedido) ? lerResposta(s, pendente) : std::nullopt;
  fecharSoquete(s);
  return r;
}

// Sends one raw request on a new connection and returns every byte the server sends until it
// closes the connection (or nullopt when it does not within the read timeout).
std::optional<std::string> pedirAteFechar(std::string_view pedido) {
  const soquete s = conectar();
  if (s == semSoquete) {
    return std::nullopt;
  }
  std::string tudo;
  long n = enviar(s, pedido) ? 1 : -1;
  while (n > 0) {
    std::array<char, 16384> bloco;
    n = receberAlgum(s, bloco.data(), bloco.size());
    tudo.append(bloco.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  fecharSoquete(s);
  // 0 is the end of the stream; an error or the read timeout gives less.
  return n == 0 ? std::optional<std::string>(tudo) : std::nullopt;
}

std::string get(std::string_view alvo) {
  return "GET " + std::string(alvo) + " HTTP/1.1\r\nHost: localhost:5000\r\n\r\n";
}

// A line of the log: date, time, message, and LF alone.
const std::regex linhaDatada(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\r\n]*\n)");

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

// The instant an HTTP date (IMF-fixdate, RFC 9110 section 5.6.7) names, or nullopt when it is
// not one, including when the weekday does not match the date.
std::optional<std::chrono::sys_seconds> dataHttp(const std::string& texto) {
  static const std::regex forma(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d{2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2}) GMT)");
  static constexpr std::array<std::string_view, 7> dias = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> meses = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::smatch m;
  if (!std::regex_match(texto, m, forma)) {
    return std::nullopt;
  }
  const auto mes = std::find(meses.begin(), meses.end(), m[3].str());
  if (mes == meses.end()) {
    return std::nullopt;
  }
  const std::chrono::year_month_day data{
      std::chrono::year{std::stoi(m[4])},
      std::chrono::month{static_cast<unsigned>(mes - meses.begin() + 1)},
      std::chrono::day{static_cast<unsigned>(std::stoi(m[2]))}};
  if (!data.ok()) {
    return std::nullopt;
  }
  const std::chrono::sys_days dia{data};
  if (dias[std::chrono::weekday{dia}.c_encoding()] != m[1].str()) {
    return std::nullopt;
  }
  return dia + std::chrono::hours{std::stoi(m[5])} + std::chrono::minutes{std::stoi(m[6])} +
         std::chrono::seconds{std::stoi(m[7])};
}

// --- The fixture ------------------------------------------------------------------------------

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
    // Whatever the case, the lines pageserve writes end in LF alone, on Windows too.
    EXPECT_EQ(erroPadrao().find('\r'), std::string::npos) << erroPadrao();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void copiar(const fs::path& origem) {
    for (const fs::directory_entry& e : fs::directory_iterator(origem)) {
      fs::copy(e.path(), site_ / e.path().filename(), fs::copy_options::recursive);
    }
  }

  // Stops the server and empties its folder, for the next row of a table.
  void recomecar() {
    parar();
    fs::remove_all(site_);
    fs::create_directories(site_);
  }

  // Starts pageserve; skips the test when port 5000 is someone else's (unless the test holds
  // it on purpose).
  void iniciar(bool portaLivre = true) {
    if (portaLivre && !redePrivada && portaOcupada()) {
      GTEST_SKIP() << "port 5000 is in use by another program";
    }
    inicioDeProcesso r = iniciarProcesso(programa, site_, base_ / "stdout", base_ / "stderr");
    ASSERT_EQ(r.erro, "");
    filho_ = r.filho;
    codigo_ = -1;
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

  // Whether our child has ended; keeps its exit status in codigo_.
  bool terminou() {
    if (!ativo(filho_)) {
      return true;
    }
    if (const std::optional<int> codigo = ::terminou(filho_)) {
      codigo_ = *codigo;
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

  // Ends our child (and only it).
  void parar() { encerrar(filho_); }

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
    return ativo(filho_) ? -1 : codigo_;
  }

  std::string erroPadrao() const { return lerArquivo(base_ / "stderr"); }
  std::string saidaPadrao() const { return lerArquivo(base_ / "stdout"); }

  fs::path base_;
  fs::path site_;
  processo filho_;
  int codigo_ = -1;
};

const std::string paginaEsperada = lerArquivo(dadosDeTeste / "site.esperada");

TEST_F(PageServe, ServesTheHomePageAsHtml) {
  copiar(exemplos);
  escreverArquivo(site_ / "notas.txt", "{{end}}");  // a file of another kind is not loaded
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  const auto antes = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::optional<resposta> r = pedir(get("/home"));
  const auto depois = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->campo("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->corpo, paginaEsperada);  // byte for byte, templates read in binary everywhere
  const std::optional<std::string> data = r->campo("Date");
  ASSERT_TRUE(data.has_value());
  const std::optional<std::chrono::sys_seconds> instante = dataHttp(*data);
  ASSERT_TRUE(instante.has_value()) << *data;
  EXPECT_GE(*instante, antes) << *data;
  EXPECT_LE(*instante, depois) << *data;
  EXPECT_EQ(erroPadrao(), "");  // nothing is logged per request
}

TEST_F(PageServe, HeadGivesThePageLengthAndNoBody) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  // Read to the end of the connection: any byte after the head would be a body.
  const std::optional<std::string> tudo =
      pedirAteFechar("HEAD /home HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(tudo.has_value());
  EXPECT_EQ(tudo->rfind("HTTP/1.1 200 ", 0), 0u) << *tudo;
  EXPECT_NE(tudo->find("\r\nContent-Length: " + std::to_string(paginaEsperada.size()) + "\r\n"),
            std::string::npos)
      << *tudo;
  EXPECT_EQ(tudo->find("\r\n\r\n"), tudo->size() - 4) << *tudo;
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
  const soquete s = conectar();
  ASSERT_NE(s, semSoquete);
  std::string pendente;
  for (const std::string& p : pedidos) {
    if (p.find("HTTP/1.0") != std::string::npos) {
      continue;  // a 1.0 request without keep-alive ends the connection
    }
    SCOPED_TRACE(p);
    ASSERT_TRUE(enviar(s, p));
    const std::optional<resposta> r = lerResposta(s, pendente);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, paginaEsperada);
  }
  std::string todos;
  for (const std::string& p : pedidos) {
    todos += p;
  }
  ASSERT_TRUE(enviar(s, todos));
  for (const std::string& p : pedidos) {
    SCOPED_TRACE("pipelined " + p);
    const std::optional<resposta> r = lerResposta(s, pendente);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, paginaEsperada);
  }
  fecharSoquete(s);
}

TEST_F(PageServe, OtherPathsGet404AndNonCanonicalOnesARedirect) {
  copiar(exemplos);
  iniciarPronto();
  if (IsSkipped() || HasFatalFailure()) {
    return;
  }
  for (const char* alvo : {"/nada", "/home/", "/HOME", "/", "/homex", "/index.html", "/home%2F"}) {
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
    recomecar();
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
  const soquete s = conectar();
  ASSERT_NE(s, semSoquete);
  std::string pendente;
  for (int i = 0; i < enxurrada; ++i) {
    ASSERT_TRUE(enviar(s, get("/home")));
    const std::optional<resposta> r = lerResposta(s, pendente);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 500);
    ASSERT_EQ(r->corpo, "500 internal server error\n");
  }
  const double segundos =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(enviar(s, get("/home")));  // more than a second later: logged, with the count
  ASSERT_TRUE(lerResposta(s, pendente).has_value());
  fecharSoquete(s);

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

// Every start-up failure: "panic: " and the message, a stack trace, exit status 2, nothing on
// standard output, and port 5000 never opened.
TEST_F(PageServe, StartUpFailuresArePanicsBeforeListening) {
  struct caso {
    const char* nome;
    void (*preparar)(const fs::path& site);
    const char* primeiraLinha;  // a regular expression, LF included
    const char* trecho = "";    // what follows it before the trace: the spot in the template
  };
  static const caso casos[] = {
      {"no template file",
       [](const fs::path& site) {
         for (const fs::directory_entry& e : fs::directory_iterator(dadosDeTeste / "sem_html")) {
           fs::copy(e.path(), site / e.path().filename());  // INDEX.HTML, index.htm, leia.txt
         }
       },
       R"(panic: template: pattern matches no files: `\*\.html`\n)"},
      // Entries named like templates are read like the others, whatever they are; one that is
      // not a file fails, named, and a pipe does not make start-up wait for a writer.
      {"a folder named like a template",
       [](const fs::path& site) {
         fs::copy(exemplos, site);
         fs::create_directory(site / "x.html");
       },
       R"(panic: read x\.html: is a directory\n)"},
#ifndef _WIN32
      {"a named pipe named like a template",
       [](const fs::path& site) {
         fs::copy(exemplos, site);
         ::mkfifo((site / "fila.html").c_str(), 0600);
       },
       R"(panic: read fila\.html: is a named pipe, not a regular file\n)"},
#endif
      {"syntax error", [](const fs::path& site) { fs::copy(dadosDeTeste / "erro_sintaxe", site); },
       R"(panic: template: quebrado\.html:3:1: .+\n)", "{{end}}\n^\n"},
      // Of two broken files the first in UTF-8 byte order is reported: U+FF21 (EF BC A1) sorts
      // before U+1F600 (F0 9F 98 80) as UTF-8, but after it as UTF-16 (FF21 > D83D).
      {"file names in UTF-8 byte order",
       [](const fs::path& site) {
         escreverArquivo(site / nomeUtf8("\xF0\x9F\x98\x80.html"), "{{if}}\n");
         escreverArquivo(site / nomeUtf8("\xEF\xBC\xA1.html"), "<p>\n{{end}}\n");
       },
       "panic: template: \xEF\xBC\xA1\\.html:2:1: .+\n", "{{end}}\n^\n"},
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(c.nome);
    recomecar();
    c.preparar(site_);
    bool conectou = false;
    EXPECT_EQ(executarAteOFim(conectou), 2);
    if (IsSkipped()) {
      return;
    }
    EXPECT_FALSE(conectou);
    const std::string erros = erroPadrao();
    const std::string primeira = erros.substr(0, erros.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(primeira, std::regex(c.primeiraLinha))) << erros;
    const std::size_t rastro = erros.find("\nstack trace");
    ASSERT_NE(rastro, std::string::npos) << erros;
    EXPECT_EQ(erros.substr(primeira.size(), rastro + 1 - primeira.size()), c.trecho) << erros;
    EXPECT_EQ(erros.find('\r'), std::string::npos) << erros;
    EXPECT_EQ(saidaPadrao(), "");
  }
}

TEST_F(PageServe, UnreadableTemplateFileIsAPanicNamingIt) {
  copiar(exemplos);
  const arquivoIlegivel perdido(site_ / "perdido.html");
  ASSERT_TRUE(perdido.pronto());
  bool conectou = false;
  EXPECT_EQ(executarAteOFim(conectou), 2);
  EXPECT_FALSE(conectou);
  const std::string erros = erroPadrao();
  const std::string primeira = erros.substr(0, erros.find('\n') + 1);
  if (const std::optional<std::string> motivo = arquivoIlegivel::motivo()) {
    EXPECT_EQ(primeira, "panic: open perdido.html: " + *motivo + "\n") << erros;
  } else {
    EXPECT_TRUE(std::regex_match(primeira, std::regex(R"(panic: open perdido\.html: .+\n)")))
        << erros;
  }
}

TEST_F(PageServe, PortInUseIsOneDatedLineAndExit1) {
  copiar(exemplos);
  if (!redePrivada && portaOcupada()) {
    GTEST_SKIP() << "port 5000 is in use by another program";
  }
  // Hold port 5000 on every IPv4 address; a dual-stack IPv6 listener conflicts with it too.
  const soquete ocupante = novoSoquete();
  ASSERT_NE(ocupante, semSoquete);
  prepararOcupante(ocupante);
  const sockaddr_in endereco = enderecoDaPorta(INADDR_ANY);
  ASSERT_EQ(::bind(ocupante, reinterpret_cast<const sockaddr*>(&endereco), sizeof endereco), 0);
  ASSERT_EQ(::listen(ocupante, 8), 0);
  iniciar(false);
  const int codigo = esperarFim();
  fecharSoquete(ocupante);
  EXPECT_EQ(codigo, 1);
  const std::vector<std::string> log = linhas(erroPadrao());
  ASSERT_EQ(log.size(), 1u) << erroPadrao();
  EXPECT_TRUE(std::regex_match(log[0], linhaDatada)) << log[0];
  EXPECT_TRUE(std::regex_search(log[0], std::regex(R"( listen tcp :5000: bind: .*in use\n$)")))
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
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::optional<resposta> r = pedir(get("/home"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->corpo, paginaEsperada);
  }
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
      soquete s = semSoquete;
      std::string pendente;
      for (int i = 0; i < pedidosPorCliente; ++i) {
        if (s == semSoquete || (c % 2 == 0 && i % 5 == 0)) {  // half of them reconnect now and then
          if (s != semSoquete) {
            fecharSoquete(s);
          }
          s = conectar();
          pendente.clear();
        }
        if (s == semSoquete || !enviar(s, get("/home"))) {
          return;
        }
        const std::optional<resposta> r = lerResposta(s, pendente);
        if (!r || r->status != 200 || r->corpo != paginaEsperada) {
          break;
        }
        ++certas;
      }
      if (s != semSoquete) {
        fecharSoquete(s);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(certas.load(), clientes * pedidosPorCliente);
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
    std::vector<std::string> trecho;  // the lines after it: the spot in its template
  };
  const caso casos[] = {
      // The unsafe spot is in a template that index.html calls.
      {"erro_escape",
       std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} /home: template: )"
                  R"(rodape\.html:3:4: [^\n]*tag name[^\n]*\n)"),
       {"  <{{.Email}} class=x>\n", "   ^\n"}},
      {"sem_index",
       std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} /home: )"
                  R"([^\n]*index\.html[^\n]*\n)"),
       {}},
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(c.pasta);
    recomecar();
    copiar(dadosDeTeste / c.pasta);
    iniciarPronto();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    std::vector<std::string> log = linhas(erroPadrao());
    ASSERT_EQ(log.size(), 1 + c.trecho.size()) << erroPadrao();
    EXPECT_TRUE(std::regex_match(log[0], c.linha)) << log[0];
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()), c.trecho);

    const std::optional<resposta> r = pedir(get("/home"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->corpo, "500 internal server error\n");
    // The request's line is the same error, after the stamp, without the excerpt.
    log = linhas(erroPadrao());
    ASSERT_EQ(log.size(), 2 + c.trecho.size()) << erroPadrao();
    EXPECT_EQ(log.back().substr(20), log[0].substr(20));
  }
}

#ifndef _WIN32
// With standard error a pipe whose reader has gone, every log line fails to be written; the
// server goes on serving.
TEST_F(PageServe, ABrokenStandardErrorDoesNotEndTheServer) {
  copiar(dadosDeTeste / "falha_execucao");  // each /home writes a log line while serving
  if (!redePrivada && portaOcupada()) {
    GTEST_SKIP() << "port 5000 is in use by another program";
  }
  // Standard error is a named pipe whose only reader goes away once the server is up.
  const fs::path tubo = base_ / "stderr.fifo";
  ASSERT_EQ(::mkfifo(tubo.c_str(), 0600), 0);
  const int leitor = ::open(tubo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // not the child's
  ASSERT_GE(leitor, 0);
  inicioDeProcesso inicio = iniciarProcesso(programa, site_, base_ / "stdout", tubo);
  ASSERT_EQ(inicio.erro, "");
  filho_ = inicio.filho;
  codigo_ = -1;
  const bool pronto = esperarPronto();
  ::close(leitor);  // nobody reads standard error any more
  ASSERT_TRUE(pronto) << "pageserve did not start";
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
#endif

}  // namespace
