#pragma once
// The signature check of a downloaded program before it may run. One backend per platform
// (code_signature_posix.cpp here).
//
// On POSIX a signed program carries its signature appended, in the layout of signed Linux kernel
// modules:
//   the program's bytes
//   a detached CMS (PKCS#7) SignedData signature over exactly those bytes, DER
//   a 12-byte record: algo, hash, id_type (2, PKCS#7), signer_len, key_id_len, 3 bytes of padding,
//     all but id_type 0, then the signature's length as a big-endian 32-bit number
//   "~Module signature appended~\n"
// Programs in this layout still run: the loader ignores what follows the executable's own image.
//
// Thread safety: keeps no state; may run on any number of threads at once.

#include <filesystem>
#include <string_view>

#include "util/result.hpp"

namespace corvel::platform {

// The marker that closes an appended signature.
inline constexpr std::string_view kAppendedSignatureMarker = "~Module signature appended~\n";

// Checks the signature appended to the file at `path`. It passes when the signature is a detached
// CMS SignedData with exactly one signer whose signature matches the file's bytes before it, whose
// certificate (carried in the signature) chains up to a certificate of the system's trust store
// (OpenSSL's default verify paths: SSL_CERT_FILE and SSL_CERT_DIR where set) and is valid now,
// carries the extended key usage code signing, and whose key usage (where stated) allows digital
// signatures; a certificate above it that limits its extended key usage must allow code signing.
// Otherwise the error says what failed.
Status verify_code_signature(const std::filesystem::path& path);

}  // namespace corvel::platform
