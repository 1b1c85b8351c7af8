#include "core/http_failure.h"

#include "core/fill_format.h"

namespace {

// "%s" stands for the address.
struct Cause {
  httplib::Error error;
  const char* withAddress;
  const char* alone;
};

// Connection covers a refused port, an unknown host and an unreachable
// network alike: the client reports them as one. Read covers both a reply
// that stopped and one that never came within the time-out.
constexpr Cause kCauses[] = {
    {httplib::Error::Connection, "нет соединения с %s", "нет соединения"},
    {httplib::Error::ConnectionTimeout, "%s не отвечает: время ожидания соединения истекло",
     "время ожидания соединения истекло"},
    {httplib::Error::Read, "ответ от %s не получен: соединение прервано или время ожидания истекло",
     "ответ не получен: соединение прервано или время ожидания истекло"},
    {httplib::Error::Write, "запрос к %s не отправлен: соединение прервано",
     "запрос не отправлен: соединение прервано"},
    {httplib::Error::Canceled, "запрос к %s прерван", "запрос прерван"},
    {httplib::Error::SSLConnection, "защищённое соединение с %s не установлено",
     "защищённое соединение не установлено"},
    {httplib::Error::SSLServerVerification, "сертификат %s не прошёл проверку",
     "сертификат сервера не прошёл проверку"},
    {httplib::Error::SSLLoadingCerts, "не загружены корневые сертификаты для проверки %s",
     "не загружены корневые сертификаты"},
    {httplib::Error::ExceedRedirectCount, "%s: слишком много перенаправлений",
     "слишком много перенаправлений"},
    {httplib::Error::BindIPAddress, "соединение с %s: не удалось занять местный адрес",
     "не удалось занять местный адрес"},
    {httplib::Error::UnsupportedMultipartBoundaryChars,
     "запрос к %s не собран: недопустимая граница частей", "запрос не собран"},
    {httplib::Error::Compression, "ответ от %s не распакован", "ответ не распакован"},
};

constexpr const char* kOther = "ошибка соединения с %s";
constexpr const char* kOtherAlone = "ошибка соединения";

}  // namespace

std::string httpFailure(httplib::Error error, std::string_view address) {
  const char* withAddress = kOther;
  const char* alone = kOtherAlone;
  bool known = false;
  for (const Cause& c : kCauses) {
    if (c.error != error) continue;
    withAddress = c.withAddress;
    alone = c.alone;
    known = true;
  }
  std::string out;
  if (address.empty()) {
    out = alone;
  } else {
    out = fillFormat(withAddress, {address});
  }
  // An unexpected code keeps the client's own name, for whoever reads the log.
  if (!known) out += " (" + httplib::to_string(error) + ")";
  return out;
}
