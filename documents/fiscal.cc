#include "documents/fiscal.h"

using json = nlohmann::json;

json kktConf::operatorOf(const User* user) const {
  json op = {{"name", !Cashier.empty() ? Cashier : (user ? user->Name : std::string())}};
  if (!CashierINN.empty()) op["vatin"] = CashierINN;
  return op;
}

Result<json> kktConf::run(const json&) const { return Error::internal("касса: не готово"); }

std::optional<json> kktConf::receiptTask(std::string_view, const Doc&, const std::set<int64_t>&,
                                         const User*) const {
  return std::nullopt;
}
json kktConf::cashInTask(int64_t, const User*) const { return {}; }
json kktConf::cashOutTask(int64_t, const User*) const { return {}; }
json kktConf::openShiftTask(const User*) const { return {}; }
json kktConf::closeShiftTask(const User*) const { return {}; }
json kktConf::reportXTask(const User*) const { return {}; }
json kktConf::deviceStatusTask(const User*) const { return {}; }
Result<std::string> kktConf::receipt(const json&, const User*) const {
  return Error::internal("касса: не готово");
}
std::optional<kktConf> kkt(db::Execer&, int64_t) { return std::nullopt; }
std::set<int64_t> serviceSet(db::Execer&, const Doc&) { return {}; }
Status commitAfterReceipt(db::Tx& tx, int64_t, std::string_view) { return tx.commit(); }
void kktAction(App&, Req&, Res& res) { redirect(res, "/equipment"); }
std::string Doc::FiscalLine() const { return {}; }
