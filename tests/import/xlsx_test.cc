// The workbook reader: cells of real workbooks as texts, and broken or
// hostile files refused with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "import/workbook.h"
#include "import/xlsx/xlsx.h"

namespace {

using namespace workbook_test;
using RowsRead = std::vector<xlsx::Row>;

// Opens the bytes under the given limits and returns the first sheet's rows. An open error is
// passed on unchanged, and a workbook with no sheets becomes an Invalid error, so callers see a
// single error path.
Result<RowsRead> firstSheet(const std::string& bytes, xlsx::Limits limits = {}) {
  auto wb = xlsx::Workbook::open(bytes, limits);
  if (!wb) return std::move(wb).takeError();
  if (wb->sheets().empty()) return Error::invalid("no sheets");
  return wb->rows(wb->sheets()[0]);
}

TEST(WorkbookReader, ReadsSheetsRowsAndCellsAsTexts) {
  // Each book is written once with a shared-strings table and once with inline strings, and both
  // must give the same rows.
  for (bool inlineStrings : {false, true}) {
    std::string bytes = xlsxBytes({{"Остатки", {{"Прайс на декабрь"},
                                           {},
                                           {"Наименование", "Штрихкод", "", "Цена"},
                                           {"Чехол «Кожа»", 4601234567890.0, "", 1500.5},
                                           {"", "", "только C"}}},
                              {"Второй", {{"x"}}}},
                             inlineStrings);
    auto wb = xlsx::Workbook::open(bytes);
    ASSERT_TRUE(wb) << wb.error();
    // Sheet names come back in the order the book lists them; sorted, "Второй" would come first.
    EXPECT_EQ(wb->sheets(), (std::vector<std::string>{"Остатки", "Второй"}));
    auto rows = wb->rows("Остатки");
    ASSERT_TRUE(rows) << rows.error();
    // A whole number reads without a decimal point or exponent (4601234567890.0 reads
    // "4601234567890"), and a fraction keeps its digits (1500.5 reads "1500.5"). An empty row
    // stays an empty vector, and blank cells before a value come back as empty texts.
    EXPECT_EQ(*rows, (RowsRead{{"Прайс на декабрь"},
                               {},
                               {"Наименование", "Штрихкод", "", "Цена"},
                               {"Чехол «Кожа»", "4601234567890", "", "1500.5"},
                               {"", "", "только C"}}))
        << (inlineStrings ? "inline strings" : "shared strings");
    auto second = wb->rows("Второй");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (RowsRead{{"x"}}));
    // A sheet name the book does not have gives an error rather than no rows.
    EXPECT_FALSE(wb->rows("Третий"));
  }
}

TEST(WorkbookReader, ReadsRichTextInlineStringsAndPrefixedElements) {
  std::string shared =
      R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
      R"(<si><t>Цена</t></si>)"
      R"(<si><r><t>Смарт</t></r><r><rPr><b/></rPr><t xml:space="preserve">фон </t></r><rPh><t>x</t></rPh></si>)"
      R"(</sst>)";
  // The elements carry an x: prefix and the first row is numbered 2. The second cell and the
  // second row carry no r, so each takes its place from the one before it.
  std::string sheet =
      R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
      R"(<x:row r="2"><x:c r="B2" t="s"><x:v>1</x:v></x:c><x:c t="s"><x:v>0</x:v></x:c></x:row>)"
      R"(<x:row><x:c r="A3" t="inlineStr"><x:is><x:t>в строке</x:t></x:is></x:c>)"
      R"(<x:c r="C3" t="str"><x:v>формула</x:v></x:c><x:c r="D3" t="b"><x:v>1</x:v></x:c></x:row>)"
      R"(</x:sheetData></x:worksheet>)";
  auto rows = firstSheet(zipOf(bookParts(sheet, shared)));
  ASSERT_TRUE(rows) << rows.error();
  // Row 1 reads as empty because the sheet starts at row 2. The rich text's runs join into
  // "Смартфон ", keeping the preserved trailing space, while the rPh run is left out. The boolean
  // reads "1".
  EXPECT_EQ(*rows, (RowsRead{{}, {"", "Смартфон ", "Цена"}, {"в строке", "", "формула", "1"}}));
}

