#include "import/excel.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/search.h"
#include "catalogue/search_index.h"
#include "core/db.h"
#include "core/units.h"
#include "import/parse.h"
#include "import/run_lock.h"
#include "import/stock.h"
#include "import/upsert.h"

namespace {

constexpr const char* kNoRows =
    "в листе «%s» нет строк с товарами (нужна строка заголовков и хотя бы одна строка данных)";
constexpr const char* kNoHeader =
    "не нашёл строку заголовков: нужна колонка «Наименование» (ещё понимаю: Штрихкод, Артикул, "
    "Категория, Цена, Закуп, Количество, Состояние, Гарантия, Комментарий, Бренд, Модель, Память, "
    "Цвет)";
constexpr const char* kColumns = "Лист «%s», заголовки в строке %d, узнаны колонки: %s.";
constexpr const char* kRowFailed = "строка %d «%s»";
constexpr const char* kTotals = "Товары из Excel: новых %d, обновлено %d, пустых строк %d.";
constexpr const char* kGoodsCounter = "товары";
constexpr const char* kSource = "Excel";
constexpr const char* kAuditAction = "import_excel";

// The header rows looked at, from the top.
constexpr size_t kHeaderRows = 10;

enum Field {
  Name, Barcode, Article, Category, Price, Purchase, Qty, Condition, Warranty, Comment, Color,
  Storage, Model, Brand, kFields
};

struct FieldWords {
  const char* key;
  std::vector<std::string_view> words;
};

const std::array<FieldWords, kFields>& excelHeaders() {
  static const std::array<FieldWords, kFields> h = {{
      {"name", {"наименование", "название", "товар", "name"}},
      {"barcode", {"штрихкод", "штрих-код", "штрих код", "ean", "barcode", "код"}},
      {"article", {"артикул", "article", "sku"}},
      {"category", {"категория", "группа", "раздел", "category"}},
      {"price", {"цена", "розница", "розничная", "price"}},
      {"purchase", {"закуп", "закупка", "закупочная", "себестоимость", "purchase", "cost"}},
      {"qty", {"кол-во", "количество", "остаток", "qty", "quantity"}},
      {"condition", {"состояние", "condition"}},
      {"warranty", {"гарантия", "warranty"}},
      {"comment", {"комментарий", "примечание", "comment"}},
      {"color", {"цвет", "color"}},
      {"storage", {"память", "накопитель", "storage"}},
      {"model", {"модель", "model"}},
      {"brand", {"бренд", "производитель", "brand"}},
  }};
  return h;
}

// "цена", "цена, руб" and "цена розничная" name the price.
bool names(const FieldWords& f, std::string_view cell) {
  for (std::string_view w : f.words) {
    if (cell == w) return true;
    if (cell.size() > w.size() && cell.substr(0, w.size()) == w &&
        (cell[w.size()] == ' ' || cell[w.size()] == ','))
      return true;
  }
  return false;
}

using ExcelColumns = std::array<int, kFields>;  // -1: no column

ExcelColumns headerColumns(const xlsx::Row& row) {
  ExcelColumns cols;
  cols.fill(-1);
  for (size_t c = 0; c < row.size(); ++c) {
    std::string cell = lowerText(trimSpace(row[c]));
    for (int f = 0; f < kFields; ++f)
      if (cols[f] < 0 && names(excelHeaders()[f], cell)) cols[f] = static_cast<int>(c);
  }
  return cols;
}

// Column `c` of the row without its outer blanks; empty where the row has none.
std::string_view cellText(const xlsx::Row& row, int c) {
  if (c < 0 || static_cast<size_t>(c) >= row.size()) return {};
  return trimSpace(row[static_cast<size_t>(c)]);
}

std::string collapseSpace(std::string_view s) {
  static const RE2 space(R"(\s+)");
  std::string out(s);
  RE2::GlobalReplace(&out, space, " ");
  return out;
}

// Thousands separated by a no-break or narrow no-break space, as a
// spreadsheet formats them, would otherwise read as no number at all.
std::string plainSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\xC2\xA0") == 0) {
      out += ' ';
      ++i;
    } else if (s.compare(i, 3, "\xE2\x80\xAF") == 0) {
      out += ' ';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The quantity of a stock cell; 0 loads nothing.
Result<int64_t> stockQty(std::string_view cell) {
  std::string q;
  for (char c : plainSpaces(cell))
    if (c != ' ') q += c;
  if (q.empty() || q == "0") return 0;
  // "0,0" is a zero too, and so is a quantity too small to count.
  if (auto t = tryParseQty(q); t && *t == 0) return 0;
  return parseQtyChecked(q);
}

std::string conditionOf(std::string_view cell, const std::string& parsed) {
  if (cell.empty()) return parsed;
  std::string c = lowerText(cell);
  return c.rfind("нов", 0) == 0 || c == "new" ? "new" : "used";
}

}  // namespace

