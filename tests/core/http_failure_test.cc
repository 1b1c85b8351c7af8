#include "core/http_failure.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "harness/process.h"

namespace {

TEST(HttpFailure, EveryClientErrorHasAReadableCauseWithAndWithoutTheAddress) {
  // Only here: beside the program's own Error in a batch of test files.
  using httplib::Error;
  const std::string a = "http://127.0.0.1:16732";
  struct Case {
    Error error;
    std::string withAddress;
    std::string alone;
  };
  const Case cases[] = {
      {Error::Connection, "нет соединения с " + a, "нет соединения"},
      {Error::ConnectionTimeout, a + " не отвечает: время ожидания соединения истекло",
       "время ожидания соединения истекло"},
      {Error::Read, "ответ от " + a + " не получен: соединение прервано или время ожидания истекло",
       "ответ не получен: соединение прервано или время ожидания истекло"},
      {Error::Write, "запрос к " + a + " не отправлен: соединение прервано",
       "запрос не отправлен: соединение прервано"},
      {Error::Canceled, "запрос к " + a + " прерван", "запрос прерван"},
      {Error::SSLConnection, "защищённое соединение с " + a + " не установлено",
       "защищённое соединение не установлено"},
      {Error::SSLServerVerification, "сертификат " + a + " не прошёл проверку",
       "сертификат сервера не прошёл проверку"},
      {Error::SSLLoadingCerts, "не загружены корневые сертификаты для проверки " + a,
       "не загружены корневые сертификаты"},
      {Error::ExceedRedirectCount, a + ": слишком много перенаправлений",
       "слишком много перенаправлений"},
      {Error::BindIPAddress, "соединение с " + a + ": не удалось занять местный адрес",
       "не удалось занять местный адрес"},
      {Error::UnsupportedMultipartBoundaryChars,
       "запрос к " + a + " не собран: недопустимая граница частей", "запрос не собран"},
      {Error::Compression, "ответ от " + a + " не распакован", "ответ не распакован"},
      // Codes no request should end with keep the library's name for the log.
      {Error::Unknown, "ошибка соединения с " + a + " (Unknown)", "ошибка соединения (Unknown)"},
      {Error::Success, "ошибка соединения с " + a + " (Success)", "ошибка соединения (Success)"},
      {static_cast<Error>(99), "ошибка соединения с " + a + " (Invalid)",
       "ошибка соединения (Invalid)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(httplib::to_string(c.error));
    EXPECT_EQ(httpFailure(c.error, a), c.withAddress);
    EXPECT_EQ(httpFailure(c.error), c.alone);
  }
}

// The causes above are only as good as the codes the client really gives:
// a closed port, and a peer that takes the connection and never answers.
TEST(HttpFailure, TheClientsRealFailuresGetTheirCauses) {
  const int closed = testing_zz::freePort();
  const std::string closedAddress = "http://127.0.0.1:" + std::to_string(closed);
  httplib::Client refused(closedAddress);
  auto r = refused.Get("/");
  ASSERT_FALSE(r);
  EXPECT_EQ(httpFailure(r.error(), closedAddress), "нет соединения с " + closedAddress);

  // A listening socket nobody accepts from: the kernel completes the
  // connection, and the request then waits for a reply that never comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  httplib::Client waiting(silent);
  waiting.set_read_timeout(0, 200000);
  auto w = waiting.Get("/");
  ::close(fd);
  ASSERT_FALSE(w);
  EXPECT_EQ(httpFailure(w.error(), silent),
            "ответ от " + silent + " не получен: соединение прервано или время ожидания истекло");
}

}  // namespace
