#include "core/device_token.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/random.h"
#include "core/money.h"

namespace {

constexpr size_t kIdDigits = 32;    // 16 random bytes
constexpr size_t kMacDigits = 64;   // HMAC-SHA-256
constexpr size_t kTimeDigits = 20;  // at most, of the issue time

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

bool isHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The installation's key, made once: of two first sign-ins racing here (the
// tool's and the main program's among them), the first one's stays.
std::string deviceKey(App& app) {
  std::string key = app.setting(0, kDeviceKeySetting);
  if (!key.empty()) return key;
  auto fresh = randomHex(32);
  if (!fresh) {
    logLine("ключ устройств:", fresh.error());
    return "";
  }
  auto put = app.db.exec(
      "INSERT INTO settings(tenant_id, key, value) VALUES (0, ?, ?) "
      "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value WHERE settings.value = ''",
      {kDeviceKeySetting, *fresh});
  if (!put) logLine("ключ устройств:", put.error());
  return app.setting(0, kDeviceKeySetting);
}

std::optional<std::string> mac(const std::string& key, const DeviceSubject& who, std::string_view issued,
                               std::string_view id) {
  std::string text = "device";
  for (std::string_view part : {std::string_view(who.name), std::string_view(who.passHash), issued, id}) {
    text += '\0';
    text += part;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
            text.size(), md, &len)) {
    ERR_clear_error();
    return std::nullopt;
  }
  return hex(md, len);
}

struct Token {
  std::string_view issued, id, mac;
  std::string_view whole;
};

// The well-formed tokens of a cookie's value, at most kDeviceTokensKept.
std::vector<Token> tokensOf(std::string_view cookie) {
  std::vector<Token> out;
  while (!cookie.empty() && out.size() < kDeviceTokensKept) {
    size_t dot = cookie.find('.');
    std::string_view whole = cookie.substr(0, dot);
    cookie = dot == std::string_view::npos ? std::string_view() : cookie.substr(dot + 1);
    size_t a = whole.find('-');
    size_t b = a == std::string_view::npos ? a : whole.find('-', a + 1);
    if (b == std::string_view::npos) continue;
    Token t{whole.substr(0, a), whole.substr(a + 1, b - a - 1), whole.substr(b + 1), whole};
    if (t.issued.empty() || t.issued.size() > kTimeDigits ||
        t.issued.find_first_not_of("0123456789") != std::string_view::npos || t.id.size() != kIdDigits ||
        !isHex(t.id) || t.mac.size() != kMacDigits || !isHex(t.mac))
      continue;
    out.push_back(t);
  }
  return out;
}

bool goodFor(const std::string& key, const Token& t, const DeviceSubject& who, int64_t now) {
  const int64_t issued = atoi64(t.issued);
  // A little ahead is a clock set back since; far ahead is no token of ours.
  if (issued > now + 600 || now - issued > kDeviceTokenLifetime.count()) return false;
  auto want = mac(key, who, t.issued, t.id);
  return want && CRYPTO_memcmp(want->data(), t.mac.data(), kMacDigits) == 0;
}

}  // namespace

std::string deviceOf(App& app, std::string_view cookie, const DeviceSubject& who, int64_t now) {
  if (cookie.empty()) return "";
  const std::string key = app.setting(0, kDeviceKeySetting);
  if (key.empty()) return "";
  for (const Token& t : tokensOf(cookie)) {
    if (goodFor(key, t, who, now)) return std::string(t.id);
  }
  return "";
}

std::string withDeviceToken(App& app, std::string_view cookie, const DeviceSubject& who, int64_t now) {
  const std::string key = deviceKey(app);
  auto id = randomHex(kIdDigits / 2);
  if (key.empty() || !id) return "";
  const std::string issued = std::to_string(now);
  auto sig = mac(key, who, issued, *id);
  if (!sig) return "";
  std::string out = issued + "-" + *id + "-" + *sig;
  size_t kept = 1;
  for (const Token& t : tokensOf(cookie)) {
    if (kept == kDeviceTokensKept) break;
    if (goodFor(key, t, who, now)) continue;  // replaced by the fresh one
    out += '.';
    out += t.whole;
    ++kept;
  }
  return out;
}

std::string deviceCookieHeader(std::string_view name, std::string_view value, std::string_view path) {
  return std::string(name) + "=" + std::string(value) + "; Path=" + std::string(path) +
         "; Max-Age=" + std::to_string(kDeviceTokenLifetime.count()) + "; HttpOnly; SameSite=Strict";
}
