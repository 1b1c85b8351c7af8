/*
 * Tests document and contract printing at two levels: first the pure functions that choose a form,
 * fill contract placeholders and split contract texts into paragraphs, then the HTTP print pages
 * of a test server. The PrintTest fixture seeds the shop's own organisation and a clerk with a set
 * of rights. Its helpers insert goods, persons, documents and lines with raw SQL, and pages are
 * fetched by a signed-in client. Amounts are stored in hundredths and quantities in thousandths,
 * so 123499 prints as 1 234,99 and a quantity of 2000 prints as 2. Pages are checked by substring
 * and count, not by parsing the HTML.
 */
#include "documents/print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/units.h"
#include "documents/words.h"
#include "harness/harness.h"
#include "harness/text.h"

namespace {

using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

// The line that stands in for any empty or unknown requisite. The PersonField test pins its length
// at 16 underscores, and the contract assertions below build their expected text from it.
constexpr const char* kBlank = "________________";

using testing_zz::has;

using testing_zz::count;

// ---- the form a document prints on ----

TEST(PrintForm, RequestThenSettingThenTheTypesDefault) {
  struct Case {
    const char* type;
    const char* asked;
    const char* setting;
    const char* form;
  };
  // Precedence is the request, then the shop's setting, then the type's default. For example, sale
  // with setting tape58 and request warranty gives warranty. The last three rows show the one
  // remapping: a sale's general invoice becomes rash whether it was requested or set, while a
  // supply keeps invoice.
  const Case cases[] = {
      {"sale", "", "", "receipt"},
      {"return", "", "", "prih"},
      {"supply", "", "", "prih"},
      {"purchase", "", "", "act"},
      {"writeoff", "", "", "rash"},
      {"revaluation", "", "", "reval"},
      {"inventory", "", "", "invoice"},
      {"pack", "", "", "invoice"},
      {"sample", "", "", "invoice"},
      {"transfer", "", "", "invoice"},
      {"sale", "", "tape58", "tape58"},
      {"sale", "warranty", "tape58", "warranty"},
      {"writeoff", "", "rash2", "rash2"},
      // The general invoice of a sale is the outgoing invoice, however chosen.
      {"sale", "invoice", "", "rash"},
      {"sale", "", "invoice", "rash"},
      {"supply", "invoice", "", "invoice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printForm(c.type, c.asked, c.setting), c.form)
        << c.type << " asked " << c.asked << " setting " << c.setting;
  }
}

// ---- contract texts ----

Person org() {
  // Full name carries spaces on both sides so the PersonField test can show that values are
  // trimmed; OGRN is filled to show it is still not reachable by key.
  Person p;
  p.FullName = "  ООО «Ромашка»  ";
  p.ShortName = "Ромашка";
  p.BossFace = "директора Иванова И. И.";
  p.INN = "7701234567";
  p.KPP = "770101001";
  p.OGRN = "1027700000000";
  p.LegalAddr = "Москва, ул. Лесная, 1";
  p.Phone = "+7 495 123-45-67";
  p.Email = "shop@example.ru";
  return p;
}

TEST(PersonField, TheNineRequisitesTrimmedElseALineToFillIn) {
  const Person p = org();
  struct Case {
    const char* key;
    std::string value;
  };
  // Only exact upper-case keys match. A lower-case or empty key falls to the blank, and so does a
  // filled field with no key of its own (OGRN) or an empty one (BOSSBASIS).
  const Case cases[] = {
      {"FULLNAME", "ООО «Ромашка»"},
      {"SHORTNAME", "Ромашка"},
      {"BOSSFACE", "директора Иванова И. И."},
      {"BOSSBASIS", kBlank},  // empty
      {"INN", "7701234567"},
      {"KPP", "770101001"},
      {"LEGALADDR", "Москва, ул. Лесная, 1"},
      {"PHONE", "+7 495 123-45-67"},
      {"EMAIL", "shop@example.ru"},
      {"OGRN", kBlank},  // a requisite, but no placeholder key
      {"fullname", kBlank},
      {"", kBlank},
  };
  for (const Case& c : cases) EXPECT_EQ(personField(&p, c.key), c.value) << c.key;
  // A null person yields the blank for every key rather than failing, which is what lets
  // contractText run without an own organisation or partner.
  EXPECT_EQ(personField(nullptr, "FULLNAME"), kBlank);
  EXPECT_EQ(std::string(kBlank).size(), 16u);
}

TEST(ContractText, PlaceholdersLinesHeadingsAndTheStop) {
  Person self = org();
  Person partner;
  partner.FullName = "Петров Пётр Петрович";
  partner.INN = "500100732259";
  // A value that looks like a placeholder is printed as it stands.
  partner.BossFace = R"([frxDBMyOrg."VINN"])";
  // Each entry is one paragraph source. A leading "#" makes a heading, "|" splits a paragraph into
  // lines, and the "#Адреса" heading is a stop: it and every later entry are dropped, which is why
  // seven entries give five paragraphs.
  const std::vector<std::string> text = {
      "#Заголовок | вторая строка",
      " a |  | b  | ",
      R"(Мы: [frxDBMyOrg."VSHORTNAME"], они: [frxDBPartner."VFULLNAME"], ИНН [frxDBPartner."VINN"].)",
      R"([frxDBMyOrg."VOGRN"] [frxDBMyOrg."VBOSSBASIS"] [frxDBPartner."VBOSSFACE"] [frxDBOther."VINN"] )"
      R"([frxDBMyOrg."Vinn"])",
      "Сумма: [SummStr]; ещё раз [SummStr]",
      "#Адреса сторон",
      "не печатается",
  };
  // 123499 with currency 3 must state 1 234,99 in hryvnias, matching sumWordsCur directly. Each
  // [SummStr] occurrence is replaced, not just the first.
  auto paras = contractText(text, &self, &partner, 123499, 3);
  ASSERT_EQ(paras.size(), 5u);
  EXPECT_TRUE(paras[0].Head);
  // Split parts are trimmed, and in the next paragraph the empty part between two bars and the
  // trailing empty part are dropped, so " a |  | b  | " gives just "a" and "b".
  EXPECT_EQ(paras[0].Text, (std::vector<std::string>{"Заголовок", "вторая строка"}));
  EXPECT_FALSE(paras[1].Head);
  EXPECT_EQ(paras[1].Text, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(paras[2].Text,
            (std::vector<std::string>{"Мы: Ромашка, они: Петров Пётр Петрович, ИНН 500100732259."}));
  // Expected line: OGRN and the empty BOSSBASIS become blanks; the partner's boss face is its
  // literal text and is not expanded again; an unknown dataset (frxDBOther) and a lower-case field
  // (Vinn) stay untouched.
  EXPECT_EQ(paras[3].Text[0], std::string(kBlank) + " " + kBlank + R"( [frxDBMyOrg."VINN"])" +
                                  R"( [frxDBOther."VINN"] [frxDBMyOrg."Vinn"])");
  const std::string hryvnias = "Одна тисяча двісті тридцять чотири гривні 99 копійок";
  EXPECT_EQ(hryvnias, sumWordsCur(123499, 3));
  EXPECT_EQ(paras[4].Text[0], "Сумма: " + hryvnias + "; ещё раз " + hryvnias);

  // Without an own organisation or a partner every placeholder is a line.
  auto bare = contractText({text[2]}, nullptr, nullptr, 0, 0);
  // With both persons null, every recognised placeholder, including the partner's INN, becomes the
  // blank line.
  EXPECT_EQ(bare[0].Text[0], std::string("Мы: ") + kBlank + ", они: " + kBlank + ", ИНН " + kBlank + ".");
}

// Expected heading text and body line count for one numbered section of a built-in contract.
struct SectionLines {
  const char* heading;
  size_t lines;
};

TEST(ContractText, TheBuiltInTextsKeepTheirStructure) {
  struct Case {
    ContractForm form;
    size_t stored;
    size_t printed;
    std::vector<size_t> firstSection;  // lines of each paragraph of section 1
    const char* payment;
  };
  // Goods has 27 stored entries and prints 22: preamble, section 1 heading, 2 body paragraphs,
  // then 9 sections of heading plus body (1+1+2+18). Year differs only in its single section 1
  // paragraph: 1+1+1+18 = 21.
  const Case cases[] = {
      {ContractForm::Goods, 27, 22, {1, 1}, "в сумме Одна тысяча двести тридцать четыре рубля 99 копеек, без НДС"},
      {ContractForm::Year, 26, 21, {2}, "в сумме, указанной в счёте"},
  };
  const SectionLines later[] = {
      {"2. Срок действия договора", 1},
      {"3. Права и обязанности сторон", 31},
      {"4. Порядок передачи товара", 3},
      {"5. Порядок расчетов", 2},
      {"6. Ответственность сторон", 3},
      {"7. Основания и порядок расторжения договора", 11},
      {"8. Разрешение споров из договора", 4},
      {"9. Форс-мажор", 3},
      {"10. Прочие условия", 4},
  };
  Person self = org();
  Person partner;
  partner.FullName = "Петров Пётр Петрович";
  for (const Case& c : cases) {
    const auto& stored = contractParagraphs(c.form);
    EXPECT_EQ(stored.size(), c.stored);
    // Currency 0 here, so the goods contract states 1 234,99 in roubles; the year contract has no
    // sum placeholder and names the invoice instead.
    auto paras = contractText(stored, &self, &partner, 123499, 0);
    ASSERT_EQ(paras.size(), c.printed);

    // The preamble names both parties in their roles.
    ASSERT_FALSE(paras[0].Head);
    const std::string& preamble = paras[0].Text.at(0);
    // The own organisation has no boss basis, so the preamble must carry the blank after "на
    // основании".
    EXPECT_TRUE(has(preamble, "ООО «Ромашка», именуемое в дальнейшем «Поставщик», в лице директора Иванова И. И., "
                              "действующего на основании " + std::string(kBlank)))
        << preamble;
    EXPECT_TRUE(has(preamble, "Петров Пётр Петрович, именуемое в дальнейшем «Покупатель»")) << preamble;

    // Walks the paragraphs in order: index 0 is the preamble, index 1 the section 1 heading, then
    // the body paragraphs listed in firstSection.
    size_t at = 1;
    ASSERT_TRUE(paras[at].Head);
    EXPECT_EQ(paras[at].Text.at(0), "1. Предмет договора");
    for (size_t lines : c.firstSection) {
      ++at;
      ASSERT_FALSE(paras[at].Head);
      EXPECT_EQ(paras[at].Text.size(), lines);
    }
    // After the loop at points at the last section 1 paragraph; subtracting the count and adding
    // one lands on the first, which must open with clause 1.1.
    EXPECT_TRUE(has(paras[at - c.firstSection.size() + 1].Text[0], "1.1. "));
    for (const SectionLines& s : later) {
      ++at;
      ASSERT_TRUE(paras[at].Head) << s.heading;
      EXPECT_EQ(paras[at].Text.at(0), s.heading);
      ++at;
      ASSERT_FALSE(paras[at].Head) << s.heading;
      EXPECT_EQ(paras[at].Text.size(), s.lines) << s.heading;
    }
    // Section 10's body must be the last paragraph printed, so nothing survives past the stop.
    EXPECT_EQ(at + 1, paras.size());
    // Section 5 states the payment.
    EXPECT_TRUE(has(paras[at - 10].Text.at(0), c.payment)) << paras[at - 10].Text.at(0);
    for (const ContractPara& p : paras) {
      for (const std::string& line : p.Text) {
        // No unreplaced placeholder or unsplit bar may reach the printed text of a built-in
        // contract.
        EXPECT_FALSE(has(line, "[frxDB") || has(line, "[SummStr]") || has(line, " | ")) << line;
      }
    }
    // The old requisites block after the stop is dropped with what follows.
    EXPECT_EQ(stored[c.printed].rfind("#Адреса", 0), 0u);
  }
}

// ---- the print pages ----

class PrintTest : public ::testing::Test {
 protected:
  PrintTest() {
    // Fills the seeded own organisation row so the pages have requisites to show; some tests later
    // blank or delete this row.
    exec("UPDATE persons SET full_name = 'ООО «Ромашка»', short_name = 'Ромашка', inn = '7701234567', "
         "kpp = '770101001', legal_addr = 'Москва, ул. Лесная, 1', actual_addr = 'Москва, ул. Садовая, 5', "
         "phone = '+7 495 123-45-67', email = 'shop@example.ru', boss_name = 'Иванов И. И.', "
         "boss_face = 'директора Иванова И. И.', bank_name = 'ПАО Банк', bik = '044525225', "
         "account = '40702810000000000001', corr = '30101810400000000225', okpo = '12345678' "
         "WHERE ptype = 'self'");
    // kRights covers every document type used below plus persons and passport_view; tests that
    // check refusals create narrower users.
    clerk_ = srv_.addUser("clerk", kRights);
  }

  // The result is used as the new row's id after inserts throughout the fixture.
  int64_t exec(const std::string& sql, db::Args args = {}) { return srv_.exec(sql, std::move(args)); }
  void setting(const std::string& key, const std::string& value) {
    // Upserts so a test can change the same setting twice, as the form choice test does with
    // blank_sale.
    exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, ?) "
         "ON CONFLICT(tenant_id, key) DO UPDATE SET value = excluded.value",
         {key, value});
  }
  int64_t goods(const std::string& name, const std::string& unit = "") {
    // Price, purchase and quantity start at zero; the figures on a page come from the document
    // lines.
    int64_t id = exec(
        "INSERT INTO goods(uuid, tenant_id, name, price, purchase, qty, article) "
        "VALUES (lower(hex(randomblob(16))), 1, ?, 0, 0, 0, 'A-1')",
        {name});
    if (!unit.empty()) {
      // Each call with a unit inserts a new units row, even for a name already present; the OKEI
      // test seeds "шт." separately by lookup.
      int64_t u = exec("INSERT INTO units(tenant_id, name) VALUES (1, ?)", {unit});
      exec("UPDATE goods SET unit_id = ? WHERE id = ?", {u, id});
    }
    return id;
  }
  int64_t person(const std::string& name, int deleted = 0, int64_t id = 0) {
    // nullif turns the default id 0 into NULL so the database assigns one; a nonzero id forces it,
    // as the yearly contract test does to get number 42. Passport and INN are fixed for every
    // person.
    return exec(
        "INSERT INTO persons(id, uuid, tenant_id, kind, short_name, full_name, phone, inn, "
        "passport_series, passport_number, deleted) VALUES (nullif(?, 0), lower(hex(randomblob(16))), "
        "1, 'individual', ?, ?, '+7 912 000-00-01', '500100732259', '4510', '987650', ?)",
        {id, name, name, deleted});
  }
  // A document with totals as the line editing keeps them.
  int64_t document(const std::string& type, int64_t number, int64_t sum, int64_t sumPurchase,
                   db::Arg personID = nullptr, const std::string& dealKind = "") {
    // Date, pledge deadline and pledge sum are fixed; the headings and the buy-in act's deal line
    // are checked against them. sum and sumPurchase are not derived from lines, so each test
    // passes totals matching its lines.
    return exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, user_id, "
        "person_id, sum, sum_purchase, deal_kind, pledge_until, pledge_sum, settlement) "
        "VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, '2024-05-01', 'draft', ?, ?, ?, ?, ?, "
        "'2024-06-01', 150000, 'cash')",
        {type, number, clerk_, personID, sum, sumPurchase, dealKind});
  }
  void line(int64_t doc, int64_t goodsID, int64_t qty, int64_t purchase, int64_t retail,
            int64_t base) {
    // sort is one past the document's current maximum, so lines print in the order they were
    // added.
    exec("INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
         "VALUES (?, ?, ?, ?, ?, ?, (SELECT coalesce(max(sort), 0) + 1 FROM document_lines "
         "WHERE doc_id = ?))",
         {doc, goodsID, qty, purchase, retail, base, doc});
  }
  Reply print(int64_t doc, const std::string& query = "", int64_t user = 0) {
    Client c(srv_);
    // User 0 means the fixture's clerk.
    c.signInAs(user ? user : clerk_);
    return c.get("/docs/" + std::to_string(doc) + "/print" + query);
  }

