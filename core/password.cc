#include "core/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace {

constexpr int kCost = 10;

bool isBcrypt(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt_rn against a setting (a fresh salt or a stored hash); the output or
// nothing. The work area is large, so it lives on the heap, and it is
// zeroed before use as libxcrypt asks.
std::optional<std::string> runCrypt(const std::string& phrase, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  std::optional<std::string> result;
  // A failed call may still leave a "*0"/"*1" failure token in the output.
  if (out && out[0] != '*') result = out;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

Result<std::string> hashPassword(std::string_view text) {
  if (text.size() > kMaxPasswordBytes)
    return Error::invalid("пароль длиннее " + std::to_string(kMaxPasswordBytes) + " байт");
  if (text.find('\0') != std::string_view::npos) return Error::invalid("пароль содержит нулевой байт");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the kernel.
  if (!crypt_gensalt_rn("$2b$", kCost, nullptr, 0, salt, sizeof salt))
    return Error::internal(std::string("bcrypt: соль: ") + std::strerror(errno));
  auto hash = runCrypt(std::string(text), salt);
  if (!hash || !isBcrypt(*hash)) return Error::internal("bcrypt: не удалось получить хеш");
  return std::move(*hash);
}

bool checkPassword(std::string_view text, std::string_view hash) {
  if (!isBcrypt(hash) || text.find('\0') != std::string_view::npos) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  auto got = runCrypt(std::string(text), std::string(hash));
  if (!got || got->size() != hash.size()) return false;
  return CRYPTO_memcmp(got->data(), hash.data(), hash.size()) == 0;
}
