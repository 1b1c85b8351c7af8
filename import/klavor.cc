// The legacy import run. Invariants:
//  (1) Nothing is written before the legacy database answered, and
//      everything is written in one transaction committed at the very end:
//      any error leaves the shop's database as it was.
//  (2) Every imported row carries its legacy key ("klavor-g-", "klavor-p-",
//      "klavor-d-" and the key), so a repeated run finds what an earlier one
//      brought.
//  (3) History documents are posted but move no stock: no lots, no goods
//      quantities; only the opening stock does.
#include "import/klavor.h"

#include <re2/re2.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "catalogue/search.h"
#include "catalogue/search_index.h"
#include "core/db.h"
#include "core/log.h"
#include "core/units.h"
#include "documents/doc.h"
#include "import/firebird.h"
#include "import/klavor_internal.h"
#include "import/klavor_sql.h"
#include "import/parse.h"
#include "import/run_lock.h"
#include "import/stock.h"
#include "import/upsert.h"

namespace {

namespace sql = klavor_sql;

constexpr const char* kEmptyBase =
    "База была пустой: демо-группы (%d) убраны, дальше только группы КЛАВОР.";
constexpr const char* kGroupsDone = "Группы товаров КЛАВОР → категории: %d.";
constexpr const char* kPersonsDone = "Контрагенты: новых %d, обновлено %d.";
constexpr const char* kGoodsDone =
    "Товары: новых %d, обновлено %d, без названия пропущено %d; из них удалённых в КЛАВОР %d "
    "(скрыты, нужны для истории). Характеристики (бренд, модель, память, ОЗУ, цвет, состояние) "
    "разобраны из названий.";
constexpr const char* kHistoryDone =
    "История документов: загружено %d проведённых (с позициями, в журнал и отчёты), уже были %d. "
    "Остатки история не меняет.";
constexpr const char* kGoodsFailed = "товар «%s»";
constexpr const char* kDocFailed = "документ КЛАВОР %d";
constexpr const char* kPersonComment = "из КЛАВОР";
constexpr const char* kDocComment = "КЛАВОР №";
constexpr const char* kServicesCategory = "Услуги";
constexpr const char* kKlavorNoCategory = "Без категории";
constexpr const char* kKlavorSource = "КЛАВОР";
constexpr const char* kKlavorAudit = "import_klavor";

constexpr const char* kCategoriesCounter = "категории";
constexpr const char* kPersonsCounter = "контрагенты";
constexpr const char* kKlavorGoodsCounter = "товары";
constexpr const char* kDocsCounter = "документы";

constexpr int64_t kLegacyService = 2;

// Legacy document types 0..5.
constexpr DocType kLegacyDocTypes[6] = {DocType::Supply,      DocType::Sale,
                                        DocType::Return,      DocType::Revaluation,
                                        DocType::Writeoff,    DocType::Inventory};

std::string num(int64_t n) { return std::to_string(n); }

std::string collapseSpaces(std::string_view s) {
  static const RE2 space(R"(\s+)");
  std::string out(trimSpace(s));
  RE2::GlobalReplace(&out, space, " ");
  return std::string(trimSpace(out));
}

int64_t key(const LegacyValue& v) { return v.whole(); }
int64_t kop(const LegacyValue& v) { return v.scaled(2); }
int64_t qty1000(const LegacyValue& v) { return v.scaled(3); }

template <class M>
const typename M::mapped_type* find(const M& m, int64_t k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

struct Counterparty {
  int64_t id = 0;
  bool individual = false;
};

// What the steps of one run hand to each other.
struct RunState {
  KlavorMap groups;
  std::map<int64_t, Counterparty> persons;
  KlavorMap users;
  KlavorMap goods;
};

// The shop's database after a fresh start holds demo categories; legacy
// groups replace them when the shop has no goods yet.
void cleanEmptyBase(db::Tx& tx, int64_t tenantID, ImportLog& log) {
  auto r = tx.exec(
      "UPDATE categories SET deleted = 1 WHERE tenant_id = ? AND deleted = 0 AND NOT EXISTS "
      "(SELECT 1 FROM goods WHERE tenant_id = ? AND deleted = 0)",
      {tenantID, tenantID});
  if (r && r->changes > 0) log.say(kEmptyBase, {num(r->changes)});
}

Status importGroups(LegacyDB& legacy, db::Tx& tx, int64_t tenantID, RunState& st,
                    ImportLog& log) {
  struct Group {
    int64_t id;
    bool top;  // no parent, or one not above 0
    int64_t parent;
    std::string name;
  };
  std::vector<Group> groups;
  TRY(klavorRead(legacy, sql::kGroups, "TGOODSGROOP", [&](const LegacyRow& r) {
    int64_t parent = key(r[1]);
    groups.push_back({key(r[0]), r[1].isNull() || parent <= 0, parent, klavorText(r[2])});
  }));
  // A child listed before its parent waits for a later pass; passes go on
  // while one places anything, so any depth is placed and a cycle ends it.
  size_t mapped = 0;
  for (bool placed = true; placed && mapped < groups.size();) {
    placed = false;
    for (const Group& g : groups) {
      if (st.groups.count(g.id)) continue;
      int64_t parentCategory = 0;
      if (!g.top) {
        const int64_t* p = find(st.groups, g.parent);
        if (!p) continue;
        parentCategory = *p;
      }
      int64_t category = TRY(categoryByName(tx, tenantID, parentCategory, g.name));
      st.groups[g.id] = category;
      ++mapped;
      placed = true;
    }
  }
  log.add(kCategoriesCounter, static_cast<int64_t>(mapped));
  log.say(kGroupsDone, {num(static_cast<int64_t>(mapped))});
  return {};
}

Status importPersons(LegacyDB& legacy, db::Tx& tx, int64_t tenantID, RunState& st,
                     ImportLog& log) {
  struct Person {
    int64_t id;
    bool client;
    std::string shortName, fullName;
    std::string details[13];  // FACTUALADDR … FOGRN, in the query's order
  };
  std::vector<Person> persons;
  TRY(klavorRead(legacy, sql::kPersons, "TPERSON", [&](const LegacyRow& r) {
    if (key(r[2]) == 0) return;
    Person p{key(r[0]), key(r[1]) == 1, klavorText(r[3]), klavorText(r[4]), {}};
    for (size_t i = 0; i < 13; ++i) p.details[i] = klavorText(r[5 + i]);
    persons.push_back(std::move(p));
  }));

  static const RE2 passport(R"((?i)паспорт\D*(\d{2}\s?\d{2})\s+(\d{6,7}))");
  int64_t inserted = 0, updated = 0;
  for (const Person& p : persons) {
    if (p.shortName.empty() && p.fullName.empty()) continue;
    std::string shortName = p.shortName.empty() ? p.fullName : p.shortName;
    std::string words = lowerText(shortName + " " + p.fullName);
    bool individual = p.client || words.find("лицо") != std::string::npos ||
                      words.find("паспорт") != std::string::npos;
    std::string kind = individual ? "individual" : "org";
    std::string ptype = p.client ? "client" : "supplier";
    std::string series, number;
    if (RE2::PartialMatch(p.fullName, passport, &series, &number)) {
      std::erase_if(series, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                                c == '\f' || c == '\v'; });
    } else {
      series.clear();
      number.clear();
    }
    std::string uuid = "klavor-p-" + num(p.id);
    const auto& d = p.details;
    auto found = TRY(tx.queryRow("SELECT id FROM persons WHERE tenant_id = ? AND uuid = ?",
                                 {tenantID, uuid}));
    int64_t id = 0;
    if (!found) {
      auto r = TRY(tx.exec(
          "INSERT INTO persons(uuid, tenant_id, kind, ptype, short_name, full_name, actual_addr, "
          "phone, email, legal_addr, boss_name, boss_pos, bank_name, bik, account, corr, inn, kpp, "
          "ogrn, passport_series, passport_number, comment) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {uuid, tenantID, kind, ptype, shortName, p.fullName, d[0], d[1], d[2], d[3], d[4], d[5],
           d[6], d[7], d[8], d[9], d[10], d[11], d[12], series, number, kPersonComment}));
      id = r.lastInsertId;
      ++inserted;
    } else {
      id = found->i(0);
      TRY(tx.exec(
          "UPDATE persons SET kind = ?, ptype = ?, short_name = ?, full_name = ?, actual_addr = ?, "
          "phone = ?, email = ?, legal_addr = ?, boss_name = ?, boss_pos = ?, bank_name = ?, "
          "bik = ?, account = ?, corr = ?, inn = ?, kpp = ?, ogrn = ?, "
          "passport_series = CASE WHEN ? <> '' THEN ? ELSE passport_series END, "
          "passport_number = CASE WHEN ? <> '' THEN ? ELSE passport_number END, "
          "deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          {kind, ptype, shortName, p.fullName, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
           d[8], d[9], d[10], d[11], d[12], series, series, number, number, id}));
      ++updated;
    }
    st.persons[p.id] = {id, individual};
  }
  log.add(kPersonsCounter, inserted + updated);
  log.say(kPersonsDone, {num(inserted), num(updated)});
  return {};
}