  static constexpr const char* kRights =
      "sale,supply,purchase,return,writeoff,revaluation,inventory,pack,sample,others_docs,"
      "persons,passport_view";
  TestServer srv_;
  int64_t clerk_ = 0;
};

TEST_F(PrintTest, EachTypePrintsItsDefaultFormUnderItsTitle) {
  struct Case {
    const char* type;
    const char* form;
    const char* title;
    const char* heading;
    const char* classes = "";
  };
  // Inventory and pack share the generic invoice title but their heading names the type;
  // revaluation adds an extra class to its form class.
  const Case cases[] = {
      {"sale", "receipt", "товарный чек", "Товарный чек № 7 от 01.05.2024"},
      {"return", "prih", "приходная накладная", "Приходная накладная № 7 от 01.05.2024"},
      {"supply", "prih", "приходная накладная", "Приходная накладная № 7 от 01.05.2024"},
      {"purchase", "act", "закупочный акт", "Закупочный акт № 7 от 01.05.2024"},
      {"writeoff", "rash", "расходная накладная", "Расходная накладная № 7 от 01.05.2024"},
      {"revaluation", "reval", "накладная на переоценку", "Накладная на переоценку № 7 от 01.05.2024",
       " land"},
      {"inventory", "invoice", "накладная", "Инвентаризация № 7 от 01.05.2024"},
      {"pack", "invoice", "накладная", "Комплектация № 7 от 01.05.2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    int64_t d = document(c.type, 7, 0, 0);
    Reply r = print(d);
    ASSERT_EQ(r.status, 200) << r.body;
    // The title is the form's lower-case name followed by the number without a space.
    EXPECT_TRUE(has(r.body, std::string("<title>") + c.title + " №7</title>")) << r.body.substr(0, 400);
    EXPECT_TRUE(has(r.body, std::string("class=\"form-") + c.form + c.classes + "\""))
        << r.body.substr(0, 600);
    EXPECT_TRUE(has(r.body, c.heading));
    // Without preview the print dialog opens at once.
    EXPECT_TRUE(has(r.body, "window.print()"));
    EXPECT_FALSE(has(r.body, "Предпросмотр: "));
  }
}

TEST_F(PrintTest, TheShopsSettingAndTheRequestChooseTheForm) {
  int64_t sale = document("sale", 3, 0, 0);
  // A setting of invoice on a sale is remapped to the outgoing invoice, as in the PrintForm cases.
  setting("blank_sale", "invoice");
  Reply r = print(sale);
  EXPECT_TRUE(has(r.body, "class=\"form-rash\"")) << "the sale's general invoice is the outgoing one";
  EXPECT_TRUE(has(r.body, "Расходная накладная № 3"));

  setting("blank_sale", "warranty_sn");
  EXPECT_TRUE(has(print(sale).body, "class=\"form-warranty_sn\""));
  // The request overrides the warranty_sn setting; preview swaps the automatic print on load for
  // Print and Close buttons.
  r = print(sale, "?form=tape80&preview=1");
  EXPECT_TRUE(has(r.body, "class=\"form-tape80 tape\""));
  EXPECT_TRUE(has(r.body, "Предпросмотр: чек (лента 80мм)"));
  EXPECT_TRUE(has(r.body, "🖨 Печать") && has(r.body, "Закрыть"));
  EXPECT_FALSE(has(r.body, "window.addEventListener('load'"));

  // These four forms carry the extra land class alongside their form class.
  for (const char* wide : {"rash2", "rash_disc", "sf", "torg12"}) {
    r = print(sale, std::string("?form=") + wide);
    EXPECT_TRUE(has(r.body, std::string("class=\"form-") + wide + " land\"")) << wide;
  }
}

TEST_F(PrintTest, LabelFormsGoToThePriceTagPage) {
  int64_t supply = document("supply", 4, 0, 0);
  // The redirect keeps only all, doc, preview and size, in that order; form becomes size and junk
  // is dropped.
  Reply r = print(supply, "?preview=1&form=label_big&all=1&junk=x");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(),
            "/labels/print?all=1&doc=" + std::to_string(supply) + "&preview=1&size=label_big");
  // Query-encoded (the client hands the address over percent-decoded, "+" kept).
  r = print(supply, "?form=stk43&all=x%20y");
  EXPECT_EQ(r.location(),
            "/labels/print?all=x+y&doc=" + std::to_string(supply) + "&preview=&size=stk43");

  // A sale offers no price tags: the key prints the bare frame.
  int64_t sale = document("sale", 5, 0, 0);
  // Label keys only redirect for types that offer price tags; for a sale the frame prints with the
  // document's own title and no table.
  r = print(sale, "?form=label_big");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>Продажа №5</title>"));
  EXPECT_TRUE(has(r.body, "class=\"form-label_big\""));
  EXPECT_FALSE(has(r.body, "<table"));
}

