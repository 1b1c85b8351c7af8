// The Excel goods import end to end: real workbooks, the real database.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "catalogue/goods_list.h"
#include "catalogue/search_index.h"
#include "core/db.h"
#include "core/utf8.h"
#include "harness/harness.h"
#include "import/excel.h"
#include "import/workbook.h"

namespace {

using namespace workbook_test;
using testing_zz::TestServer;

const char* const kNBSP = "\xC2\xA0";
const char* const kNNBSP = "\xE2\x80\xAF";

class ExcelImportTest : public ::testing::Test {
 protected:
  TestServer srv;
  int64_t user = srv.addUser("importer", "settings");

  int64_t scalar(const std::string& sql, db::Args args = {}) { return srv.scalar(sql, std::move(args)); }
  std::string text(const std::string& sql, db::Args args = {}) { return srv.text(sql, std::move(args)); }
  Status import(const std::string& bytes, ExcelStock stock, ImportLog& log) {
    auto wb = xlsx::Workbook::open(bytes);
    if (!wb) return std::move(wb).takeError();
    return importExcel(srv.app(), 1, user, *wb, stock, log);
  }
  // Everything an import may write, to see that a refused one wrote nothing.
  std::string snapshot() {
    return text(
        "SELECT (SELECT count(*) || '/' || coalesce(sum(qty), 0) FROM goods) || ' ' || "
        "(SELECT count(*) FROM categories) || ' ' || (SELECT count(*) FROM category_attrs) || ' ' "
        "|| (SELECT count(*) FROM warranties) || ' ' || (SELECT count(*) FROM documents) || ' ' || "
        "(SELECT count(*) FROM lots) || ' ' || (SELECT count(*) FROM audit WHERE action = "
        "'import_excel')");
  }
  std::string goodsField(const std::string& column, const std::string& name) {
    return text("SELECT " + column + " FROM goods WHERE name = ?", {name});
  }
};

const std::vector<Cell> kHeader = {"Наименование", "Код товара", "Категория", "Цена, руб",
                                   "Закупочная цена", "Количество", "Состояние", "Гарантия",
                                   "Бренд", "Цвет", "Комментарий", "Артикул", "Цена"};

Rows shopRows(const std::string& redmiName, const std::string& redmiPrice) {
  return {
      {"Прайс магазина на декабрь"},
      {},
      kHeader,
      {redmiName, "4601234567890.0", "Смартфоны / Xiaomi", redmiPrice,
       std::string("12") + kNBSP + "000", "2", "Новый", "Гарантия 1 мес.", "Xiaomi", "", "", "A-1",
       "999"},
      {"Apple iPhone 12 4/128 чёрный б/у", "", "Смартфоны/Apple", 50000, "", "1 500", "", "", "",
       "синий"},
      {},
      {"Чехол 64/128", "4601111111111", "///", "abc", "", "-3", "б.у."},
      {"Кабель", "", "", std::string("1") + kNNBSP + "200", "", "0,0", "восстановленный", "", "",
       "", "в коробке"},
      {"Зарядка", "", "", "", "", "abc"},
      {"Наушники", "", "", "", "", "0"},
  };
}

TEST_F(ExcelImportTest, AWorkbookBringsGoodsAndStockAndASecondRunUpdatesThem) {
  std::string first = xlsxBytes({{"Товары", shopRows("Redmi Note 12 8/256", "15 990,50")}});
  ImportLog log;
  Status st = import(first, ExcelStock::Load, log);
  ASSERT_TRUE(st) << st.error();
  ASSERT_GE(log.Lines.size(), 3u);
  EXPECT_EQ(log.Lines[0],
            "Лист «Товары», заголовки в строке 3, узнаны колонки: article, barcode, brand, "
            "category, color, comment, condition, name, price, purchase, qty, warranty.");
  EXPECT_EQ(log.Lines[1], "Товары из Excel: новых 6, обновлено 0, пустых строк 1.");
  int64_t number = scalar("SELECT number FROM documents WHERE dtype = 'supply'");
  EXPECT_EQ(log.Lines[2], "Остатки загружены документом Поступление №" + std::to_string(number) +
                              " «Остатки из Excel»: 4 позиций на 24 000,00 ₽ по закупу.");
  EXPECT_EQ(log.Count["товары"], 6);
  EXPECT_EQ(log.Count["остатки (позиций)"], 4);

  // The row with its own cells: barcode without ".0", prices with no-break
  // spaces, the brand cell, the path of categories, the condition cell.
  const std::string redmi = "Redmi Note 12 8/256";
  EXPECT_EQ(goodsField("barcode", redmi), "4601234567890");
  EXPECT_EQ(goodsField("price", redmi), "1599050");
  EXPECT_EQ(goodsField("purchase", redmi), "1200000");
  EXPECT_EQ(goodsField("article", redmi), "A-1");
  EXPECT_EQ(goodsField("condition", redmi), "new");
  EXPECT_EQ(goodsField("attrs", redmi),
            R"({"brand":"Xiaomi","model":"Redmi Note 12","ram":"8 ГБ","storage":"256 ГБ"})");
  EXPECT_EQ(goodsField("label_text", redmi), "8 ГБ / 256 ГБ");
  EXPECT_EQ(goodsField("qty", redmi), "2000");
  EXPECT_EQ(text("SELECT p.name || '/' || c.name FROM goods g JOIN categories c ON c.id = "
                 "g.category_id JOIN categories p ON p.id = c.parent_id WHERE g.name = ?",
                 {redmi}),
            "Смартфоны/Xiaomi");
  EXPECT_EQ(text("SELECT w.name FROM goods g JOIN warranties w ON w.id = g.warranty_id WHERE "
                 "g.name = ?",
                 {redmi}),
            "Гарантия 1 мес.");

  // The parser's condition, a colour cell over the parsed colour, an
  // in-store barcode, the same parent category reused.
  const std::string iphone = "Apple iPhone 12 4/128 чёрный б/у";
  EXPECT_EQ(goodsField("condition", iphone), "used");
  EXPECT_EQ(goodsField("attrs", iphone),
            R"({"brand":"Apple","color":"синий","model":"iPhone 12","ram":"4 ГБ","storage":"128 ГБ"})");
  EXPECT_EQ(goodsField("price", iphone), "5000000");
  EXPECT_EQ(goodsField("qty", iphone), "1500000");
  EXPECT_EQ(goodsField("substr(barcode, 1, 3) || length(barcode)", iphone), "20013");
  EXPECT_EQ(scalar("SELECT count(*) FROM categories WHERE name = 'Смартфоны' AND deleted = 0"), 1);

  // Slashes alone: no category but "Без категории"; "-3" and "abc" load one
  // unit, zeros written any way load nothing.
  EXPECT_EQ(text("SELECT c.name FROM goods g JOIN categories c ON c.id = g.category_id WHERE "
                 "g.name = 'Чехол 64/128'"),
            "Без категории");
  EXPECT_EQ(goodsField("condition", "Чехол 64/128"), "used");
  EXPECT_EQ(goodsField("price", "Чехол 64/128"), "0");
  EXPECT_EQ(goodsField("qty", "Чехол 64/128"), "1000");
  EXPECT_EQ(goodsField("qty", "Зарядка"), "1000");
  EXPECT_EQ(goodsField("qty", "Кабель"), "0");
  EXPECT_EQ(goodsField("qty", "Наушники"), "0");
  EXPECT_EQ(goodsField("price", "Кабель"), "120000");
  EXPECT_EQ(goodsField("condition", "Кабель"), "used");
  EXPECT_EQ(goodsField("comment", "Кабель"), "в коробке");
  EXPECT_EQ(scalar("SELECT count(*) FROM lots"), 4);
  EXPECT_EQ(scalar("SELECT count(*) FROM lots WHERE qty <= 0"), 0);

  // The categories that received goods got the attributes of their goods.
  EXPECT_EQ(text("SELECT group_concat(a.code, ',') FROM (SELECT a.code FROM category_attrs a "
                 "JOIN categories c ON c.id = a.category_id WHERE c.name = 'Apple' ORDER BY "
                 "a.sort) a"),
            "brand,model,ram,storage,color");
  EXPECT_EQ(text("SELECT group_concat(a.code, ',') FROM (SELECT a.code FROM category_attrs a "
                 "JOIN categories c ON c.id = a.category_id WHERE c.name = 'Без категории' "
                 "ORDER BY a.sort) a"),
            "model,storage");
  EXPECT_EQ(text("SELECT ref FROM audit WHERE action = 'import_excel'"), "Товары");

  // The second run: found by barcode (with a new name) and by name; the
  // stock is refused while the first supply stays posted.
  std::string second =
      xlsxBytes({{"Товары", shopRows("Redmi Note 12 Pro 8/256", std::string("16") + kNBSP + "990")}});
  ImportLog again;
  st = import(second, ExcelStock::Load, again);
  ASSERT_TRUE(st) << st.error();
  ASSERT_EQ(again.Lines.size(), 3u);
  EXPECT_EQ(again.Lines[1], "Товары из Excel: новых 0, обновлено 6, пустых строк 1.");
  EXPECT_EQ(again.Lines[2].rfind("Остатки не загружены: они уже загружены документом Поступление №" +
                                     std::to_string(number) + " (Остатки из Excel).",
                                 0),
            0u)
      << again.Lines[2];
  EXPECT_EQ(scalar("SELECT count(*) FROM goods WHERE name = ?", {redmi}), 0);
  EXPECT_EQ(goodsField("price", "Redmi Note 12 Pro 8/256"), "1699000");
  EXPECT_EQ(goodsField("qty", "Redmi Note 12 Pro 8/256"), "2000");
  EXPECT_EQ(scalar("SELECT count(*) FROM goods WHERE tenant_id = 1"), 6);
  EXPECT_EQ(scalar("SELECT count(*) FROM documents"), 1);

  // Without the stock switch the quantities are not looked at.
  ImportLog third;
  ASSERT_TRUE(import(second, ExcelStock::Skip, third));
  EXPECT_EQ(third.Lines.size(), 2u);
  EXPECT_EQ(scalar("SELECT count(*) FROM warranties WHERE name = 'Гарантия 1 мес.'"), 1);
}

TEST_F(ExcelImportTest, HeaderCellsNameTheirColumns) {
  struct {
    std::vector<Cell> header;
    const char* columns;
  } cases[] = {
      {{"Товар", "Цена закупки"}, "name, price"},
      {{"Наименование", "Закупочная цена", "ЦЕНА"}, "name, price, purchase"},
      {{"Код товара", "Название товара", "Штрих код"}, "barcode, name"},
      {{"Производитель", "name", "Память, ГБ", "кол-во", "Цветность"}, "brand, name, qty, storage"},
  };
  for (const auto& c : cases) {
    ImportLog log;
    Status st = import(xlsxBytes({{"Лист1", {c.header, {"Чехол", "1", "2", "3", "4"}}}}),
                       ExcelStock::Skip, log);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(log.Lines[0], std::string("Лист «Лист1», заголовки в строке 1, узнаны колонки: ") +
                                c.columns + ".");
  }
  // Two price columns: the left one counts.
  ImportLog log;
  ASSERT_TRUE(import(xlsxBytes({{"Лист1", {{"Наименование", "Цена", "Цена"}, {"Шнур", "10", "20"}}}}),
                     ExcelStock::Skip, log));
  EXPECT_EQ(goodsField("price", "Шнур"), "1000");
}

TEST_F(ExcelImportTest, RefusedWorkbooksWriteNothing) {
  std::string before = snapshot();
  Rows noHeader(10, std::vector<Cell>{"Прайс"});
  noHeader.push_back({"Наименование"});
  noHeader.push_back({"Чехол"});
  std::string truncated = xlsxBytes({{"Лист1", {{"Наименование"}, {"Чехол"}}}});
  truncated.resize(truncated.size() - 200);
  struct {
    const char* what;
    std::string bytes;
    const char* error;  // the whole text, or "" for any
  } cases[] = {
      {"empty sheet", xlsxBytes({{"Пустой", {}}}),
       "в листе «Пустой» нет строк с товарами (нужна строка заголовков и хотя бы одна строка "
       "данных)"},
      {"header only", xlsxBytes({{"Лист1", {{"Наименование"}}}}), ""},
      {"header beyond row 10", xlsxBytes({{"Лист1", noHeader}}),
       "не нашёл строку заголовков: нужна колонка «Наименование» (ещё понимаю: Штрихкод, Артикул, "
       "Категория, Цена, Закуп, Количество, Состояние, Гарантия, Комментарий, Бренд, Модель, "
       "Память, Цвет)"},
      {"truncated", truncated, ""},
  };
  for (const auto& c : cases) {
    ImportLog log;
    Status st = import(c.bytes, ExcelStock::Load, log);
    ASSERT_FALSE(st) << c.what;
    if (*c.error) {
      EXPECT_EQ(st.error(), c.error) << c.what;
    }
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

// A stray byte in a cell reads as U+FFFD, in the goods name as in the
// attributes parsed from it and in the category, so none of them holds
// bytes that are no UTF-8.
TEST_F(ExcelImportTest, BytesThatAreNoUTF8BecomeReplacementCharactersEverywhere) {
  const std::string R = "\xEF\xBF\xBD";
  auto cell = [](const std::string& text) { return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>"; };
  std::string sheet = sheetXML("<row r=\"1\">" + cell("Наименование") + cell("Цвет") + cell("Категория") +
                               "</row><row r=\"2\">" + cell("Redmi Note 12 \xFF 8/256") + cell("син\xD0ий") +
                               cell("Смартфоны / \xC0\xAF") + "</row>");
  ImportLog log;
  Status st = import(zipOf(bookParts(sheet)), ExcelStock::Skip, log);
  ASSERT_TRUE(st) << st.error();
  const std::string name = "Redmi Note 12 " + R + " 8/256";
  EXPECT_EQ(scalar("SELECT count(*) FROM goods WHERE name = ?", {name}), 1);
  EXPECT_NE(goodsField("attrs", name).find("\"color\":\"син" + R + "ий\""), std::string::npos)
      << goodsField("attrs", name);
  EXPECT_EQ(text("SELECT c.name FROM goods g JOIN categories c ON c.id = g.category_id WHERE g.name = ?", {name}),
            R + R);
  for (const char* column : {"name", "attrs", "label_text", "barcode", "article", "comment"})
    EXPECT_TRUE(isValidUTF8(goodsField(column, name))) << column;
}

TEST_F(ExcelImportTest, ARowThatFailsRollsTheWholeImportBack) {
  ASSERT_TRUE(srv.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON goods WHEN NEW.name = 'Сломанный' "
                            "BEGIN SELECT RAISE(ABORT, 'отказ'); END"));
  std::string before = snapshot();
  ImportLog log;
  Status st = import(xlsxBytes({{"Лист1", {{"Наименование", "Категория", "Кол-во"},
                                           {"Целый", "Новая группа", "5"},
                                           {"Сломанный", "Новая группа", "1"}}}}),
                     ExcelStock::Load, log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("строка 3 «Сломанный»: ", 0), 0u) << st.error();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(log.Lines.size(), 1u);
}

// What the goods index holds: the full-text terms with their goods, and
// each word's count and bound.
struct IndexState {
  std::set<std::pair<std::string, int64_t>> terms;
  std::map<std::string, std::pair<int64_t, std::string>> words;
};

IndexState indexState(db::Execer& ex) {
  IndexState k;
  EXPECT_TRUE(ex.exec("CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, goods_fts, 'instance')"));
  EXPECT_TRUE(ex.each("SELECT term, doc FROM temp.terms", {}, [&](const db::Row& r) {
    k.terms.emplace(r.s(0), r.i(1));
    return true;
  }));
  EXPECT_TRUE(ex.exec("DROP TABLE temp.terms"));
  EXPECT_TRUE(ex.each("SELECT word, n, low FROM goods_words", {}, [&](const db::Row& r) {
    k.words[r.s(0)] = {r.i(1), r.s(2)};
    return true;
  }));
  return k;
}

// A bulk import into a catalogue with goods of its own: new rows, rows that
// rename goods found by barcode, a barcode twice (an item inserted and then
// updated in the same run), and one of the shop's goods deleted meanwhile.
class ExcelBulkImportTest : public ExcelImportTest {
 protected:
  // `shop` goods named "Товар магазина N" with barcodes 2900000000000 + N.
  void fillShop(int64_t shop) {
    auto tx = srv.db().begin();
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db::dropSearchTriggers(*tx));
    ASSERT_TRUE(tx->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "INSERT INTO goods(uuid, tenant_id, name, barcode, article, category_id, qty) "
        "SELECT 'shop-' || i, 1, 'Товар магазина ' || i, 2900000000000 + i, 'ART-' || i, "
        "(SELECT min(id) FROM categories WHERE tenant_id = 1), 0 FROM n",
        {shop}));
    ASSERT_TRUE(db::rebuildSearchIndex(*tx));
    ASSERT_TRUE(tx->commit());
  }
  // `renamed` rows renaming the shop's first goods by their barcodes,
  // `fresh` new rows "Новинка Квазар N" (`broken` among them), then a new
  // row's barcode again.
  std::string workbook(int64_t fresh, int64_t renamed, const std::string& broken = "") {
    Rows rows = {{"Наименование", "Штрихкод", "Категория", "Количество"}};
    for (int64_t i = 1; i <= renamed; ++i)
      rows.push_back({"Переименован Пульсар " + std::to_string(i), std::to_string(2900000000000 + i), "", "0"});
    for (int64_t i = 1; i <= fresh; ++i)
      rows.push_back({"Новинка Квазар " + std::to_string(i), std::to_string(4700000000000 + i), "Новая группа", "1"});
    rows.push_back({"Новинка Квазар дважды", std::to_string(4700000000001), "Новая группа", "1"});
    if (!broken.empty()) rows.insert(rows.begin() + static_cast<long>(rows.size() / 2), {broken, "", "", "1"});
    return xlsxBytes({{"Лист1", rows}});
  }
  // The index differs from what building it anew from the goods makes
  // (bounds may lag below the names), or a trigger is missing or left.
  void expectIndexWhole(const std::string& what) {
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'goods_terms_%'"), 3)
        << what;
    auto tx = srv.db().begin();
    ASSERT_TRUE(tx) << tx.error();
    // The writer's own schema, where a hold would be left.
    auto left = tx->scalar("SELECT count(*) FROM sqlite_temp_master");
    ASSERT_TRUE(left) << left.error();
    EXPECT_EQ(*left, 0) << what;
    const IndexState kept = indexState(*tx);
    ASSERT_TRUE(db::rebuildSearchIndex(*tx));
    const IndexState made = indexState(*tx);
    tx->rollback();
    EXPECT_GT(made.terms.size(), 1000u) << what;
    EXPECT_TRUE(kept.terms == made.terms) << what << ": " << kept.terms.size() << " terms kept, " << made.terms.size()
                                          << " made anew";
    ASSERT_EQ(kept.words.size(), made.words.size()) << what;
    for (const auto& [word, m] : made.words) {
      auto it = kept.words.find(word);
      ASSERT_NE(it, kept.words.end()) << what << ": " << word;
      EXPECT_EQ(it->second.first, m.first) << what << ": goods counted for «" << word << "»";
      EXPECT_LE(it->second.second, m.second) << what << ": the bound of «" << word << "» above its names";
    }
  }
  std::set<std::string> found(const std::string& q) {
    auto list = goodsSearch(srv.db(), 1, GoodsDeleted::Hide, q, "", {});
    EXPECT_TRUE(list) << list.error();
    std::set<std::string> names;
    if (list) {
      for (const Goods& g : *list) names.insert(g.Name);
    }
    return names;
  }
};

TEST_F(ExcelBulkImportTest, ABulkImportLeavesTheIndexWholeAndFindsWhatItWrote) {
  struct Case {
    const char* what;
    int64_t shop;  // the catalogue before
    bool caughtUp;  // the goods written brought into the index, else the index built anew
  };
  const int64_t bulk = static_cast<int64_t>(kSearchBulkRows);
  for (const Case& c : {Case{"into a small catalogue", 50, false},
                        Case{"into a larger catalogue", 5 * bulk, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(srv.db().exec("DELETE FROM goods"));
    fillShop(c.shop);
    // The shop's last goods item deleted in the same transaction.
    ASSERT_TRUE(srv.db().exec("CREATE TRIGGER drop_last AFTER INSERT ON goods WHEN NEW.name = 'Новинка Квазар 2' "
                              "BEGIN DELETE FROM goods WHERE uuid = 'shop-" + std::to_string(c.shop) + "'; END"));
    ImportLog log;
    ASSERT_TRUE(import(workbook(bulk, 40), ExcelStock::Skip, log));
    ASSERT_TRUE(srv.db().exec("DROP TRIGGER drop_last"));
    const int64_t written = bulk + 40 + 2;
    EXPECT_EQ(written < scalar("SELECT max(id) FROM goods") / static_cast<int64_t>(kSearchRebuildShare), c.caughtUp);
    expectIndexWhole(c.what);
    EXPECT_TRUE(found("Квазар 1999").count("Новинка Квазар 1999"));
    EXPECT_TRUE(found("Квазар дважды").count("Новинка Квазар дважды"));
    EXPECT_TRUE(found("Пульсар 7").count("Переименован Пульсар 7"));
    EXPECT_TRUE(found("магазина 45").count("Товар магазина 45"));
    EXPECT_TRUE(found(std::to_string(2900000000000 + c.shop)).empty()) << "the deleted goods item";
    // Limits that never choose the scan: the index itself is what is checked.
    auto bound = goodsSearchBound(srv.db(), "Квазар 1999", SearchLimits{.scanGoods = 0, .fetchRows = 0});
    ASSERT_TRUE(bound);
    EXPECT_NE(bound->kind, GoodsSearchBound::Kind::Scan) << "the index is read";
  }
}

TEST_F(ExcelBulkImportTest, ABulkImportThatFailsMidwayLeavesTheIndexAsItWas) {
  fillShop(5 * static_cast<int64_t>(kSearchBulkRows));
  ASSERT_TRUE(srv.db().exec("CREATE TRIGGER refuse BEFORE INSERT ON goods WHEN NEW.name = 'Сломанный' "
                            "BEGIN SELECT RAISE(ABORT, 'отказ'); END"));
  const std::string before = snapshot();
  ImportLog log;
  ASSERT_FALSE(import(workbook(static_cast<int64_t>(kSearchBulkRows), 40, "Сломанный"), ExcelStock::Load, log));
  EXPECT_EQ(snapshot(), before);
  expectIndexWhole("after the rollback");
  EXPECT_TRUE(found("Квазар").empty());
  EXPECT_TRUE(found("магазина 17").count("Товар магазина 17"));
  // The next import keeps the index again.
  ASSERT_TRUE(srv.db().exec("DROP TRIGGER refuse"));
  ASSERT_TRUE(import(workbook(static_cast<int64_t>(kSearchBulkRows), 40), ExcelStock::Load, log));
  expectIndexWhole("after the next import");
  EXPECT_TRUE(found("Пульсар 7").count("Переименован Пульсар 7"));
}

}  // namespace