Status importGoods(LegacyDB& legacy, db::Tx& tx, int64_t tenantID, ImportCache& cache,
                   RunState& st, ImportLog& log) {
  // Neither read stops the run: the goods come without warranties or last
  // prices then, never with half of them.
  std::map<int64_t, std::string> warranties;
  Status named = klavorRead(legacy, sql::kWarranties, "TWARRANTY", [&](const LegacyRow& r) {
    std::string name = klavorText(r[1]);
    if (!name.empty() && name != "-") warranties[key(r[0])] = name;
  });
  if (!named) warranties.clear();
  std::map<int64_t, int64_t> lastPurchase, lastRetail;
  Status prices = klavorRead(legacy, sql::kLastPrices, "TDOCUMCONTENT", [&](const LegacyRow& r) {
    int64_t g = key(r[0]);
    if (int64_t p = kop(r[1]); p > 0) lastPurchase[g] = p;
    if (int64_t p = kop(r[2]); p > 0) lastRetail[g] = p;
  });
  if (!prices) lastPurchase.clear(), lastRetail.clear();

  struct Item {
    int64_t id;
    bool hasParent;
    int64_t parent;
    int64_t type;
    bool deleted;
    std::string name, barcode, article, comment;
    int64_t warranty;
    int64_t price;
  };
  std::vector<Item> items;
  TRY(klavorRead(legacy, sql::kGoods, "TGOODS", [&](const LegacyRow& r) {
    items.push_back({key(r[0]), !r[1].isNull(), key(r[1]), key(r[2]), key(r[3]) != 0,
                     collapseSpaces(klavorText(r[4])), klavorText(r[5]), klavorText(r[8]),
                     klavorText(r[9]), key(r[6]), kop(r[7])});
  }));

  int64_t inserted = 0, updated = 0, nameless = 0, deleted = 0;
  std::map<std::string, int64_t> rootCategories;
  std::map<int64_t, std::set<std::string>> codesOf;
  for (const Item& it : items) {
    if (it.name.empty()) {
      ++nameless;
      continue;
    }
    bool service = it.type == kLegacyService;
    int64_t category = 0;
    if (const int64_t* c = it.hasParent ? find(st.groups, it.parent) : nullptr) {
      category = *c;
    } else {
      const char* root = service ? kServicesCategory : kKlavorNoCategory;
      auto cached = rootCategories.find(root);
      if (cached == rootCategories.end())
        cached = rootCategories.emplace(root, TRY(categoryByName(tx, tenantID, 0, root))).first;
      category = cached->second;
    }

    ImportGoods g;
    g.UUID = "klavor-g-" + num(it.id);
    g.Name = it.name;
    g.Barcode = it.barcode;
    g.Article = it.article;
    g.Comment = it.comment;
    if (service) {
      g.Condition = "new";
    } else {
      ParsedName parsed = parseGoodsName(it.name);
      g.Condition = parsed.condition;
      g.Attrs = std::move(parsed.attrs);
      for (const auto& [code, value] : g.Attrs) codesOf[category].insert(code);
    }
    if (const std::string* w = find(warranties, it.warranty)) g.Warranty = *w;
    g.CategoryID = category;
    g.Price = it.price;
    if (g.Price == 0)
      if (const int64_t* p = find(lastRetail, it.id)) g.Price = *p;
    if (const int64_t* p = find(lastPurchase, it.id)) g.Purchase = *p;
    g.Deleted = it.deleted;
    g.Service = service;

    auto up = upsertGoods(tx, cache, g);
    if (!up) return up.err().wrap(fillFormat(kGoodsFailed, {it.name}));
    st.goods[it.id] = up->id;
    ++(up->inserted ? inserted : updated);
    if (it.deleted) ++deleted;
  }
  for (const auto& [category, codes] : codesOf) ensureAttrs(tx, category, codes);
  log.add(kKlavorGoodsCounter, inserted + updated);
  log.say(kGoodsDone, {num(inserted), num(updated), num(nameless), num(deleted)});
  return {};
}

