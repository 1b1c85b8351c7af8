// The sales report (sold lines with profit, or the documents with the money
// received and the debt) and the sales rating. Both count posted sales and
// returns by the document date; a return counts with a negative quantity
// and sum. Purchase prices and profit are for "see_purchase" only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/person_choice.h"
#include "catalogue/typed_person.h"
#include "core/app.h"
#include "core/db.h"
#include "core/result.h"
#include "core/row_source.h"
#include "reports/period.h"

struct saleLine {
  int64_t N = 0;
  int64_t DocID = 0;
  int64_t GoodsID = 0;
  std::string Code;
  std::string Article;
  std::string Date;
  std::string Name;
  std::string Pay;     // the settlement's short name
  int64_t Qty = 0;     // negated for a return
  int64_t Purchase = 0;  // per unit; in the totals the purchase sum
  int64_t Price = 0;   // the base price, else the retail price
  int64_t Disc = 0;    // Price − retail, per unit
  int64_t Sum = 0;     // retail × Qty / 1000
  double Pct = 0;      // markup over purchase in percent, two decimals
  int64_t Profit = 0;  // Qty × (retail − purchase) / 1000
};
TPL_FIELDS(saleLine, N, DocID, GoodsID, Code, Article, Date, Name, Pay, Qty, Purchase, Price, Disc,
           Sum, Pct, Profit)

struct saleDoc {
  int64_t N = 0;  // in the totals, the number of documents
  int64_t ID = 0;
  int64_t Number = 0;
  std::string Date;
  std::string Time;  // local HH:MM:SS of posting, else of creation
  std::string Buyer;
  std::string Pay;  // the settlement's long name
  int64_t Purchase = 0;
  int64_t Sum = 0;
  int64_t Recv = 0;  // Sum for cash and card, else 0
  int64_t Debt = 0;
};
TPL_FIELDS(saleDoc, N, ID, Number, Date, Time, Buyer, Pay, Purchase, Sum, Recv, Debt)

struct saleOpt {
  int64_t ID = 0;
  std::string Name;
};
TPL_FIELDS(saleOpt, ID, Name)

struct ratingRow {
  int64_t N = 0;
  int64_t GoodsID = 0;
  std::string Code;
  std::string Name;
  int64_t Qty = 0;
  int64_t Sum = 0;
  int64_t Profit = 0;
};
TPL_FIELDS(ratingRow, N, GoodsID, Code, Name, Qty, Sum, Profit)

struct SaleLinesResult {
  std::vector<saleLine> Lines;  // sorted by date, then code, numbered from 1
  saleLine Tot;
};
struct SaleDocsResult {
  std::vector<saleDoc> Docs;
  saleDoc Tot;
};

// The sales report's page (reports.html); the results only after a run,
// the documents or the lines by the report's type.
struct SalesPage {
  period P;
  std::string Period;  // the preset key or "range"
  std::span<const PeriodPreset> Periods = periodPresetList();
  std::string Kind;    // "goods" or "services"
  std::string Type;    // "profit" or "docs"
  bool SP = false;     // the user sees purchase prices
  bool Run = false;
  int64_t UserF = 0, SupF = 0, BuyF = 0;
  std::optional<std::string> UserName;  // the chosen user, when one matches
  std::optional<std::string> SupName, BuyName;  // the chosen supplier's and buyer's
  // A supplier's or buyer's name typed but naming no one counterparty: the
  // report does not run, and the dialog keeps the text and says why.
  std::optional<TypedPerson> SupUnchosen, BuyUnchosen;
  std::vector<saleOpt> Users;
  std::vector<saleDoc> Docs;
  std::optional<saleDoc> DTot;
  std::vector<saleLine> Lines;
  std::optional<saleLine> LTot;
};
TPL_FIELDS(SalesPage, P, Period, Periods, Kind, Type, SP, Run, UserF, SupF, BuyF, UserName, SupName, BuyName,
           SupUnchosen, BuyUnchosen, Users, Docs, DTot, Lines, LTot)

// One goods item of the rating as ranked; its code and name are read as
// the page shows it (RatingList), so a long rating holds only its figures.
struct RatedGoods {
  int64_t GoodsID = 0;
  int64_t Qty = 0;
  int64_t Sum = 0;
  int64_t Profit = 0;
};

// The rating's rows, numbered from 1, with their codes and names read a
// batch at a time as the page renders.
class RatingList final : public BatchSource<ratingRow> {
 public:
  RatingList() = default;
  // The ranking, read by `db` (the program's, which outlives the answer).
  RatingList(db::DB& db, std::vector<RatedGoods> ranked) : db_(&db), ranked_(std::move(ranked)) {}

 private:
  Result<size_t> fill(std::vector<ratingRow>& rows) override;

  db::DB* db_ = nullptr;
  std::vector<RatedGoods> ranked_;
  size_t next_ = 0;
};

// The sales rating's page (rating.html).
struct RatingPage {
  period P;
  std::string Period;
  std::span<const PeriodPreset> Periods = periodPresetList();
  std::string Kind;
  std::string Sort;  // "qty", "sum" or "profit"
  bool SP = false;
  bool Run = false;
  int64_t UserF = 0;
  std::optional<std::string> UserName;
  std::vector<saleOpt> Users;
  RatingList List;
};
TPL_FIELDS(RatingPage, P, Period, Periods, Kind, Sort, SP, Run, UserF, UserName, Users, List)

inline constexpr const char* kTitleSales = "Отчёт продаж";
inline constexpr const char* kTitleRating = "Рейтинг продаж";

// The markup over purchase: (retail − purchase) × 10000 / purchase rounded
// half away from zero, over 100; exactly 100 when the purchase price is 0.
double markupPct(int64_t retail, int64_t purchase);

// The lines of posted sales and returns of the period whose goods item is a
// service (`services`) or not; each filter id applies when above 0.
Result<SaleLinesResult> saleLines(db::Execer& ex, int64_t tenantID, std::string_view from,
                                  std::string_view to, bool services, int64_t user,
                                  int64_t supplier, int64_t buyer);
// The rating of the same lines without supplier or buyer filter: one row
// per goods item with its sums, by `sort` ("sum", "profit", else the
// quantity) highest first.
Result<std::vector<RatedGoods>> ratingRows(db::Execer& ex, int64_t tenantID, std::string_view from,
                                          std::string_view to, bool services, int64_t user,
                                          std::string_view sort);
// The posted sales and returns of the period, by date, time, id.
Result<SaleDocsResult> saleDocs(db::Execer& ex, int64_t tenantID, std::string_view from,
                                std::string_view to, int64_t user, int64_t buyer);
// Choice entries from a query selecting an id and a text; empty on failure.
std::vector<saleOpt> saleOpts(db::Execer& ex, std::string_view sql, db::Args args);
// What the dialog's supplier or buyer field (`role` "supplier" or "buyer")
// suggests for `q`: the counterparties with a posted supply or buy-in, or
// with a posted sale or return, matching `q`.
Result<std::vector<PersonChoice>> salePartners(db::Execer& ex, int64_t tenantID, std::string_view role,
                                               std::string_view q);

// GET /reports. A supplier or buyer typed into the dialog ("supplier_name",
// "buyer_name") without a pick counts as chosen when the text names one
// counterparty its field would offer.
void salesReport(App& app, Req& req, Res& res);
void salePartnersFind(App& app, Req& req, Res& res);  // GET /reports/partners ("role", "q")
void ratingReport(App& app, Req& req, Res& res);  // GET /reports/rating
