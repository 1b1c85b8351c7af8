#include "documents/doc_page.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "catalogue/attachments.h"
#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "catalogue/persons.h"
#include "catalogue/search.h"
#include "core/fill_format.h"
#include "core/log.h"
#include "core/notfound.h"
#include "core/settings.h"
#include "core/units.h"
#include "documents/blanks.h"
#include "documents/cash.h"
#include "documents/doc.h"
#include "documents/inventory.h"
#include "documents/lines.h"
#include "documents/receipt_match.h"

using json = nlohmann::json;

namespace {

// Texts shown to users.
constexpr const char* kContinueInventory = "Продолжаем незаконченную инвентаризацию";
constexpr const char* kSaleNotFound = "Документ продажи №%d не найден";
constexpr const char* kReturnComment = "Возврат по продаже №%d от %s";
constexpr const char* kOpNew = "новый документ";
constexpr const char* kOpAddLine = "строка";
constexpr const char* kOpPerson = "контрагент";
constexpr const char* kWholePhone = "Введите номер телефона клиента целиком";
constexpr const char* kChooseClient = "Сначала выберите клиента";
constexpr const char* kFileUnread = "файл не прочитан";
constexpr const char* kFileWrite = "запись файла: ";

std::string docPage(int64_t id) { return "/docs/" + std::to_string(id); }

// Any letter in the Unicode sense: a surname rather than a phone number.
bool hasLetter(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c >= 0 && u_isalpha(c)) return true;
  }
  return false;
}

// A counterparty id from a request or a setting counts only when it names a
// live counterparty of the shop.
bool livePerson(db::Execer& ex, int64_t tenantID, int64_t personID) {
  auto n = ex.scalar(
      "SELECT count(*) FROM persons WHERE id = ? AND tenant_id = ? AND coalesce(deleted, 0) = 0",
      {personID, tenantID});
  return n && *n > 0;
}

// Sets the counterparty of a draft in one statement, so it lands only on a
// document still a draft and only when the counterparty is live and the shop's.
Status setPerson(App& app, int64_t docID, int64_t tenantID, int64_t personID) {
  TRY(app.db.exec(
      "UPDATE documents SET person_id = ?, updated_at = CURRENT_TIMESTAMP "
      "WHERE id = ? AND state = 'draft' AND EXISTS (SELECT 1 FROM persons "
      "WHERE id = ? AND tenant_id = ? AND coalesce(deleted, 0) = 0)",
      {personID, docID, personID, tenantID}));
  return {};
}

// The first settlement of a new document: the shop's default when it is a
// kind, credit and debt only on sales, else cash.
std::string firstSettlement(db::Execer& ex, int64_t tenantID, DocType type) {
  const std::string cash(codeOf(SettlementKind::Cash));
  std::string s = setting(ex, tenantID, "default_settlement", cash);
  const SettlementKind kind = settlementOf(s);
  if (kind == SettlementKind::Unknown) return cash;
  if ((kind == SettlementKind::Credit || kind == SettlementKind::Debt) && type != DocType::Sale) {
    return cash;
  }
  return s;
}

struct OpenedDraft {
  int64_t id = 0;
  bool reused = false;  // the user's empty draft of the type, re-dated
};