Status importStock(App& app, LegacyDB& legacy, db::Tx& tx, const KlavorRun& run,
                   const RunState& st, ImportLog& log) {
  std::vector<StockLine> lines;
  TRY(klavorRead(legacy, sql::kStore, "TSTORE", [&](const LegacyRow& r) {
    int64_t qty = qty1000(r[1]);
    const int64_t* goods = find(st.goods, key(r[0]));
    if (qty <= 0 || !goods) return;
    lines.push_back({*goods, qty, kop(r[2]), kop(r[3])});
  }));
  return stockDocument(app, tx, run.tenantID, run.userID, kKlavorSource, lines, log);
}

struct HistoryLine {
  int64_t goods;
  int64_t qty, purchase, retail, diff;
};

Status importHistory(App& app, LegacyDB& legacy, db::Tx& tx, const KlavorRun& run,
                     const RunState& st, ImportLog& log) {
  struct Head {
    int64_t id, type;
    std::string date, time;
    bool hasPerson;
    int64_t person, user, sum, sumPurchase, settlement;
    std::string comment;
  };
  std::vector<Head> heads;
  TRY(klavorRead(legacy, sql::kDocHeads, "TDOCUMTITLES", [&](const LegacyRow& r) {
    heads.push_back({key(r[0]), key(r[1]), klavorText(r[2]).substr(0, 10), klavorText(r[3]),
                     !r[4].isNull(), key(r[4]), key(r[5]), kop(r[6]), kop(r[7]), key(r[8]),
                     klavorText(r[9])});
  }));
  std::map<int64_t, std::vector<HistoryLine>> linesOf;
  TRY(klavorRead(legacy, sql::kDocLines, "TDOCUMCONTENT", [&](const LegacyRow& r) {
    linesOf[key(r[0])].push_back(
        {key(r[1]), qty1000(r[2]), kop(r[3]), kop(r[4]), kop(r[5])});
  }));

  int64_t inserted = 0, already = 0;
  static const std::vector<HistoryLine> kNone;
  for (const Head& h : heads) {
    if (h.type < 0 || h.type > 5) continue;
    std::string uuid = "klavor-d-" + num(h.id);
    auto found = TRY(tx.queryRow("SELECT id FROM documents WHERE tenant_id = ? AND uuid = ?",
                                 {run.tenantID, uuid}));
    if (found) {
      ++already;
      continue;
    }
    const Counterparty* person = h.hasPerson ? find(st.persons, h.person) : nullptr;
    DocType kind = kLegacyDocTypes[h.type];
    if (kind == DocType::Supply && person && person->individual) kind = DocType::Purchase;
    const std::string type(codeOf(kind));
    int64_t user = run.userID;
    if (const int64_t* u = find(st.users, h.user)) user = *u;

    const std::vector<HistoryLine>* lines = find(linesOf, h.id);
    if (!lines) lines = &kNone;
    int64_t sum = h.sum, sumPurchase = h.sumPurchase;
    if (sum == 0 || sumPurchase == 0) {
      int64_t s = 0, sp = 0;
      for (const HistoryLine& l : *lines) {
        s += lineAmount(l.retail, l.qty);
        sp += lineAmount(l.purchase, l.qty);
      }
      if (sum == 0) sum = s;
      if (sumPurchase == 0) sumPurchase = sp;
    }
    std::string settlement = klavorSettlement(h.settlement);
    std::string comment(trimSpace(kDocComment + num(h.id) + " " + h.comment));
    std::string local = klavorStamp(h.date, h.time);
    std::string utc = klavorStampUTC(h.date, h.time);

    std::string failed = fillFormat(kDocFailed, {num(h.id)});
    auto doc = tx.exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase, settlement, comment, created_at, posted_at) "
        "VALUES (?, ?, ?, ?, ?, ?, 'posted', ?, ?, ?, ?, ?, ?, ?, ?)",
        {uuid, run.tenantID, app.point, type, h.id, h.date,
         person ? db::Arg(person->id) : db::Arg(nullptr), user, sum, sumPurchase, settlement,
         comment, utc, utc});
    if (!doc) return doc.err().wrap(failed);
    int64_t docID = doc->lastInsertId;

    int64_t sort = 0;
    for (const HistoryLine& l : *lines) {
      ++sort;
      const int64_t* goods = find(st.goods, l.goods);
      if (!goods) continue;
      auto line = tx.exec(
          "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {docID, *goods, l.qty, l.purchase, l.retail, l.retail + l.diff, sort});
      if (!line) return line.err().wrap(failed);
    }

    // A settlement the legacy program never had gives no payment: an "in_"
    // without a kind would count as money of no kind in every report.
    std::string ptype;
    int64_t paid = 0;
    if (kind == DocType::Sale && !settlement.empty()) {
      ptype = "in_" + settlement, paid = sum;
    } else if (kind == DocType::Return && !settlement.empty()) {
      ptype = "out_" + settlement, paid = -sum;
    } else if ((kind == DocType::Supply || kind == DocType::Purchase) &&
               settlementOf(settlement) == SettlementKind::Cash) {
      ptype = "out_cash", paid = -sumPurchase;
    }
    if (!ptype.empty()) {
      auto pay = tx.exec(
          "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          {run.tenantID, docID, ptype, paid, user, local});
      if (!pay) logLine("импорт КЛАВОР: оплата документа", h.id, "не записана:", pay.error());
    }
    ++inserted;
  }
  log.add(kDocsCounter, inserted);
  log.say(kHistoryDone, {num(inserted), num(already)});
  return {};
}

}  // namespace

