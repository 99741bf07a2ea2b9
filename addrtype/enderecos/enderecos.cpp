#include "enderecos/enderecos.hpp"

#include <cstddef>

#include "text/text.hpp"

namespace enderecos {

namespace {

constexpr std::string_view tiposValidos[] = {"rua", "avenida", "estrada", "rodovia"};
constexpr std::size_t maiorTipo = 7;
constexpr std::string_view tipoInvalido = "Tipo Inv\xC3\xA1lido.";

}  // namespace

std::string TipoDeEndereco(std::string_view endereco) {
  // Only U+0020 lowers to U+0020, so the first word ends at the same place before and after
  // lowering: the word is lowered as it is read, and reading stops as soon as it can no longer
  // be one of the accepted words, which are short and plain ASCII.
  char primeiraPalavra[maiorTipo];
  std::size_t tamanho = 0;
  while (!endereco.empty()) {
    const text::utf8_unit unidade = text::decode_utf8(endereco);
    if (unidade.valid && unidade.code_point == U' ') {
      break;
    }
    if (!unidade.valid || tamanho == maiorTipo) {
      return std::string(tipoInvalido);
    }
    const char32_t minuscula = text::simple_lowercase(unidade.code_point);
    if (minuscula >= 0x80) {
      return std::string(tipoInvalido);
    }
    primeiraPalavra[tamanho++] = static_cast<char>(minuscula);
    endereco.remove_prefix(unidade.size);
  }
  const std::string_view palavra(primeiraPalavra, tamanho);
  bool enderecoTipoValido = false;
  for (const std::string_view tipo : tiposValidos) {
    if (tipo == palavra) {
      enderecoTipoValido = true;
    }
  }
  return std::string(enderecoTipoValido ? palavra : tipoInvalido);
}

}  // namespace enderecos
