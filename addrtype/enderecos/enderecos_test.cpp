#include "enderecos/enderecos.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

constexpr std::string_view invalido = "Tipo Inv\xC3\xA1lido.";

TEST(TipoDeEndereco, ClassifiesByTheFirstWordOnly) {
  struct caso {
    std::string_view endereco;
    std::string_view esperado;
  };
  const caso casos[] = {
      {"Estrada Parque do contorno", "estrada"},
      {"RUA das Flores", "rua"},
      {"aVeNiDa Brasil", "avenida"},
      {"Rodovia", "rodovia"},
      {"rua", "rua"},
      {"", invalido},
      {" rua das Flores", invalido},  // leading space: the first word is empty
      {"rua, das Flores", invalido},  // punctuation is part of the word
      {"Ruas do Centro", invalido},   // plural
      {"Rua\tdas Flores", invalido},  // only U+0020 ends a word
      {"Rua\xC2\xA0"
       "das Flores",
       invalido},  // nor does a non-breaking space
      {"Travessa do Carmo", invalido},
      {"Alameda Santos", invalido},
      {"ru", invalido},        // no prefix matching
      {"avenidas", invalido},  // one byte longer than an accepted word
      {"AVEN\xC4\xB0"
       "DA Central",
       "avenida"},                       // U+0130 lowers to ASCII i
      {"Rua\xFF x", invalido},           // invalid UTF-8 inside the first word
      {"Rua x\xFF", "rua"},              // ... and after it
      {"Rua \xC3", "rua"},               // truncated sequence after the word
      {"\xC3\x81gua Branca", invalido},  // accented capital lowers to non-ASCII
      {"Estr\xC3\xA1"
       "da Velha",
       invalido},  // accents are not folded
      {"rua  dupla", "rua"},
      {"rua\0x"sv, invalido},  // NUL is an ordinary character
  };
  for (const caso& c : casos) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.endereco)));
    EXPECT_EQ(enderecos::TipoDeEndereco(c.endereco), c.esperado);
  }
}

TEST(TipoDeEndereco, LongAddressesWithoutASpace) {
  EXPECT_EQ(enderecos::TipoDeEndereco(std::string(1 << 20, 'a')), invalido);
  EXPECT_EQ(enderecos::TipoDeEndereco("Rodovia " + std::string(1 << 20, 'x')), "rodovia");
}

}  // namespace