TEST(WorkbookReader, BrokenOrHostileFilesAreRefusedWithAMessage) {
  std::string good = xlsxBytes({{"Лист1", {{"Наименование"}, {"Чехол"}}}});
  // Two MiB of spaces, twice the 1 MiB maxBytes it is read under in the "zip bomb" case, so the
  // part unpacks past the limit while the zip stays small.
  std::string bomb(2 << 20, ' ');
  bomb = R"(<worksheet><sheetData><row r="1"><c t="inlineStr"><is><t>)" + bomb +
         "</t></is></c></row></sheetData></worksheet>";
  // Nested entities in the DOCTYPE; the case expects a refusal rather than an expansion.
  std::string laughs =
      R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]>)"
      R"(<worksheet><sheetData><row r="1"><c t="inlineStr"><is><t>&lol2;</t></is></c></row></sheetData></worksheet>)";
  // An entity that names a local file; the case expects a refusal instead of the file's text in
  // the cell.
  std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/passwd">]>)"
      R"(<worksheet><sheetData><row r="1"><c t="inlineStr"><is><t>&e;</t></is></c></row></sheetData></worksheet>)";
  auto sheet = [](const std::string& cells) {
    return "<worksheet><sheetData>" + cells + "</sheetData></worksheet>";
  };
  // Builds a complete book, then drops the part with the given name, so each such case lacks
  // exactly one part.
  auto withoutPart = [&](const std::string& name) {
    auto parts = bookParts(sheet(R"(<row r="1"><c t="inlineStr"><is><t>a</t></is></c></row>)"));
    std::erase_if(parts, [&](const auto& p) { return p.first == name; });
    return zipOf(parts);
  };
  // Each limit set lowers one limit, so an input of a few megabytes or about a hundred cells
  // crosses it.
  xlsx::Limits small;
  small.maxBytes = 1 << 20;
  xlsx::Limits fewCells;
  fewCells.maxCells = 100;
  xlsx::Limits littleMemory;
  littleMemory.maxHeld = 1 << 20;
  const std::string sharedCell = R"(<c t="s"><v>0</v></c>)";
  // The second argument of repeated is a length in bytes, so n times the cell's size yields n
  // cells, as the twenty cells read at the end confirm.
  auto sharedCells = [&](size_t n) { return sheet("<row>" + repeated(sharedCell, n * sharedCell.size()) + "</row>"); };
  const std::string bigCell = R"(<c t="inlineStr"><is><t>)" + repeated("x", 400000) + "</t></is></c>";
  // The workbook part itself gets a 3 MiB comment, so the list of sheets grows rather than a
  // sheet.
  auto bigBookList = [&] {
    auto parts = bookParts(sheet(R"(<row r="1"><c t="inlineStr"><is><t>a</t></is></c></row>)"));
    for (auto& [name, content] : parts)
      if (name == "xl/workbook.xml") content += "<!--" + repeated(" ", 3 << 20) + "-->";
    return zipOf(parts);
  };

  // "One row again and again" repeats the 12-byte row element to 12 × 1,048,577 bytes, which is
  // 1,048,577 copies of row 1. "One cell again and again" repeats the 11-byte A1 cell 101 times,
  // one past fewCells' 100. Both must be refused even though each names a single place.
  struct {
    const char* what;
    std::string bytes;
    // Cases with limits {} use the defaults. Under littleMemory's 1 MiB, the three 400,000-byte
    // cells hold 1.2 MB, and the 200 copies of one 10,000-byte shared string hold 2,000,000 bytes
    // although the table stores it once. The 2 MiB of 42-byte shared-string entries gives 49,932
    // strings of 26 letters, about 1.3 MB.
    xlsx::Limits limits;
  } cases[] = {
      {"not a zip", "Наименование;Цена\nЧехол;100\n", {}},
      {"empty file", "", {}},
      {"truncated", good.substr(0, good.size() / 2), {}},
      {"zip bomb", zipOf(bookParts(bomb)), small},
      {"too many cells", zipOf(bookParts(sheet(R"(<row r="1"><c r="CV1"><v>1</v></c></row>)"))),
       fewCells},
      {"too many rows", zipOf(bookParts(sheet(R"(<row r="101"><c><v>1</v></c></row>)"))), fewCells},
      {"entities", zipOf(bookParts(laughs)), {}},
      {"external entity", zipOf(bookParts(external)), {}},
      {"broken XML", zipOf(bookParts("<worksheet><sheetData><row>")), {}},
      {"no workbook part", withoutPart("xl/workbook.xml"), {}},
      {"no sheet part", withoutPart("xl/worksheets/sheet1.xml"), {}},
      {"shared string out of range",
       zipOf(bookParts(sheet(R"(<row r="1"><c t="s"><v>5</v></c></row>)"),
                       "<sst><si><t>a</t></si></sst>")),
       {}},
      {"shared strings missing",
       zipOf(bookParts(sheet(R"(<row r="1"><c t="s"><v>0</v></c></row>)"))), {}},
      {"bad cell address", zipOf(bookParts(sheet(R"(<row r="1"><c r="1A"><v>1</v></c></row>)"))),
       {}},
      {"row number beyond the sheet",
       zipOf(bookParts(sheet(R"(<row r="99999999"><c><v>1</v></c></row>)"))), {}},
      {"one row again and again", zipOf(bookParts(sheet(repeated(R"(<row r="1"/>)", 12 * 1'048'577)))), {}},
      {"one cell again and again",
       zipOf(bookParts(sheet(R"(<row r="1">)" + repeated(R"(<c r="A1"/>)", 11 * 101) + "</row>"))), fewCells},
      {"a text longer than a cell holds",
       zipOf(bookParts(sheet(R"(<row><c t="inlineStr"><is><t>)" + repeated("x", 2 << 20) + "</t></is></c></row>"))),
       {}},
      {"a shared string longer than a cell holds",
       zipOf(bookParts(sharedCells(1), "<sst><si><t>" + repeated("x", 2 << 20) + "</t></si></sst>")), {}},
      {"texts beyond the memory",
       zipOf(bookParts(sheet("<row>" + bigCell + bigCell + bigCell + "</row>"))), littleMemory},
      {"a long shared string in many cells",
       zipOf(bookParts(sharedCells(200), "<sst><si><t>" + repeated("x", 10000) + "</t></si></sst>")),
       littleMemory},
      {"many shared strings beyond the memory",
       zipOf(bookParts(sheet(R"(<row r="1"><c t="s"><v>0</v></c></row>)"),
                       "<sst>" + repeated("<si><t>abcdefghijklmnopqrstuvwxyz</t></si>", 2 << 20) + "</sst>")),
       littleMemory},
      {"a list of sheets of megabytes", bigBookList(), {}},
      {"an empty sheet part", zipOf(bookParts("")), {}},
      {"a part that breaks its declared encoding",
       zipOf(bookParts("<?xml version=\"1.0\" encoding=\"EUC-JP\"?>" +
                       sheet("<row><c t=\"inlineStr\"><is><t>\xD9\xFC\xD6\xE6\xFF\xFF</t></is></c></row>"))),
       {}},
  };
  // Every case must fail with an Invalid error that carries a message, never with another error
  // kind.
  for (const auto& c : cases) {
    auto rows = firstSheet(c.bytes, c.limits);
    ASSERT_FALSE(rows) << c.what;
    EXPECT_TRUE(rows.is(ErrorKind::Invalid)) << c.what;
    EXPECT_FALSE(rows.error().empty()) << c.what;
  }
  // Within the limits the same kind of sheet reads.
  auto fine = firstSheet(zipOf(bookParts(sheet(R"(<row r="3"><c r="C3"><v>1</v></c></row>)"))),
                         fewCells);
  ASSERT_TRUE(fine) << fine.error();
  // The sheet's one cell at C3 reads under fewCells as three rows, so the refusals above come from
  // size.
  EXPECT_EQ(fine->size(), 3u);
  auto shared =
      firstSheet(zipOf(bookParts(sharedCells(20), "<sst><si><t>" + repeated("x", 10000) + "</t></si></sst>")),
                 littleMemory);
  // Twenty copies of the 10,000-byte string are 200,000 bytes, inside littleMemory's 1 MiB, where
  // two hundred copies were refused.
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->at(0).size(), 20u);
}