TEST_F(PrintTest, AFormKeyFromTheRequestIsEscaped) {
  int64_t sale = document("sale", 5, 0, 0);
  // The form key is decoded markup; the page must not carry it raw and still prints the sale's own
  // title.
  Reply r = print(sale, "?preview=1&form=%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "<script>alert")) << r.body;
  EXPECT_FALSE(has(r.body, "\"><script"));
  EXPECT_TRUE(has(r.body, "<title>Продажа №5</title>"));
}

TEST_F(PrintTest, TheTillRollShowsEachDiscountAndTheTotalWithout) {
  // First line: 2 pieces at 900,00 against a base of 1 000,00, so 1 800,00 with a discount of
  // 200,00. Second line: 1 at 50,00 with no discount. Without discount 2 000,00 + 50,00 = 2
  // 050,00; the total 1 850,00 matches the stored sum 185000.
  int64_t sale = document("sale", 9, 180000 + 5000, 0);
  line(sale, goods("Чехол"), 2000, 50000, 90000, 100000);
  line(sale, goods("Кабель"), 1000, 1000, 5000, 5000);
  Reply r = print(sale, "?form=tape58");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Добро пожаловать"));
  EXPECT_TRUE(has(r.body, "ЧЕК НА ПРОДАЖУ № 9"));
  EXPECT_TRUE(has(r.body, "1). "));
  EXPECT_TRUE(has(r.body, "шт * <span class=\"fig\">2</span> * <span class=\"fig\">900,00</span>"));
  EXPECT_TRUE(has(r.body, "≡1 800,00"));
  // Only the line whose retail is below its base shows a discount row.
  EXPECT_EQ(count(r.body, ">Скидка<"), 1u) << "only the discounted line";
  EXPECT_TRUE(has(r.body, "≡200,00"));
  EXPECT_TRUE(has(r.body, "Всего наименований: 2"));
  EXPECT_TRUE(has(r.body, ">Без скидки:<"));
  EXPECT_TRUE(has(r.body, ">2 050,00<"));
  EXPECT_TRUE(has(r.body, ">СКИДКА:<"));
  EXPECT_TRUE(has(r.body, "≡1 850,00"));
  EXPECT_TRUE(has(r.body, "СПАСИБО ЗА ПОКУПКУ!"));
  // The 58 mm roll has no units column; the 80 mm roll below adds it and a longer summary label.
  EXPECT_FALSE(has(r.body, "Ед./Изм"));

  r = print(sale, "?form=tape80");
  EXPECT_TRUE(has(r.body, "Ед./Изм *Кол-во*Цена"));
  EXPECT_TRUE(has(r.body, ">Сумма без скидки:<"));

  // Without discounts there is no discount summary.
  int64_t plain = document("sale", 10, 5000, 0);
  line(plain, goods("Кабель 2"), 1000, 1000, 5000, 5000);
  r = print(plain, "?form=tape50");
  EXPECT_FALSE(has(r.body, "СКИДКА:"));
  EXPECT_FALSE(has(r.body, "Скидка"));
}

// Pieces print OKEI code 796 whether the unit is the first start's "шт." or
// a typed "шт" (a goods item without a unit counts in "шт" too).
TEST_F(PrintTest, InvoicesGivePiecesTheirOKEICodeWithOrWithoutTheDot) {
  int64_t seeded = goods("Телефон");
  exec("UPDATE goods SET unit_id = (SELECT id FROM units WHERE tenant_id = 1 AND name = 'шт.') "
       "WHERE id = ?",
       {seeded});
  // Expected 796 count is 3: the seeded "шт.", a typed "шт" and the item with no unit. Metres and
  // "шт.уп" get no code.
  const int64_t items[] = {seeded, goods("Чехол", "шт"), goods("Кабель"), goods("Провод", "м"),
                           goods("Набор", "шт.уп")};
  int64_t sale = document("sale", 12, 5000, 0);
  for (int64_t g : items) line(sale, g, 1000, 100, 1000, 1000);
  for (const char* form : {"sf", "torg12"}) {
    Reply r = print(sale, std::string("?form=") + form);
    ASSERT_EQ(r.status, 200) << form;
    EXPECT_EQ(count(r.body, "<td class=\"center\">796</td>"), 3u) << form << r.body;
  }
}

TEST_F(PrintTest, TheBuyInActStatesTheStoredSumInWords) {
  int64_t seller = person("Петров Пётр Петрович");
  // One attachment on the seller; the act reports the count in brackets as the passport copy.
  exec("INSERT INTO attachments(tenant_id, person_id, filename, path) VALUES (1, ?, 'p.jpg', 'x')",
       {seller});
  // Retail sum 2 000,00 and purchase sum 1 234,99; the act states the purchase sum as the money
  // paid, in figures and in words.
  int64_t act = document("purchase", 11, 200000, 123499, seller, "pledge");
  line(act, goods("Телефон Samsung A55"), 1000, 123499, 200000, 200000);
  Reply r = print(act);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "Покупатель:</b> ООО «Ромашка», ИНН 7701234567, Москва, ул. Лесная, 1"));
  EXPECT_TRUE(has(r.body, "Продавец (физическое лицо):</b> Петров Пётр Петрович"));
  EXPECT_TRUE(has(r.body, "Паспорт серия 4510 № 987650"));
  EXPECT_TRUE(has(r.body, "Вид сделки: залог до 01.06.2024, сумма выкупа 1 500,00 ₽"));
  EXPECT_TRUE(has(r.body, "Телефон Samsung A55 (б/у)")) << "the condition in brackets";
  EXPECT_TRUE(has(r.body, "Деньги в сумме 1 234,99 ₽ (<i class=\"words\">Одна тысяча двести тридцать "
                          "четыре рубля 99 копеек</i>) получены полностью."));
  EXPECT_TRUE(has(r.body, "Принял товар и оформил: clerk Копия паспорта продавца приложена (1)"));

  // Without the right the passport stays off the page.
  int64_t cashier = srv_.addUser("cashier", "purchase,others_docs");
  // The cashier lacks passport_view, so the page must hide both the label and the passport number.
  r = print(act, "", cashier);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(has(r.body, "987650"));
  EXPECT_FALSE(has(r.body, "Паспорт"));
}