std::string klavorText(const LegacyValue& v) { return std::string(trimSpace(v.asText())); }

std::string klavorSettlement(int64_t code) {
  if (code < 0 || code >= static_cast<int64_t>(std::size(kSettlements))) return "";
  return std::string(kSettlements[code].code);
}

Status klavorRead(LegacyDB& legacy, const char* query, std::string_view table,
                  const std::function<void(const LegacyRow&)>& row) {
  Status st = legacy.query(query, [&](const LegacyRow& r) -> Status {
    row(r);
    return {};
  });
  if (!st) return Error::internal(std::string(table) + ": " + fbText(st.error()));
  return {};
}

Status runKlavor(App& app, db::Tx& tx, LegacyDB& legacy, const KlavorRun& run, ImportLog& log) {
  const KlavorSwitches& sw = run.sw;
  RunState st;
  // The legacy catalogue comes whole: the search's index is brought up to
  // date once at the end.
  const bool bulk = (sw.goods || sw.stock || sw.history) && TRY(holdSearchIndexFor(tx, SIZE_MAX));
  if (sw.goods) cleanEmptyBase(tx, run.tenantID, log);
  if (sw.goods || sw.stock || sw.history) TRY(importGroups(legacy, tx, run.tenantID, st, log));
  if (sw.persons || sw.history || sw.stock) TRY(importPersons(legacy, tx, run.tenantID, st, log));
  if (sw.goods || sw.history || sw.cash)
    TRY(importKlavorUsers(legacy, tx, run.tenantID, app.point, st.users, log));
  ImportCache cache = TRY(importCache(tx, run.tenantID));
  if (sw.goods || sw.stock || sw.history) TRY(importGoods(legacy, tx, run.tenantID, cache, st, log));
  if (sw.stock) TRY(importStock(app, legacy, tx, run, st, log));
  if (sw.history) TRY(importHistory(app, legacy, tx, run, st, log));
  if (sw.history || sw.fix) TRY(repairKlavor(legacy, tx, run.tenantID, log));
  if (sw.history || sw.cash)
    TRY(importKlavorCash(app, legacy, tx, run.tenantID, run.userID, st.users, log));
  if (bulk) TRY(releaseSearchIndex(tx));
  db::audit(tx, run.tenantID, run.userID, kKlavorAudit, run.path);
  return {};
}

Status importKlavorFrom(App& app, LegacyDB& legacy, const KlavorRun& run, ImportLog& log) {
  Status st = db::inTx(app.db, [&](db::Tx& tx) { return runKlavor(app, tx, legacy, run, log); });
  // A shop's whole history arrives at once: plan with it from now on.
  if (st) db::keepStatistics(app.db);
  return st;
}

Status importKlavor(App& app, int64_t tenantID, int64_t userID, ImportLog& log,
                    const std::string& host, const std::string& path, const std::string& user,
                    const std::string& password, const KlavorSwitches& sw) {
  // The private engine and its folder belong to one run; a second run waits
  // here before it opens anything.
  auto running = importRunLock();
  LegacyConn conn = TRY(openLegacy(host, path, user, password, log, app.data));
  // The transaction ends inside, before conn closes the connection and runs
  // the engine's clean-up.
  return importKlavorFrom(app, *conn.db, {tenantID, userID, conn.path, sw}, log);
}