Status importExcel(App& app, int64_t tenantID, int64_t userID, const xlsx::Workbook& workbook,
                   ExcelStock stock, ImportLog& log) {
  std::string sheet = workbook.sheets().empty() ? std::string() : workbook.sheets()[0];
  std::vector<xlsx::Row> rows = TRY(workbook.rows(sheet));
  if (rows.size() < 2) return Error::invalid(fillFormat(kNoRows, {sheet}));

  size_t header = rows.size();
  ExcelColumns cols;
  for (size_t r = 0; r < rows.size() && r < kHeaderRows; ++r) {
    cols = headerColumns(rows[r]);
    if (cols[Name] >= 0) {
      header = r;
      break;
    }
  }
  if (header == rows.size()) return Error::invalid(kNoHeader);
  std::vector<std::string> found;
  for (int f = 0; f < kFields; ++f)
    if (cols[f] >= 0) found.push_back(excelHeaders()[f].key);
  std::sort(found.begin(), found.end());
  std::string joined;
  for (const std::string& k : found) joined += (joined.empty() ? "" : ", ") + k;
  log.say(kColumns, {sheet, std::to_string(header + 1), joined});

  // The rows with a name are the goods it writes: enough of them hold the
  // search's index until the end.
  size_t named = 0;
  for (size_t r = header + 1; r < rows.size(); ++r) named += !cellText(rows[r], cols[Name]).empty();

  auto running = importRunLock();
  Status st = db::inTx(app.db, [&](db::Tx& tx) -> Status {
    const bool bulk = TRY(holdSearchIndexFor(tx, named));
    ImportCache cache = TRY(importCache(tx, tenantID));
    std::map<std::string, int64_t> categoryCache;
    std::map<int64_t, std::set<std::string>> codesOf;
    std::vector<StockLine> lines;
    int64_t inserted = 0, updated = 0, empty = 0;

    for (size_t r = header + 1; r < rows.size(); ++r) {
      const xlsx::Row& row = rows[r];
      auto cell = [&](Field f) { return std::string(cellText(row, cols[f])); };
      std::string name = collapseSpace(cell(Name));
      if (name.empty()) {
        ++empty;
        continue;
      }
      std::string rowName = fillFormat(kRowFailed, {std::to_string(r + 1), name});

      std::string categoryCell = cell(Category);
      std::string categoryKey = lowerText(categoryCell);
      int64_t category = 0;
      if (auto it = categoryCache.find(categoryKey); it != categoryCache.end()) {
        category = it->second;
      } else {
        size_t start = 0;
        while (start <= categoryCell.size()) {
          size_t slash = categoryCell.find('/', start);
          if (slash == std::string::npos) slash = categoryCell.size();
          std::string_view part =
              trimSpace(std::string_view(categoryCell).substr(start, slash - start));
          if (!part.empty()) {
            auto id = categoryByName(tx, tenantID, category, part);
            if (!id) return id.err().wrap(rowName);
            category = *id;
          }
          start = slash + 1;
        }
        if (category == 0) {
          auto id = categoryByName(tx, tenantID, 0, "");
          if (!id) return id.err().wrap(rowName);
          category = *id;
        }
        categoryCache.emplace(categoryKey, category);
      }

      ParsedName parsed = parseGoodsName(name);
      for (auto [field, code] : {std::pair{Brand, "brand"}, std::pair{Model, "model"},
                                 std::pair{Storage, "storage"}, std::pair{Color, "color"}}) {
        std::string v = cell(field);
        if (!v.empty()) parsed.attrs[code] = v;
      }
      for (const auto& [code, value] : parsed.attrs) codesOf[category].insert(code);

      ImportGoods g;
      g.Name = name;
      g.Barcode = cell(Barcode);
      if (g.Barcode.size() > 1 && g.Barcode.ends_with(".0")) g.Barcode.resize(g.Barcode.size() - 2);
      g.Article = cell(Article);
      g.Comment = cell(Comment);
      g.Condition = conditionOf(cell(Condition), parsed.condition);
      g.Warranty = cell(Warranty);
      g.CategoryID = category;
      auto price = parseMoneyChecked(plainSpaces(cell(Price)));
      if (!price) return price.err().wrap(rowName);
      auto purchase = parseMoneyChecked(plainSpaces(cell(Purchase)));
      if (!purchase) return purchase.err().wrap(rowName);
      g.Price = *price;
      g.Purchase = *purchase;
      // The quantity column matters only when the stock is loaded.
      auto qty = stock == ExcelStock::Load ? stockQty(cell(Qty)) : Result<int64_t>(int64_t{0});
      if (!qty) return qty.err().wrap(rowName);
      g.Attrs = std::move(parsed.attrs);
      auto up = upsertGoods(tx, cache, g);
      if (!up) return up.err().wrap(rowName);
      ++(up->inserted ? inserted : updated);

      if (stock == ExcelStock::Load) {
        if (*qty != 0) lines.push_back({up->id, *qty, g.Purchase, g.Price});
      }
    }

    for (const auto& [category, codes] : codesOf) ensureAttrs(tx, category, codes);
    log.add(kGoodsCounter, inserted + updated);
    log.say(kTotals, {std::to_string(inserted), std::to_string(updated), std::to_string(empty)});
    if (stock == ExcelStock::Load) {
      TRY(stockDocument(app, tx, tenantID, userID, kSource, lines, log));
    }
    if (bulk) TRY(releaseSearchIndex(tx));
    db::audit(tx, tenantID, userID, kAuditAction, sheet);
    return {};
  });
  // A catalogue arrives at once: plan with it from now on.
  if (st) db::keepStatistics(app.db);
  return st;
}