// The draft a new-document link opens, in one transaction: repeated clicks
// on the link come back to the same empty draft of the same kind (a return
// made from the same sale, or from none). A failure rolls the transaction
// back before the caller answers, so the error page is never rendered
// beside an open transaction.
Result<OpenedDraft> openDraft(App& app, const User& u, const std::string& type,
                              std::optional<int64_t> person, std::optional<int64_t> baseDoc) {
  return db::inTx(app.db, [&](db::Tx& tx) -> Result<OpenedDraft> {
    OpenedDraft opened;
    opened.id = TRY(tx.scalar(
        "SELECT id FROM documents d WHERE tenant_id = ? AND dtype = ? AND user_id = ? "
        "AND state = 'draft' AND coalesce(base_doc_id, 0) = ? "
        "AND NOT EXISTS (SELECT 1 FROM document_lines l WHERE l.doc_id = d.id) "
        "ORDER BY id DESC LIMIT 1",
        {u.TenantID, type, u.ID, baseDoc.value_or(0)}));
    if (opened.id > 0) {
      opened.reused = true;
      TRY(tx.exec(
          "UPDATE documents SET ddate = ?, person_id = coalesce(nullif(person_id, 0), ?), "
          "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
          {today(), person, opened.id}));
    } else {
      const int64_t number = TRY(nextDocNumber(tx, u.TenantID));
      const DocType kind = docTypeOf(type);
      auto ins = TRY(tx.exec(
          "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, user_id, deal_kind, "
          "person_id, settlement, base_doc_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {TRY(newUUID()), u.TenantID, app.point, type, number, today(), u.ID,
           kind == DocType::Purchase ? "buyout" : "", person, firstSettlement(tx, u.TenantID, kind),
           baseDoc}));
      opened.id = ins.lastInsertId;
    }
    if (baseDoc) {
      if (auto paid = TRY(saleSettlement(tx, opened.id))) {
        TRY(tx.exec("UPDATE documents SET settlement = ? WHERE id = ?", {*paid, opened.id}));
      }
    }
    return opened;
  });
}

// The goods the catalogue of a draft offers.
std::vector<Goods> catalogue(App& app, const User& u, const Doc& d, const std::string& q,
                             int64_t cat, bool zeroStock) {
  std::string where;
  std::vector<db::Arg> args;
  auto add = [&](std::string_view condition) {
    if (!where.empty()) where += " AND ";
    where += condition;
  };
  if (!q.empty()) {
    add("(g.barcode = ? OR fz(g.name, ?) > 0 OR g.article = ? OR "
        "g.id IN (SELECT goods_id FROM goods_barcodes WHERE code = ?))");
    for (int i = 0; i < 4; ++i) args.emplace_back(q);
  }
  if (cat > 0) {
    auto ids = subtree(app.db, u.TenantID, cat);
    if (!ids) {
      logLine("каталог документа", d.ID, ids.error());
      return {};
    }
    add("g.category_id IN (SELECT value FROM json_each(?))");
    args.emplace_back(json(*ids).dump());
  }
  if ((d.type() == DocType::Writeoff || d.type() == DocType::Pack) && !zeroStock) add("g.qty > 0");
  // Services have no stock and are always offered.
  if ((d.type() == DocType::Sale || d.type() == DocType::Revaluation) && !zeroStock) {
    add("(g.qty > 0 OR coalesce(g.service, 0) = 1)");
  }
  auto list = goodsQueryOpt(app.db, u.TenantID, GoodsDeleted::Hide, where, args);
  if (!list) {
    logLine("каталог документа", d.ID, list.error());
    return {};
  }
  fzSortGoods(*list, q);
  return std::move(*list);
}

