// The package enderecos: the type of a Portuguese street address from its first word.
#pragma once

#include <string>
#include <string_view>

namespace enderecos {

/// Returns the first word of `endereco` in lower case when it is "rua", "avenida", "estrada" or
/// "rodovia", and "Tipo Inválido." otherwise. Words end only at U+0020; lowering is the Unicode
/// simple mapping, code point by code point. Never fails.
[[nodiscard]] std::string TipoDeEndereco(std::string_view endereco);

}  // namespace enderecos