TEST_F(PrintTest, InvoicesStateTheTotalOfTheirType) {
  // purchase 400,00 and retail 700,00 on every document.
  struct Case {
    const char* type;
    const char* form;
    const char* figures;
    const char* words;
  };
  // The purchase total is stated by writeoff, supply and the default prih; the retail total by
  // return, prih_retail and the sale forms. Each form puts the figure in its own phrase, and all
  // state the words in italics.
  const Case cases[] = {
      {"writeoff", "invoice", "на сумму: 400,00 руб.", "Четыреста рублей 00 копеек"},
      {"writeoff", "", "на сумму: 400,00 руб.", "Четыреста рублей 00 копеек"},
      {"supply", "prih", "на сумму: 400,00 руб.", "Четыреста рублей 00 копеек"},
      {"return", "prih", "на сумму: 700,00 руб.", "Семьсот рублей 00 копеек"},
      {"supply", "prih_retail", "на сумму: 700,00 руб.", "Семьсот рублей 00 копеек"},
      {"sale", "rash", "на сумму: 700,00 руб.", "Семьсот рублей 00 копеек"},
      {"sale", "receipt", "Итого</td><td class=\"num\">700,00", "Семьсот рублей 00 копеек"},
      {"sale", "schet", "Всего к оплате: 700,00", "Семьсот рублей 00 копеек"},
      {"sale", "torg12", "содержит 1 порядковых номеров записей", "Семьсот рублей 00 копеек"},
      {"sale", "contract_goods", "Итого:", "Семьсот рублей 00 копеек"},
  };
  int64_t item = goods("Наушники");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.form);
    int64_t d = document(c.type, 12, 70000, 40000);
    line(d, item, 1000, 40000, 70000, 70000);
    Reply r = print(d, std::string("?form=") + c.form);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(has(r.body, c.figures)) << r.body;
    EXPECT_TRUE(has(r.body, std::string("<i class=\"words\">") + c.words + "</i>"));
  }

  int64_t two = document("supply", 13, 70000, 40000);
  line(two, item, 1000, 40000, 70000, 70000);
  // prih2 states both totals, each with its own words; reval states none.
  Reply r = print(two, "?form=prih2");
  EXPECT_TRUE(
      has(r.body, "на сумму в закупочных ценах: 400,00 руб. (<i class=\"words\">Четыреста рублей 00 копеек</i>)"));
  EXPECT_TRUE(has(r.body, "на сумму в розничных ценах: 700,00 руб. (<i class=\"words\">Семьсот рублей 00 копеек</i>)"));
  r = print(two, "?form=reval");
  EXPECT_FALSE(has(r.body, "class=\"words\"")) << "the revaluation states no words";
}