// Steps 2 to 4 of the page on a draft: adding goods, choosing the
// counterparty, finding a seller by phone. True when one of them answered.
bool draftAction(App& app, Req& req, Res& res, const Doc& d) {
  const User& u = *req.user();
  const std::string page = docPage(d.ID);
  if (const int64_t add = atoi64(req.query("add")); add > 0) {
    auto mine = goodsOfTenant(app.db, u.TenantID, add);
    if (mine && *mine) {
      const std::string qty = req.query("qty"), retail = req.query("retail");
      std::string kept;
      Status st = addLine(app, d, add, qty.empty() ? 1000 : parseQty(qty), -1,
                          retail.empty() ? -1 : parseMoney(retail), &u, &kept);
      // A price past the seller's limits is said on the page.
      if (st.is(ErrorKind::Forbidden)) {
        redirect(res, withField(page, "msg", st.error()));
        return true;
      }
      if (!st) {
        app.fail(res, req, kOpAddLine, inOp(kOpAddLine, st.err()));
        return true;
      }
      if (!kept.empty()) {
        redirect(res, withField(page, "msg", kept));
        return true;
      }
    }
    redirect(res, page);
    return true;
  }
  if (const int64_t person = atoi64(req.query("person")); person > 0) {
    if (Status st = setPerson(app, d.ID, u.TenantID, person); !st) {
      app.fail(res, req, kOpPerson, st.err());
    } else {
      redirect(res, page);
    }
    return true;
  }
  const std::string phone(trimSpace(req.query("phone")));
  if (phone.empty() || d.type() != DocType::Purchase) return false;
  const std::string pick = queryEscape(page);
  if (hasLetter(phone)) {
    redirect(res, "/persons?kind=individual&pick=" + pick + "&q=" + queryEscape(phone));
    return true;
  }
  const std::string digits = phoneDigits(phone);
  if (digits.size() < 6) {
    redirect(res, withField(page, "msg", kWholePhone));
    return true;
  }
  std::vector<Person> found = findByPhone(app, u.TenantID, phone);
  if (found.size() == 1) {
    if (Status st = setPerson(app, d.ID, u.TenantID, found.front().ID); !st) {
      app.fail(res, req, kOpPerson, st.err());
    } else {
      redirect(res, page);
    }
  } else if (found.size() > 1) {
    redirect(res, "/persons?kind=individual&pick=" + pick + "&q=" + queryEscape(digits));
  } else {
    redirect(res, "/persons/new?kind=individual&ret=" + pick + "&phone=" + queryEscape(phone));
  }
  return true;
}

}  // namespace

