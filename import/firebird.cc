#include "import/firebird.h"

std::string FdbFile::SizeMB() const { return ""; }
std::string firebirdAddress(std::string_view address) { return std::string(address); }
bool firebirdUp(std::string_view) { return false; }
std::vector<FdbFile> findKlavorDBs() { return {}; }
std::string firebirdDefaultPassword() { return "masterkey"; }
std::string pickFdbFile(const std::string&) { return ""; }
std::string fbText(std::string_view text) { return std::string(text); }

LegacyConn::~LegacyConn() {
  db.reset();
  if (cleanup) cleanup();
}

Result<LegacyConn> openLegacy(std::string_view, std::string_view, std::string_view,
                              std::string_view, ImportLog&) {
  return Error::internal("база КЛАВОР пока не открывается");
}