TEST_F(PrintTest, WordsFollowTheUsersCurrency) {
  // Currency 2 is the clerk's per-user setting; 123499 must read as tenge, and the expected words
  // carry no fractional part.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '2')",
       {"u" + std::to_string(clerk_) + ".currency"});
  int64_t sale = document("sale", 14, 123499, 0);
  line(sale, goods("Сумка"), 1000, 0, 123499, 123499);
  Reply r = print(sale);
  EXPECT_TRUE(has(r.body, "<i class=\"words\">Одна тысяча двести тридцать четыре тенге</i>")) << r.body;

  // Past the billions the amount is stated in figures.
  int64_t huge = document("sale", 15, 0, 0);
  // Quantity 1 at 100000000000000 hundredths is one trillion; the words fall back to grouped
  // figures.
  line(huge, goods("Остров"), 1000, 0, 100000000000000, 100000000000000);
  r = print(huge);
  EXPECT_TRUE(has(r.body, "<i class=\"words\">1 000 000 000 000,00</i>")) << r.body;
}

TEST_F(PrintTest, TheOrganisationBlockPrintsWhatIsFilled) {
  int64_t sale = document("sale", 15, 0, 0);
  Reply r = print(sale, "?form=warranty");
  // The actual address is printed in preference to the legal one while it is filled.
  EXPECT_TRUE(has(r.body, "<b>ООО «Ромашка»</b><br>ИНН: 7701234567<br>Адрес: Москва, ул. Садовая, 5"
                          "<br>Телефон: +7 495 123-45-67</div>"))
      << r.body;
  // Once INN, actual address and phone are empty, their lines vanish and the legal address takes
  // the address line.
  exec("UPDATE persons SET inn = '', actual_addr = '', phone = '' WHERE ptype = 'self'");
  r = print(sale, "?form=warranty");
  EXPECT_TRUE(has(r.body, "<b>ООО «Ромашка»</b><br>Адрес: Москва, ул. Лесная, 1</div>")) << r.body;

  // A shop without an own organisation still prints, its requisites empty.
  exec("UPDATE persons SET deleted = 1 WHERE ptype = 'self'");
  // Each form must render a complete page with the own organisation deleted and show none of its
  // requisites.
  for (const char* form : {"receipt", "act", "schet", "sf", "torg12", "tape80", "contract_goods"}) {
    r = print(sale, std::string("?form=") + form);
    EXPECT_EQ(r.status, 200) << form;
    EXPECT_TRUE(has(r.body, "</html>")) << form;
    EXPECT_FALSE(has(r.body, "Ромашка")) << form;
  }
}