void docNew(App& app, Req& req, Res& res) {
  const std::string type = req.param("type");
  auto right = docTypePerm.find(type);
  if (right == docTypePerm.end()) return notFound(res);
  if (!app.need(res, req, right->second)) return;
  const User& u = *req.user();
  const DocType kind = docTypeOf(type);

  const int64_t addID = atoi64(req.query("add"));
  const std::string addQ = addID > 0 ? "?add=" + std::to_string(addID) : "";

  std::optional<int64_t> person;
  const int64_t byDefault = atoi64(app.setting(
      u.TenantID, kind == DocType::Supply ? "default_person_org" : "default_person_individual"));
  if (byDefault > 0 && livePerson(app.db, u.TenantID, byDefault)) person = byDefault;

  if (kind == DocType::Inventory && req.query("fresh") != "1") {
    auto open = app.db.scalar(
        "SELECT id FROM documents d WHERE tenant_id = ? AND dtype = 'inventory' AND state = 'draft' "
        "AND (EXISTS (SELECT 1 FROM document_lines l WHERE l.doc_id = d.id) OR "
        "EXISTS (SELECT 1 FROM inventory_unknown x WHERE x.doc_id = d.id)) "
        "ORDER BY id DESC LIMIT 1",
        {u.TenantID});
    if (!open) return app.fail(res, req, kOpNew, open.err());
    if (*open > 0) return redirect(res, withField(docPage(*open), "msg", kContinueInventory));
  }

  const int64_t saleNumber = atoi64(req.query("sale"));
  const bool fromSale = kind == DocType::Return && saleNumber > 0;
  // A return made from no sale pays out whatever is put on it.
  if (kind == DocType::Return && !fromSale && !u.Can("neg_discount")) {
    return redirect(res, withField("/journal", "msg", kReturnNeedsSale));
  }
  std::optional<Doc> sale;
  if (fromSale) {
    auto id = app.db.scalar(
        "SELECT id FROM documents WHERE tenant_id = ? AND dtype = 'sale' AND state = 'posted' "
        "AND number = ? ORDER BY id LIMIT 1",
        {u.TenantID, saleNumber});
    if (!id) return app.fail(res, req, kOpNew, id.err());
    if (*id == 0)
      return redirect(res, withField("/journal", "msg",
                                     fillFormat(kSaleNotFound, {std::to_string(saleNumber)})));
    if (Status st = refuseWhileCancelOut(app.db, u.TenantID, *id); !st) {
      if (st.is(ErrorKind::Invalid)) return redirect(res, withField(docPage(*id), "msg", st.error()));
      return app.fail(res, req, kOpNew, st.err());
    }
    auto loaded = doc(app, u.TenantID, *id);
    if (!loaded) return app.fail(res, req, kOpNew, inOp(kOpNew, loaded.err()));
    sale = std::move(*loaded);
    if (sale->PersonID > 0) person = sale->PersonID;
  }

  // A return made from a sale names it, so it takes back no more than was
  // sold and pays back as it was paid. An empty draft made from the same
  // sale is filled again, as a new one would be.
  auto opened = openDraft(app, u, type, person, sale ? std::optional<int64_t>(sale->ID) : std::nullopt);
  if (!opened) return app.fail(res, req, kOpNew, opened.err());
  const int64_t id = opened->id;
  if (opened->reused && !sale) return redirect(res, docPage(id) + addQ);

  if (sale) {
    Doc draft;
    draft.ID = id;
    draft.Type = type;
    // What earlier returns of the sale took back is not offered again.
    std::map<int64_t, int64_t> left;
    if (auto limits = lineLimits(app.db, id, kind, nullptr)) {
      for (const auto& [goods, sold] : limits->sold) left[goods] = sold.left;
    } else {
      logLine("возврат", id, limits.error());
    }
    for (const DocLine& l : sale->Lines) {
      const int64_t qty = std::min(l.Qty, left[l.GoodsID]);
      if (qty <= 0) continue;
      left[l.GoodsID] -= qty;
      // The goods' catalogue price today becomes the base; a line that
      // cannot be added is left out.
      Status st = addLine(app, draft, l.GoodsID, qty, l.Purchase, l.Retail);
      if (!st) logLine("возврат", id, "товар", l.GoodsID, st.error());
    }
    auto r = app.db.exec(
        "UPDATE documents SET comment = ? WHERE id = ?",
        {fillFormat(kReturnComment, {std::to_string(sale->Number), ruDate(sale->Date)}), id});
    if (!r) logLine("возврат", id, r.error());
  }
  redirect(res, docPage(id) + addQ);
}

