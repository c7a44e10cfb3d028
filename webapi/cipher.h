#pragma once
// DES-CBC and MD5 in the text forms the platform expects: upper-case
// hexadecimal, two digits per byte, no separators. None of them throws.
//
// Settings of the deployment: "RequestCipherKey" and "RequestCipherIv"
// (8 bytes each, the same as the platform's).

#include <optional>
#include <string>
#include <string_view>

namespace Trel::cipher {
// The DES key and IV of the request signatures, check values and machine code.
std::string RequestCipherKey();
std::string RequestCipherIv();
}  // namespace Trel::cipher

// DES-CBC/PKCS#7 of the text before its first NUL under RequestCipherKey;
// n bytes give 16 * (n / 8 + 1) digits. Empty on an error.
std::string DesEncryptToHex(std::string_view text);

// The same with the first 8 bytes of `key` as the key; the whole byte string
// is encrypted. A key shorter than 8 bytes is an error (empty result).
std::string DesEncryptToHexWithKey(std::string_view key, std::string_view bytes);

// Hexadecimal digits of either case decoded (other characters skipped), then
// DES-CBC decrypted and unpadded. Empty when the cipher text is not a whole
// number of blocks or its padding is wrong: a damaged or forged text is never
// passed on half-decrypted.
std::optional<std::string> TryDesDecryptFromHex(std::string_view hex);
std::string DesDecryptFromHex(std::string_view hex);

// MD5 as 32 upper-case hexadecimal digits: of the text before its first NUL
// (Md5Hex), of all bytes (Md5HexOfString), of a whole file (empty when the
// file cannot be read).
std::string Md5Hex(const char* text);
std::string Md5Hex(std::string_view text);
std::string Md5HexOfString(std::string_view bytes);
std::string Md5HexOfFile(const std::string& path);