TEST_F(PrintTest, TheInvoiceFormShowsTheEntrepreneursLineOnlyWithoutKPP) {
  int64_t sale = document("sale", 16, 0, 0);
  line(sale, goods("Зарядка", "шт"), 1000, 0, 1000, 1000);
  Reply r = print(sale, "?form=sf");
  EXPECT_TRUE(has(r.body, "СЧЕТ-ФАКТУРА № 16 от 01.05.2024"));
  // With a KPP the seller prints as INN/KPP and no entrepreneur line appears; clearing the KPP
  // switches to the entrepreneur line with the OGRN.
  EXPECT_TRUE(has(r.body, "7701234567/770101001"));
  EXPECT_TRUE(has(r.body, ">796<"));
  EXPECT_FALSE(has(r.body, "Индивидуальный предприниматель"));
  exec("UPDATE persons SET kpp = '', ogrn = '304500116000157' WHERE ptype = 'self'");
  r = print(sale, "?form=sf");
  EXPECT_TRUE(has(r.body, "Индивидуальный предприниматель"));
  EXPECT_TRUE(has(r.body, "ОГРН 304500116000157"));
}

TEST_F(PrintTest, TheSalesContractWithGoodsStatesTheSumInWords) {
  // Currency 3 makes the contract's sum placeholder state hryvnias.
  exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '3')",
       {"u" + std::to_string(clerk_) + ".currency"});
  int64_t buyer = person("Петров Пётр Петрович");
  int64_t sale = document("sale", 17, 123499, 0, buyer);
  line(sale, goods("Планшет"), 1000, 0, 123499, 123499);
  Reply r = print(sale, "?form=contract_goods&preview=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, "<title>договор с товаром №17</title>"));
  EXPECT_TRUE(has(r.body, "ДОГОВОР КУПЛИ-ПРОДАЖИ № 17"));
  EXPECT_TRUE(has(r.body, "в сумме Одна тисяча двісті тридцять чотири гривні 99 копійок, без НДС"));
  EXPECT_TRUE(has(r.body, "Таблица 1"));
  EXPECT_TRUE(has(r.body, "Покупатель:<br>"));
  // Ten sections plus the requisites and the signatures give twelve second-level headings.
  EXPECT_EQ(count(r.body, "<h2>"), 12u) << "ten sections, the requisites and the signatures";
}