// A stray byte in a cell is one replaced character, read the same way as
// everywhere else (validUTF8), wherever the pieces the sheet is read in
// happen to break; a part in another declared encoding is decoded.
TEST(WorkbookReader, BytesThatAreNoUTF8ReadAsReplacementCharacters) {
  // R is the replacement character each bad piece is expected to become.
  const std::string R = "\xEF\xBF\xBD";
  // Built past 300,000 bytes by repeating a pattern that holds bytes that are not UTF-8, so some
  // of them fall where the reader's pieces break. The cell must still equal validUTF8 of the whole
  // text.
  std::string longText;
  while (longText.size() < 300'000) longText += "жёлтый 😀 \xFF\xD0 €\xE2\x82 ";
  const std::string sharedText = "Чехол \xC0\xAF синий \xED\xA0\x80";
  auto inlineCell = [](const std::string& text) { return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>"; };
  std::string xml = sheetXML("<row r=\"1\">" + inlineCell("Redmi \xFF 8/256") + "<c t=\"s\"><v>0</v></c>" +
                             inlineCell("a\x01" "b\tc") + inlineCell(longText) + "</row>");
  auto rows = firstSheet(zipOf(bookParts(xml, "<sst><si><t>" + sharedText + "</t></si></sst>")));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_EQ(rows->at(0).size(), 4u);
  EXPECT_EQ(rows->at(0)[0], "Redmi " + R + " 8/256");
  EXPECT_EQ(rows->at(0)[1], "Чехол " + R + R + " синий " + R + R + R);
  // The tab, which XML allows, stays as it is, unlike the control byte before it.
  EXPECT_EQ(rows->at(0)[2], "a" + R + "b\tc") << "a control character XML does not allow";
  EXPECT_EQ(rows->at(0)[3], validUTF8(longText));

  // The part declares windows-1251, so its bytes are decoded with that encoding instead of being
  // replaced; the expected cell is "Чехол".
  std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" +
                       sheetXML("<row r=\"1\">" + inlineCell("\xD7\xE5\xF5\xEE\xEB") + "</row>");
  auto decoded = firstSheet(zipOf(bookParts(cp1251)));
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, (RowsRead{{"Чехол"}}));

  // The sheet's name too: it reaches the import's log and the audit.
  auto parts = bookParts(sheetXML(R"(<row r="1"><c><v>1</v></c></row>)"));
  for (auto& [name, content] : parts) {
    // 12 is the UTF-8 length in bytes of "Товары", six two-byte letters, so the replace appends a
    // space and a stray byte to the whole name.
    if (name == "xl/workbook.xml") content.replace(content.find("Товары"), 12, "Товары \xFF");
  }
  auto named = xlsx::Workbook::open(zipOf(parts));
  ASSERT_TRUE(named) << named.error();
  // The name comes back with R, and rows() still finds the sheet by that cleaned name.
  ASSERT_EQ(named->sheets(), (std::vector<std::string>{"Товары " + R}));
  auto read = named->rows(named->sheets()[0]);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (RowsRead{{"1"}}));
}

}  // namespace
