#pragma once
// How a certificate's issuer common name yields the authority code the header
// records: keyword matching after full lower-casing.

#include "vesk_file/header/fields/coded.hpp"
#include "vesk_file/util/bytes.hpp"

namespace vesk::cert::detail {

// The code of the first keyword (serpro, certisign, serasa, caixa, valid,
// soluti, tested in that order) found in the lower-cased `value`; Unknown 0
// when none is, or when `value` is not well-formed UTF-8. Lower-casing
// covers the Latin, Greek and Cyrillic blocks, with U+0130 becoming "i"
// and a combining dot above. Never fails.
header::CertIssuer issuer_from_common_name(ByteView value);

}  // namespace vesk::cert::detail