TEST_F(PrintTest, ACounterpartysContractForTheYear) {
  // A fixed id, so the contract number 42 can be asserted.
  int64_t id = person("Сидоров Семён Семёнович", 0, 42);
  ASSERT_EQ(id, 42);
  Client c(srv_);
  c.signInAs(clerk_);
  Reply r = c.get("/persons/42/contract");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has(r.body, "<title>Договор №42</title>"));
  EXPECT_TRUE(has(r.body, "class=\"form-contract_year\""));
  EXPECT_TRUE(has(r.body, "ДОГОВОР КУПЛИ-ПРОДАЖИ № 42"));
  EXPECT_TRUE(has(r.body, "от: " + ruDate(today())));
  // This route opens in preview by default, unlike the document print page; preview=0 below
  // restores the automatic print.
  EXPECT_TRUE(has(r.body, "Предпросмотр: Договор"));
  EXPECT_FALSE(has(r.body, "Таблица 1"));
  EXPECT_FALSE(has(r.body, "Сумма прописью"));
  // The preamble: both parties filled, the empty requisites a line each.
  EXPECT_TRUE(has(r.body, "<p>ООО «Ромашка», именуемое в дальнейшем «Поставщик», в лице директора "
                          "Иванова И. И., действующего на основании ________________, с одной стороны, "
                          "и Сидоров Семён Семёнович, именуемое в дальнейшем «Покупатель», в лице "
                          "________________, действующего на основании ________________"))
      << r.body;
  EXPECT_TRUE(has(r.body, "<h2>1. Предмет договора</h2>"));
  EXPECT_TRUE(has(r.body, "<h2>10. Прочие условия</h2>"));
  EXPECT_TRUE(has(r.body, "в сумме, указанной в счёте"));
  EXPECT_EQ(count(r.body, "<h2>"), 12u);
  EXPECT_EQ(count(r.body, "Адреса, банковские реквизиты и подписи сторон"), 1u);
  // The buyer's requisites list only what the person row fills: phone and INN.
  EXPECT_TRUE(has(r.body, "Покупатель:<br>\n<b>Сидоров Семён Семёнович</b><br>Телефон: +7 912 000-00-01"
                          "<br>ИНН: 500100732259"))
      << r.body;
  EXPECT_FALSE(has(r.body, "[frxDB"));

  r = c.get("/persons/42/contract?preview=0");
  EXPECT_FALSE(has(r.body, "Предпросмотр: "));
  EXPECT_TRUE(has(r.body, "window.print()"));
}

