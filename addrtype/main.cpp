// addrtype: classifies the built-in sample address and prints the answer.
#include <cstdio>
#include <string>

#include "enderecos/enderecos.hpp"

#ifdef _WIN32
#  include <fcntl.h>
#  include <io.h>
#endif

int main() {
#ifdef _WIN32
  // The line ends in LF alone, so standard output must not translate it to CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  const std::string tipoEndereco = enderecos::TipoDeEndereco("Estrada Parque do contorno");
  std::printf("%s\n", tipoEndereco.c_str());
  return 0;
}
