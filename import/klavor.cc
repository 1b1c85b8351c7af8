#include "import/klavor.h"

#include "import/firebird.h"
#include "import/run_lock.h"

Status importKlavor(App& app, int64_t tenantID, int64_t userID, ImportLog& log,
                    const std::string& host, const std::string& path, const std::string& user,
                    const std::string& password, const KlavorSwitches& sw) {
  (void)app, (void)tenantID, (void)userID, (void)sw;
  auto lock = importRunLock();
  LegacyConn conn = TRY(openLegacy(host, path, user, password, log));
  return Error::internal("импорт из КЛАВОР ещё не собран");
}