TEST_F(PrintTest, AContractNeedsALiveCounterpartyOfTheShopAndTheRight) {
  Client c(srv_);
  c.signInAs(clerk_);
  int64_t gone = person("Удалённый", 1);
  Reply r = c.get("/persons/" + std::to_string(gone) + "/contract");
  // A deleted counterparty, an unknown id and another tenant's person all give 400 with no names
  // leaked.
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(has(r.body, "контрагент не найден"));
  EXPECT_EQ(c.get("/persons/999999/contract").status, 400);
  int64_t other = exec(
      "INSERT INTO persons(uuid, tenant_id, kind, short_name) VALUES (lower(hex(randomblob(16))), 2, "
      "'individual', 'Чужой')");
  r = c.get("/persons/" + std::to_string(other) + "/contract");
  EXPECT_EQ(r.status, 400);
  EXPECT_FALSE(has(r.body, "Чужой"));

  int64_t seller = srv_.addUser("seller", "sale");
  Client s(srv_);
  s.signInAs(seller);
  // A live person still gives 403 to a user holding only the sale right, which lacks the rights
  // the clerk has.
  EXPECT_EQ(s.get("/persons/" + std::to_string(person("Живой")) + "/contract").status, 403);
}

TEST_F(PrintTest, ThePrintPageChecksTheDocumentsRights) {
  int64_t sale = document("sale", 18, 0, 0);
  int64_t buyer = srv_.addUser("buyer", "purchase");
  // A user without the document type's right gets 403; a user with the right but not the
  // document's author gets 403 too; an unknown document gives 400.
  EXPECT_EQ(print(sale, "", buyer).status, 403);
  int64_t other = srv_.addUser("other", "sale");
  EXPECT_EQ(print(sale, "", other).status, 403) << "another user's document needs others_docs";
  EXPECT_EQ(print(999999).status, 400);
}

}  // namespace