void docForm(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  if (d->type() == DocType::Inventory) return invForm(app, req, res, *d);
  const User& u = *req.user();
  const std::string page = docPage(d->ID);
  if (d->Editable() && draftAction(app, req, res, *d)) return;

  DocPage p;
  p.Q = std::string(trimSpace(req.query("q")));
  p.Cat = atoi64(req.query("cat"));
  p.Null = req.query("null") == "1";
  const std::string& q = p.Q;
  std::vector<Goods> list;
  if (d->Editable()) {
    list = catalogue(app, u, *d, q, p.Cat, p.Null);
    // A scanned code: exactly one goods item with that main barcode.
    if (!q.empty() && list.size() == 1 && list.front().Barcode == q) {
      if (app.pref(&u, "scanner_qty") == "1") {
        p.ScanAsk = list.front().ID;
      } else {
        Status st = addLine(app, *d, list.front().ID, 1000, -1, -1, &u);
        if (st.is(ErrorKind::Forbidden)) return redirect(res, withField(page, "msg", st.error()));
        if (!st) return app.fail(res, req, kOpAddLine, inOp(kOpAddLine, st.err()));
        return redirect(res, page);
      }
    }
    p.Catalog.reserve(list.size());
    for (const Goods& g : list) p.Catalog.push_back({&g, page + "?add=" + std::to_string(g.ID)});
    if (auto c = categories(app.db, u.TenantID)) {
      p.Cats = std::move(*c);
    } else {
      logLine("каталог документа", d->ID, c.error());
    }
  }

  // Choosing a group keeps the search text and the stock switch.
  if (!q.empty()) p.TreeQ = "q=" + queryEscape(q);
  if (p.Null) p.TreeQ += p.TreeQ.empty() ? "null=1" : "&null=1";
  p.TreeBase = p.TreeQ.empty() ? page : page + "?" + p.TreeQ;

  p.ShiftWarn = d->Editable() && d->type() == DocType::Supply &&
                openShift(app, u.TenantID, pointOf(app, u)).has_value();
  if (d->Editable() && d->type() == DocType::Return) {
    if (auto paid = saleSettlement(app.db, d->ID)) {
      p.SaleSettled = paid->has_value();
    } else {
      logLine("возврат", d->ID, paid.error());
    }
  }

  // What the user may not see stays off the page: passport data without
  // "passport_view", purchase amounts without "see_purchase".
  const bool hasPassport = d->Person && !d->Person->PassNumber.empty();
  if (!u.Can("passport_view")) {
    if (d->Person) hidePassport(*d->Person);
    for (Attachment& a : d->Scans) a.Filename.clear();
  }
  p.D = docView(*d, hasPassport, u.Can("see_purchase"));
  p.Markup = markupPct(app, u.TenantID);
  p.Blanks = blanksFor(d->Type);
  p.DefBlank = app.setting(u.TenantID, "blank_" + d->Type);
  app.render(res, req, "doc_form.html", p,
             {.Title = docTitle(*d), .Tab = docTab(*d), .Wide = true, .Msg = req.query("msg")});
}

DocView docView(const Doc& d, bool hasPassport, bool seesPurchase) {
  DocView v{.doc = &d, .HasPassport = hasPassport};
  v.ShownTotal = seesPurchase || !d.BuyIn() ? d.Total() : d.Sum;
  const bool retailPriced = d.type() == DocType::Sale || d.type() == DocType::Return;
  v.Lines.reserve(d.Lines.size());
  for (const DocLine& l : d.Lines)
    v.Lines.push_back({&l, d.LinePrice(l), seesPurchase || retailPriced ? l.Sum : l.RetailSum()});
  return v;
}

std::string docTitle(const Doc& d) { return docTypeName(d.Type) + " #" + std::to_string(d.Number); }
std::string docTab(const Doc& d) { return d.Editable() ? docTitle(d) + " *" : docTitle(d); }

void docScan(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  const std::string page = docPage(d->ID);
  if (d->PersonID <= 0) return redirect(res, withField(page, "msg", kChooseClient));
  // A form that could not be read starts no scan.
  if (!req.bodyError().empty()) return redirect(res, withField(page, "msg", kFileUnread));
  Status st = scanTo(app, req, d->PersonID, d->ID);
  redirect(res, st ? page : withField(page, "msg", st.error()));
}

bool docOpens(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) app.fail(res, req, kOpDocument, d.err());
  return d.ok();
}

void docAttach(App& app, Req& req, Res& res) {
  auto d = loadDoc(app, req);
  if (!d) return app.fail(res, req, kOpDocument, d.err());
  const User& u = *req.user();
  const std::string page = docPage(d->ID);
  if (d->PersonID <= 0) return redirect(res, withField(page, "msg", kChooseClient));
  if (!req.bodyError().empty() || !req.raw().is_multipart_form_data()) {
    return redirect(res, withField(page, "msg", kFileUnread));
  }
  // Files go only to a counterparty of the user's own shop.
  auto mine = personOfTenant(app.db, u.TenantID, d->PersonID);
  if (!mine || !*mine) return redirect(res, withField(page, "msg", kChooseClient));
  UploadResult r = saveUploads(app, req.files("file"), u.TenantID, d->PersonID, d->ID, u.ID);
  if (!r.error) return redirect(res, withField(page, "msg", kFileWrite + r.error.error()));
  redirect(res, page);
}
