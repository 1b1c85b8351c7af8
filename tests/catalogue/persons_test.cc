/*
 * Tests for the counterparty catalogue: saving cards through HTTP, the list page and its search,
 * the passport right, tenant isolation, deletion and defaults, deal history, phone matching and
 * row scanning. The fixture starts a test server with two users of tenant 1, a manager holding the
 * passport, deleted-view and settings rights and a clerk holding only "persons", each signed in
 * through its own client. Rows are inserted straight into the database, pages are fetched through
 * the clients, and checks read columns back with raw SQL or look for markers such as the rows'
 * data-id attributes. Two tests record search results, drop the word index and compare the
 * listings again.
 */
#include "catalogue/persons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalogue/person_choice.h"
#include "harness/harness.h"

namespace {

using testing_zz::Client;
using testing_zz::Fields;
using testing_zz::Reply;
using testing_zz::TestServer;

// A query component for the test client, which would turn a "+" into "%2B".
std::string qe(const std::string& s) {
  // As the comment above says, a literal '+' already leaves queryEscape as %2B, so each '+' still
  // in the text stands for a space and becomes %20; the search then receives "+7 912" with its
  // plus intact.
  std::string out = queryEscape(s);
  // The search restarts at the replaced position, and "%20" holds no '+', so the loop always ends.
  for (size_t at = out.find('+'); at != std::string::npos; at = out.find('+', at)) out.replace(at, 1, "%20");
  return out;
}

// A shop with a manager who sees passports and a clerk who does not.
class PersonsTest : public ::testing::Test {
 protected:
  // Rights are given as one comma-separated string; the clients are signed in only after both
  // users exist.
  void SetUp() override {
    bossID_ = srv_.addUser("boss", "persons,passport_view,show_deleted,settings");
    clerkID_ = srv_.addUser("clerk", "persons");
    boss_.signInAs(bossID_);
    clerk_.signInAs(clerkID_);
  }

  // A counterparty straight in the database.
  int64_t addPerson(const std::string& shortName, const std::string& kind = "individual",
                    const std::string& phone = "", const std::string& passport = "",
                    const std::string& ptype = "client") {
    // Every row goes to tenant 1 with the short name copied into the full name and a uuid of 32
    // hex characters, unlike the 36-character uuid a save through the form gets.
    auto r = srv_.db().exec(
        "INSERT INTO persons(uuid, tenant_id, kind, ptype, short_name, full_name, phone, "
        "passport_number) VALUES (lower(hex(randomblob(16))), 1, ?, ?, ?, ?, ?, ?)",
        {kind, ptype, shortName, shortName, phone, passport});
    // A failed insert is recorded as a test failure and yields id 0 instead of aborting the test.
    EXPECT_TRUE(r) << r.error();
    return r ? r->lastInsertId : 0;
  }

  // Documents land in tenant 1 at point 1, owned by the manager, with sum 12345 and purchase sum
  // 500, which the card shows as 123,45 and 5,00.
  int64_t addDoc(int64_t personID, const std::string& type, const std::string& state,
                 const std::string& date = "2024-05-01 10:00:00") {
    // The static counter lives across every test in the process, so each document gets a new
    // number, 1, 2, 3 and so on.
    static int number = 0;
    auto r = srv_.db().exec(
        "INSERT INTO documents(uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
        "user_id, sum, sum_purchase) VALUES (lower(hex(randomblob(16))), 1, 1, ?, ?, ?, ?, ?, ?, "
        "12345, 500)",
        {type, ++number, date, state, personID, bossID_});
    EXPECT_TRUE(r) << r.error();
    return r ? r->lastInsertId : 0;
  }

  std::string column(int64_t id, const std::string& col) {
    // Column names come from the tests themselves.
    auto r = srv_.db().queryRow("SELECT coalesce(" + col + ", '') FROM persons WHERE id = ?", {id});
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->s(0) : "<none>";
  }

  // The scalar is dereferenced unchecked; the tests call this only when the table holds rows.
  int64_t lastPersonID() { return *srv_.db().scalar("SELECT max(id) FROM persons"); }

  // Looking for the closing html tag catches a page whose rendering stopped midway while still
  // returning 200.
  static void expectPage(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("</html>"), std::string::npos) << "page cut short:\n" << r.body;
  }

  // The closing quote after the id keeps id 1 from matching a row with id 12.
  static bool lists(const Reply& r, int64_t id) {
    return r.body.find("<tr data-id=\"" + std::to_string(id) + "\"") != std::string::npos;
  }

  // srv_ is declared before the clients because members are built in declaration order and each
  // client is constructed from it.
  TestServer srv_;
  Client boss_{srv_};
  Client clerk_{srv_};
  int64_t bossID_ = 0;
  int64_t clerkID_ = 0;
};

// Id 0 creates a card; the empty kind falls back to "individual", the blank short name takes the
// trimmed full name, and "delete" is ignored on an insert.
TEST_F(PersonsTest, SavingANewCardTakesTheFullNameWhenTheShortOneIsEmpty) {
  Reply r = boss_.post("/persons/save", {{"id", "0"},
                                         {"kind", ""},
                                         {"short_name", "  "},
                                         {"full_name", " Иванов Иван "},
                                         {"phone", " +7 (912) 000-00-01 "},
                                         {"delete", "1"}});
  // A successful save answers with a redirect, here to the new card's own page.
  ASSERT_EQ(r.status, 302) << r.body;
  int64_t id = lastPersonID();
  EXPECT_EQ(r.location(), "/persons/" + std::to_string(id));
  EXPECT_EQ(column(id, "short_name"), "Иванов Иван");
  EXPECT_EQ(column(id, "full_name"), "Иванов Иван");
  EXPECT_EQ(column(id, "kind"), "individual");
  EXPECT_EQ(column(id, "ptype"), "client");
  EXPECT_EQ(column(id, "phone"), "+7 (912) 000-00-01");  // trimmed, never reformatted
  EXPECT_EQ(column(id, "deleted"), "0");                 // "delete" means nothing on insert
  EXPECT_EQ(column(id, "uuid").size(), 36u);
  // Exactly one audit row with action person_save refers to the new id.
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM audit WHERE action = 'person_save' AND ref = ?",
                              {std::to_string(id)}),
            1);
}

// The maximum id before and after shows that the refused save inserted nothing.
TEST_F(PersonsTest, SavingWithoutAnyNameFailsAndWritesNothing) {
  int64_t before = lastPersonID();
  Reply r = boss_.post("/persons/save", {{"id", "0"}, {"short_name", " "}, {"full_name", ""}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("укажите имя или название"), std::string::npos);
  EXPECT_EQ(lastPersonID(), before);
}

// Each case adds ret or back fields to the same save and names the redirect it must produce.
TEST_F(PersonsTest, SaveRedirectsWhereTheCardCameFrom) {
  int64_t id = addPerson("Петров");
  std::string n = std::to_string(id);
  struct Case {
    Fields extra;
    std::string want;
  };
  // A ret path gets person=<id>, joined with ? or &; a ret starting with "//" or "/\" is dropped
  // and the back field is used instead; back to /persons gets sel=<id>; any other back, or none,
  // goes to the card.
  const Case cases[] = {
      {{{"ret", "/docs/15"}}, "/docs/15?person=" + n},
      {{{"ret", "/docs/15?tab=1"}}, "/docs/15?tab=1&person=" + n},
      {{{"ret", "//evil.example/x"}, {"back", "/persons?kind=org"}}, "/persons?kind=org&sel=" + n},
      {{{"back", "/persons"}}, "/persons?sel=" + n},
      {{{"back", "/goods"}}, "/persons/" + n},
      {{{"ret", "/\\evil"}}, "/persons/" + n},
      {{}, "/persons/" + n},
  };
  for (const Case& c : cases) {
    Fields f = {{"id", n}, {"short_name", "Петров"}};
    // The extra fields go after id and short_name, so the order of the form matches what a page
    // would send.
    f.insert(f.end(), c.extra.begin(), c.extra.end());
    Reply r = boss_.post("/persons/save", f);
    EXPECT_EQ(r.status, 302);
    // The first extra value is printed to tell which case failed; the empty case prints nothing.
    EXPECT_EQ(r.location(), c.want) << (c.extra.empty() ? "" : c.extra[0].second);
  }
  // Marked deleted from the list: back to the list as it was.
  Reply del = boss_.post("/persons/save", {{"id", n},
                                           {"short_name", "Петров"},
                                           {"back", "/persons?kind=org"},
                                           {"delete", "1"}});
  // Marking the card deleted returns to the list without sel, since the deleted row is no longer
  // shown there.
  EXPECT_EQ(del.location(), "/persons?kind=org");
  EXPECT_EQ(column(id, "deleted"), "1");
}

// Email, comment and inn are set by raw SQL before the form sends only short_name, an empty
// comment and a padded inn.
TEST_F(PersonsTest, UpdateSetsOnlyTheFieldsTheFormCarries) {
  int64_t id = addPerson("Сидоров");
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET email = 'a@b.ru', comment = 'старый', inn = '77' "
                             "WHERE id = ?",
                             {id}));
  Reply r = boss_.post("/persons/save", {{"id", std::to_string(id)},
                                         {"short_name", "Сидоров С."},
                                         {"comment", ""},
                                         {"inn", " 7701 "}});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(column(id, "short_name"), "Сидоров С.");
  EXPECT_EQ(column(id, "email"), "a@b.ru");  // not in the form: kept
  EXPECT_EQ(column(id, "comment"), "");      // sent empty: cleared
  EXPECT_EQ(column(id, "inn"), "7701");
}

// An id from the request reaches only a counterparty of the user's shop:
// another shop's card neither opens nor saves, as if it were not there.
TEST_F(PersonsTest, AnotherShopsCounterpartyIsNotFound) {
  // The card gets a passport number and is moved to tenant 2, while the manager belongs to tenant
  // 1.
  int64_t id = addPerson("Чужой", "individual", "", "45 06 112233");
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET tenant_id = 2 WHERE id = ?", {id}));
  std::string n = std::to_string(id);

  // The save is refused with "контрагент не найден", the name stays as it was and no audit row is
  // written.
  Reply save = boss_.post("/persons/save", {{"id", n}, {"short_name", "Мой"}});
  EXPECT_EQ(save.status, 400);
  EXPECT_NE(save.body.find("контрагент не найден"), std::string::npos) << save.body;
  EXPECT_EQ(column(id, "short_name"), "Чужой");
  EXPECT_EQ(*srv_.db().scalar("SELECT count(*) FROM audit WHERE action = 'person_save' AND ref = ?", {n}), 0);

  // The card page answers 400 and its body must not contain the passport digits.
  Reply card = boss_.get("/persons/" + n);
  EXPECT_EQ(card.status, 400);
  EXPECT_NE(card.body.find("карточка не найдена"), std::string::npos);
  EXPECT_EQ(card.body.find("112233"), std::string::npos);

  // Selected in the list by its id, it shows a blank card instead.
  Reply list = boss_.get("/persons?kind=individual&sel=" + n);
  expectPage(list);
  EXPECT_EQ(list.body.find("Чужой"), std::string::npos);
  EXPECT_EQ(list.body.find("112233"), std::string::npos);

  // tenantPerson fails with NotFound for tenant 1 and succeeds for tenant 2, the row's own tenant.
  auto found = tenantPerson(srv_.app(), 1, id);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.is(ErrorKind::NotFound));
  EXPECT_TRUE(tenantPerson(srv_.app(), 2, id));
}

// The passport fields follow the user's right, whatever the form carries.
TEST_F(PersonsTest, PassportFieldsStayHiddenAndUnchangedWithoutTheRight) {
  // Seven fields count as passport data here, including the birth date and the registration
  // address.
  const std::vector<std::pair<std::string, std::string>> passport = {
      {"passport_series", "4506"},          {"passport_number", "123456"},
      {"passport_issued_by", "ОВД Центр"},  {"passport_issued_at", "2010-01-02"},
      {"passport_dept", "770-001"},         {"birth_date", "1980-05-06"},
      {"reg_address", "Москва, ул. Мира, 1"},
  };
  Fields full = {{"id", "0"}, {"short_name", "Паспортов"}};
  full.insert(full.end(), passport.begin(), passport.end());
  // The manager creates the card with every passport field filled, and each value is checked as
  // stored.
  ASSERT_EQ(boss_.post("/persons/save", full).status, 302);
  int64_t id = lastPersonID();
  for (const auto& [col, value] : passport) EXPECT_EQ(column(id, col), value) << col;

  // The clerk's card neither shows the data nor offers the fields.
  Reply card = clerk_.get("/persons/" + std::to_string(id));
  expectPage(card);
  EXPECT_NE(card.body.find("видно только с правом «Видеть паспортные данные»"), std::string::npos);
  for (const auto& [col, value] : passport) {
    EXPECT_EQ(card.body.find("name=\"" + col + "\""), std::string::npos) << col;
    EXPECT_EQ(card.body.find(value), std::string::npos) << value;
  }
  Reply bossCard = boss_.get("/persons/" + std::to_string(id));
  EXPECT_NE(bossCard.body.find("ОВД Центр"), std::string::npos);

  // Whatever the clerk's form carries, the passport stays as it was.
  Fields forged = {{"id", std::to_string(id)}, {"short_name", "Паспортов"}};
  // Blank values must not clear the passport for a user without the right.
  for (const auto& [col, value] : passport) forged.emplace_back(col, "");
  ASSERT_EQ(clerk_.post("/persons/save", forged).status, 302);
  Fields changed = {{"id", std::to_string(id)}, {"short_name", "Паспортов"}};
  // Nor may new values overwrite it; after both saves every column still holds the manager's
  // value.
  for (const auto& [col, value] : passport) changed.emplace_back(col, "подмена");
  ASSERT_EQ(clerk_.post("/persons/save", changed).status, 302);
  for (const auto& [col, value] : passport) EXPECT_EQ(column(id, col), value) << col;

  // And a card the clerk creates starts without passport data.
  Fields fresh = {{"id", "0"}, {"short_name", "Новый"}};
  fresh.insert(fresh.end(), passport.begin(), passport.end());
  ASSERT_EQ(clerk_.post("/persons/save", fresh).status, 302);
  int64_t created = lastPersonID();
  for (const auto& [col, value] : passport) EXPECT_EQ(column(created, col), "") << col;
}

TEST_F(PersonsTest, ListSearchMatchesNamesPhonesAndPassports) {
  // Petrov has a +7 phone and a passport "45 06 778899", Sidorov a phone starting with the trunk
  // 8, Romashka is an org.
  int64_t petrov = addPerson("Петров Пётр", "individual", "+7 (912) 345-67-89", "45 06 778899");
  int64_t sidorov = addPerson("Сидоров", "individual", "8 999 000 11 22");
  int64_t romashka = addPerson("ООО Ромашка", "org", "8 (495) 111-22-33");
  struct Case {
    std::string query;
    std::vector<int64_t> found;
    std::vector<int64_t> notFound;
  };
  // Each case lists ids that must appear and ids that must not for one query.
  const Case cases[] = {
      {"Сидор", {sidorov}, {petrov, romashka}},
      {"+7 912", {petrov}, {sidorov, romashka}},       // phone digits after the "+7"
      {"89123456789", {petrov}, {sidorov, romashka}},  // the trunk prefix 8 dropped
      {"778899", {petrov}, {sidorov, romashka}},       // passport number without blanks
      // The same digits as the search field's phone mask shows them.
      {"+7 (778) 899", {petrov}, {sidorov, romashka}},
      {"+7 (450) 677-88-99", {petrov}, {sidorov, romashka}},
      {"000-11-22", {sidorov}, {petrov, romashka}},
      // Two digits: only the name and the plain text of the phone count, so
      // the digits "11" of "8 999 000 11 22" are not found as "1 1".
      {"1 1", {}, {petrov, sidorov, romashka}},
      {"12", {}, {sidorov}},
      // A letter switches the digit search off.
      {"а 0001122", {}, {sidorov}},
  };
  for (const Case& c : cases) {
    // qe keeps the plus of "+7" from reaching the server as a space.
    Reply r = boss_.get("/persons?q=" + qe(c.query));
    expectPage(r);
    for (int64_t id : c.found) EXPECT_TRUE(lists(r, id)) << c.query << " should list " << id;
    for (int64_t id : c.notFound) EXPECT_FALSE(lists(r, id)) << c.query << " should not list " << id;
  }
  // kind=org lists only organisations, under the heading "Справочник: Поставщики".
  Reply orgs = boss_.get("/persons?kind=org");
  EXPECT_TRUE(lists(orgs, romashka));
  EXPECT_FALSE(lists(orgs, petrov));
  EXPECT_NE(orgs.body.find("Справочник: Поставщики"), std::string::npos);
}

// The search reads only the counterparties its words (or odd phone and
// passport texts) can find, and lists exactly what scoring every name
// lists: the same rows in the same order, whatever is typed, with the index
// and without it, after renames too.
TEST_F(PersonsTest, TheWordsIndexListsWhatScoringEveryNameLists) {
  // Names share stems with "Иванов" to test prefix, typo and word matches, and two rows carry
  // phone and passport texts that are not plain numbers.
  addPerson("Иванов Пётр Ильич", "individual", "+7 (912) 345-67-89", "45 06 778899");
  addPerson("Иванова Анна", "individual", "89990001122");
  addPerson("Петров Иван Иванович");
  addPerson("Сидорова Мария Ивановна");
  addPerson("ООО Иван да Марья", "org", "8 (495) 111-22-33");
  // The phone of this row contains letters, so only its text can be found.
  addPerson("Ёлкин", "individual", "доб. Иванов");  // a phone that is no number
  addPerson("Smith John", "individual", "", "AB 123");
  addPerson("Иванов-Крымский");
  const int64_t renamed = addPerson("Кузнецов");
  // The deleted row must stay out of every listing, with or without the index.
  const int64_t gone = addPerson("Иванов удалённый");
  srv_.exec("UPDATE persons SET deleted = 1 WHERE id = ?", {gone});
  // The queries include prefixes, typos, a hyphenated name, words in Latin letters, LIKE wildcards
  // "_" and "%", digits, an old name and a new one.
  const std::vector<std::string> queries = {
      "Иванов", "иван", "bdfyjd", "Иван Пётр", "Ивнов", "Иваново", "ёлкин", "елкин", "доб", "AB", "ab 1",
      "smith", "Ыьшер", "Крымский", "Иванов Крымский", "zzzz", "12", "+7 912", "778899", "Ива_", "%ван", "Ф",
      "Кузнецов", "Смирнов",
  };
  // The ids are collected in page order, separated by spaces, so two lists compare equal only with
  // the same rows in the same order.
  auto listed = [&](Client& c, const std::string& q) {
    Reply r = c.get("/persons?q=" + qe(q));
    EXPECT_EQ(r.status, 200) << q;
    std::string ids;
    const std::string mark = "<tr data-id=\"";
    for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at + 1)) {
      ids += r.body.substr(at + mark.size(), r.body.find('"', at + mark.size()) - at - mark.size()) + " ";
    }
    return ids;
  };
  // The rename happens after the insert, so the index has to follow an update of the names.
  srv_.exec("UPDATE persons SET short_name = 'Смирнов', full_name = 'Смирнов Олег' WHERE id = ?", {renamed});
  std::vector<std::string> withIndex, clerkWithIndex;
  for (const std::string& q : queries) {
    withIndex.push_back(listed(boss_, q));
    clerkWithIndex.push_back(listed(clerk_, q));
  }
  // Indices refer to the query vector: 0 is "Иванов", 22 the old name "Кузнецов", 23 the new name
  // "Смирнов", which lists only the renamed row.
  EXPECT_NE(withIndex[0], "") << "Иванов finds someone";
  EXPECT_EQ(withIndex[22], "") << "the old name is gone from the index";
  EXPECT_EQ(withIndex[23], std::to_string(renamed) + " ");
  // The triggers are dropped before the tables they write to; without the index the search has to
  // score every name.
  for (const char* drop : {"DROP TRIGGER person_words_insert", "DROP TRIGGER person_words_delete",
                           "DROP TRIGGER person_words_update", "DROP TABLE person_words",
                           "DROP TABLE person_vocabulary"}) {
    srv_.exec(drop);
  }
  // The clerk's lists are compared apart from the manager's because the clerk's search ignores
  // passport numbers.
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(listed(boss_, queries[i]), withIndex[i]) << queries[i];
    EXPECT_EQ(listed(clerk_, queries[i]), clerkWithIndex[i]) << queries[i] << " without passports";
  }
  // A start makes the index anew with the words of every counterparty, each
  // word of a name once.
  ASSERT_TRUE(srv_.db().migrate());
  EXPECT_EQ(srv_.scalar("SELECT count(*) FROM person_words w JOIN persons p ON p.id = w.person_id "
                        "WHERE p.short_name = 'Петров Иван Иванович'"),
            3);
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(listed(boss_, queries[i]), withIndex[i]) << queries[i];
}

// Searches whose names match more counterparties than are shown read the
// names in order first; the list and the suggestions are what scoring
// every name gives, namesakes, deleted cards and kinds among them.
TEST_F(PersonsTest, ManyMatchesListWhatScoringEveryNameLists) {
  const char* surnames[] = {"Иванов", "Иванова", "Петров", "Сидоров", "Ивантеев"};
  const char* names[] = {"Иван", "Пётр", "Анна", "Мария"};
  const char* fathers[] = {"Иванович", "Петрович", "Ивановна", "Сергеевич"};
  {
    auto tx = srv_.db().begin();
    ASSERT_TRUE(tx);
    // 3000 rows are inserted in one transaction committed below.
    for (int i = 0; i < 3000; ++i) {
      // Every fifth a namesake of the one before.
      const int k = i % 5 == 4 ? i - 1 : i;
      const std::string name = std::string(surnames[k % 5]) + " " + names[k / 5 % 4] + " " + fathers[k / 20 % 4];
      // Every seventh row is an org, every third (i % 3 == 0) a supplier, every thirteenth
      // deleted; the uuid is "m" plus the index.
      ASSERT_TRUE(tx->exec("INSERT INTO persons(uuid, tenant_id, kind, ptype, short_name, full_name, deleted) "
                           "VALUES (?, 1, ?, ?, ?, ?, ?)",
                           {"m" + std::to_string(i), i % 7 == 0 ? "org" : "individual", i % 3 ? "client" : "supplier",
                            name, name, i % 13 == 0 ? 1 : 0}));
    }
    ASSERT_TRUE(tx->commit());
  }
  const std::vector<std::string> queries = {"Иванов", "иван", "Ивнов", "Петров Иван", "ович", "Сидоров Мария"};
  // For each query four results are gathered: the list of all kinds, the list of individuals,
  // suggestions without a filter and suggestions of live clients, hence the i / 4 and i % 4 below.
  auto seen = [&](Client& c) {
    std::vector<std::string> out;
    for (const std::string& q : queries) {
      for (const char* kind : {"", "individual"}) {
        Reply r = c.get(std::string("/persons?kind=") + kind + "&q=" + qe(q));
        EXPECT_EQ(r.status, 200) << q;
        std::string ids;
        const std::string mark = "<tr data-id=\"";
        for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at + 1)) {
          ids += r.body.substr(at + mark.size(), r.body.find('"', at + mark.size()) - at - mark.size()) + " ";
        }
        out.push_back(ids);
      }
      for (const bool clients : {false, true}) {
        // The second form passes an extra WHERE condition with its own parameter, restricting
        // suggestions to rows not deleted and of type client.
        auto found = clients ? personSuggestions(srv_.db(), 1, q, "p.deleted = 0 AND p.ptype = ?", {"client"})
                             : personSuggestions(srv_.db(), 1, q, "", {});
        EXPECT_TRUE(found) << found.error();
        std::string ids;
        if (found) {
          for (const PersonChoice& p : *found) ids += std::to_string(p.ID) + " ";
        }
        out.push_back(ids);
      }
    }
    return out;
  };
  const std::vector<std::string> withIndex = seen(boss_), clerkWithIndex = seen(clerk_);
  // Exactly 500 ids for "Иванов" show the list filled, so the path for more matches than are shown
  // is the one under test.
  EXPECT_EQ(std::count(withIndex[0].begin(), withIndex[0].end(), ' '), 500) << "Иванов fills the list";
  for (const char* drop : {"DROP TRIGGER person_words_insert", "DROP TRIGGER person_words_delete",
                           "DROP TRIGGER person_words_update", "DROP TABLE person_words",
                           "DROP TABLE person_vocabulary"}) {
    srv_.exec(drop);
  }
  // The same searches without the index must give byte-for-byte the same id lists for both users.
  const std::vector<std::string> without = seen(boss_), clerkWithout = seen(clerk_);
  for (size_t i = 0; i < withIndex.size(); ++i) {
    EXPECT_EQ(withIndex[i], without[i]) << queries[i / 4] << " #" << i % 4;
    EXPECT_EQ(clerkWithIndex[i], clerkWithout[i]) << queries[i / 4] << " #" << i % 4 << " without passports";
  }
}

TEST_F(PersonsTest, WithoutPassportRightTheSearchIgnoresPassportNumbers) {
  // The passport number is found by the manager and by no form of it for the clerk: plain, with
  // blanks or behind the phone mask.
  int64_t id = addPerson("Петров", "individual", "", "45 06 778899");
  EXPECT_TRUE(lists(boss_.get("/persons?q=778899"), id));
  EXPECT_FALSE(lists(clerk_.get("/persons?q=778899"), id));
  EXPECT_FALSE(lists(clerk_.get("/persons?q=" + qe("45 06 778899")), id));
  EXPECT_FALSE(lists(clerk_.get("/persons?q=" + qe("+7 (778) 899")), id));
}

TEST_F(PersonsTest, OwnOrganisationListIgnoresQueryAndHidesSearch) {
  int64_t other = addPerson("Ромашка", "org");
  // The own organisation is the row with ptype 'self' that the test server already holds; the
  // scalar is used unchecked.
  int64_t self = *srv_.db().scalar("SELECT id FROM persons WHERE ptype = 'self'");
  // kind=self ignores the query, so Romashka stays out although the query names it.
  Reply r = boss_.get("/persons?kind=self&q=" + qe("Ромашка"));
  expectPage(r);
  EXPECT_TRUE(lists(r, self));
  EXPECT_FALSE(lists(r, other));
  // The page offers neither a new card nor a search field.
  EXPECT_EQ(r.body.find("Новая карточка"), std::string::npos);
  EXPECT_EQ(r.body.find("name=\"q\""), std::string::npos);
  EXPECT_NE(r.body.find("Справочник: Моя организация"), std::string::npos);
  // The own organisation is never among the others.
  EXPECT_FALSE(lists(boss_.get("/persons"), self));
}

TEST_F(PersonsTest, DeletedCardsAreListedOnlyWithTheSwitchAndTheRight) {
  // A deleted card stays out of the default list even for the manager.
  int64_t id = addPerson("Удалённый");
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET deleted = 1 WHERE id = ?", {id}));
  EXPECT_FALSE(lists(boss_.get("/persons"), id));
  // The per-user setting "u<id>.show_del_persons" is turned on for both users of tenant 1.
  for (int64_t user : {bossID_, clerkID_}) {
    ASSERT_TRUE(srv_.db().exec("INSERT INTO settings(tenant_id, key, value) VALUES (1, ?, '1')",
                               {"u" + std::to_string(user) + ".show_del_persons"}));
  }
  // With the setting and the show_deleted right the row appears, marked with the st-canceled
  // class.
  Reply shown = boss_.get("/persons?sel=" + std::to_string(id));
  expectPage(shown);
  EXPECT_TRUE(lists(shown, id));
  EXPECT_NE(shown.body.find("st-canceled"), std::string::npos);
  // Selected, a deleted counterparty has no card: a blank one is shown.
  EXPECT_EQ(shown.body.find("<h2>Покупатель (физическое лицо): "), std::string::npos);
  EXPECT_NE(shown.body.find("<h2>Покупатель (физическое лицо)</h2>"), std::string::npos);
  // The clerk lacks "show_deleted", so the switch reads off.
  EXPECT_FALSE(lists(clerk_.get("/persons"), id));
  // Nor does a deleted card open on a page of its own.
  Reply page = boss_.get("/persons/" + std::to_string(id));
  EXPECT_EQ(page.status, 400);
  EXPECT_NE(page.body.find("карточка не найдена"), std::string::npos);
}

TEST_F(PersonsTest, PickingTurnsRowsIntoLinksBackToTheDocument) {
  int64_t id = addPerson("Покупатель");
  std::string n = std::to_string(id);
  // A pick target makes each row link back to it with person=<id> and records it in data-ret.
  Reply r = boss_.get("/persons?kind=individual&pick=" + qe("/docs/5"));
  expectPage(r);
  EXPECT_NE(r.body.find("data-href=\"/docs/5?person=" + n + "\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data-ret=\"/docs/5\""), std::string::npos);
  // A target that leaves the program is not followed.
  Reply evil = boss_.get("/persons?kind=individual&pick=" + qe("//evil.example/"));
  EXPECT_EQ(evil.body.find("evil.example"), std::string::npos);
  EXPECT_NE(evil.body.find("data-href=\"/persons?kind=individual&amp;sel=" + n + "\""),
            std::string::npos);
}

TEST_F(PersonsTest, DeleteIsRefusedWhilePostedDocumentsNameTheCounterparty) {
  // Only posted documents block deletion; drafts and canceled ones do not.
  int64_t busy = addPerson("Занятой");
  int64_t idle = addPerson("Свободный");
  addDoc(busy, "sale", "posted");
  addDoc(idle, "sale", "draft");
  addDoc(idle, "sale", "canceled");

  // The refusal is a redirect to the list whose msg carries the count 1 of posted documents, with
  // spaces as '+'.
  Reply refused = boss_.post("/persons/" + std::to_string(busy) + "/delete", {{"kind", "individual"}});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location(),
            "/persons?kind=individual&msg=Контрагент+участвует+в+документах+(1).+Удаление+запрещено!");
  EXPECT_EQ(column(busy, "deleted"), "0");

  // The default of the kind goes with the deleted counterparty.
  ASSERT_EQ(boss_.post("/persons/" + std::to_string(idle) + "/default", {{"kind", "individual"}}).status, 302);
  EXPECT_EQ(srv_.app().setting(1, "default_person_individual"), std::to_string(idle));
  Reply done = boss_.post("/persons/" + std::to_string(idle) + "/delete", {{"kind", "individual"}});
  EXPECT_EQ(done.location(), "/persons?kind=individual");
  EXPECT_EQ(column(idle, "deleted"), "1");
  EXPECT_EQ(srv_.app().setting(1, "default_person_individual"), "");
}

TEST_F(PersonsTest, DefaultIsSetMarkedAndCleared) {
  int64_t id = addPerson("ООО Поставка", "org");
  std::string n = std::to_string(id);
  // An empty off sets the default and returns to the list with the card selected.
  Reply set = boss_.post("/persons/" + n + "/default", {{"kind", "org"}, {"off", ""}});
  EXPECT_EQ(set.location(), "/persons?kind=org&sel=" + n);
  EXPECT_EQ(srv_.app().setting(1, "default_person_org"), n);
  Reply list = boss_.get("/persons?kind=org");
  // The row attributes are checked in their rendered order, ending with data-default="1".
  EXPECT_NE(list.body.find("data-id=\"" + n + "\" data-name=\"ООО Поставка\" data-href=\"/persons?kind=org&amp;sel=" +
                           n + "\" data-default=\"1\""),
            std::string::npos)
      << list.body;
  // off=1 clears the setting back to "".
  boss_.post("/persons/" + n + "/default", {{"kind", "org"}, {"off", "1"}});
  EXPECT_EQ(srv_.app().setting(1, "default_person_org"), "");
}

TEST_F(PersonsTest, CardShowsHistoryDealsAndReturns) {
  // Of four documents three are posted: the sale, the posted return and the purchase; the draft
  // return counts for nothing.
  int64_t id = addPerson("Постоянный");
  addDoc(id, "sale", "posted", "2024-05-01 10:00:00");
  addDoc(id, "return", "posted", "2024-05-02 10:00:00");
  addDoc(id, "return", "draft", "2024-05-03 10:00:00");
  addDoc(id, "purchase", "posted", "2024-05-04 10:00:00");
  Reply r = boss_.get("/persons/" + std::to_string(id));
  expectPage(r);
  EXPECT_NE(r.body.find("сделок проведено: 3, возвратов: 1"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("нет файлов"), std::string::npos);
  EXPECT_NE(r.body.find("04.05.2024"), std::string::npos);
  // The buy-in shows its purchase sum, the others their sum.
  EXPECT_NE(r.body.find("<td>5,00</td>"), std::string::npos);
  EXPECT_NE(r.body.find("<td>123,45</td>"), std::string::npos);
  // Newest first.
  EXPECT_LT(r.body.find("04.05.2024"), r.body.find("01.05.2024"));
  Reply none = boss_.get("/persons/" + std::to_string(addPerson("Новичок")));
  EXPECT_NE(none.body.find("Сделок с этим партнёром ещё не было."), std::string::npos);
}

TEST_F(PersonsTest, HistoryKeepsTheNewest200AndCountsReturnsAmongThem) {
  int64_t id = addPerson("Оптовик");
  // The 2020 return is the oldest of 201 posted documents, so the newest 200 leave it out.
  addDoc(id, "return", "posted", "2020-01-01 00:00:00");  // beyond the newest 200
  for (int i = 0; i < 200; ++i) addDoc(id, i < 2 ? "return" : "sale", "posted", "2024-01-01 00:00:00");
  auto p = person(srv_.app(), id);
  ASSERT_TRUE(p) << p.error();
  PersonHistory h = personHistory(srv_.app(), *p);
  EXPECT_EQ(h.Docs.size(), 200u);
  // Returns counts only the two returns among the kept 200, while Deals counts all 201 posted
  // documents.
  EXPECT_EQ(h.Returns, 2);
  EXPECT_EQ(p->Deals, 201);
  // A default Person gets an empty history.
  EXPECT_TRUE(personHistory(srv_.app(), Person{}).Docs.empty());
}

TEST_F(PersonsTest, NewCardTakesKindAndPhoneFromTheQuery) {
  // The query's kind and phone fill a new card; kind=org shows the supplier type and the boss_face
  // field.
  Reply r = boss_.get("/persons/new?kind=org&phone=" + qe("+7 (900) 1"));
  expectPage(r);
  EXPECT_NE(r.body.find("Поставщик товаров и услуг"), std::string::npos);
  EXPECT_NE(r.body.find("value=\"+7 (900) 1\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"boss_face\""), std::string::npos);
  // A saved card keeps its own phone.
  int64_t id = addPerson("С телефоном", "individual", "8 900 000 00 00");
  // A saved card ignores the phone in the query and shows its own.
  Reply kept = boss_.get("/persons/" + std::to_string(id) + "?phone=123");
  EXPECT_NE(kept.body.find("value=\"8 900 000 00 00\""), std::string::npos);
  // An id with no row answers 400.
  EXPECT_EQ(boss_.get("/persons/999999").status, 400);
}

TEST_F(PersonsTest, EveryPageNeedsThePersonsRight) {
  // The cashier holds only "sale", so every page and action of the catalogue answers 403.
  int64_t nobody = srv_.addUser("cashier", "sale");
  Client c(srv_);
  c.signInAs(nobody);
  int64_t id = addPerson("Кто-то");
  std::string n = std::to_string(id);
  EXPECT_EQ(c.get("/persons").status, 403);
  EXPECT_EQ(c.get("/persons/new").status, 403);
  EXPECT_EQ(c.get("/persons/" + n).status, 403);
  EXPECT_EQ(c.post("/persons/save", {{"id", n}, {"short_name", "x"}}).status, 403);
  EXPECT_EQ(c.post("/persons/" + n + "/delete", {{"kind", "individual"}}).status, 403);
  EXPECT_EQ(c.post("/persons/" + n + "/default", {{"kind", "individual"}}).status, 403);
  // Neither the refused save nor the refused delete touched the row.
  EXPECT_EQ(column(id, "short_name"), "Кто-то");
  EXPECT_EQ(column(id, "deleted"), "0");
}

TEST(PhoneDigits, KeepsTheLastTenDigits) {
  struct Case {
    const char* text;
    const char* want;
  };
  // ASCII digits are kept and only the last ten: 14 digits "12345678901234" give "5678901234",
  // while 5 digits "345-67" stay "34567".
  const Case cases[] = {
      {"+7 (912) 345-67-89", "9123456789"},
      {"8 912 345 67 89", "9123456789"},
      {"345-67", "34567"},
      {"", ""},
      {"12345678901234", "5678901234"},
      {"тел. ٣٤ 12", "12"},  // letters and non-ASCII digits are dropped
  };
  for (const Case& c : cases) EXPECT_EQ(phoneDigits(c.text), c.want) << c.text;
}

TEST_F(PersonsTest, FindByPhoneComparesDigitsOfLiveCounterparties) {
  // Four phones share the digits 9123456789 or nearly so: one live, one deleted, one of the own
  // organisation and one differing in the last digit.
  int64_t live = addPerson("Живой", "individual", "8 912 345 67 89");
  int64_t gone = addPerson("Удалён", "individual", "+7 912 345-67-89");
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET deleted = 1 WHERE id = ?", {gone}));
  addPerson("Мы", "org", "89123456789", "", "self");
  addPerson("Другой", "individual", "8 912 345 67 80");

  // Only the live counterparty of another type than self matches on the same ten digits.
  auto found = findByPhone(srv_.app(), 1, "+7 (912) 345-67-89");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, live);
  // Five digits are too few for any match, and tenant 2 holds none of these rows.
  EXPECT_TRUE(findByPhone(srv_.app(), 1, "67-89 5").empty());  // five digits: no query at all
  EXPECT_TRUE(findByPhone(srv_.app(), 2, "89123456789").empty());
}

TEST_F(PersonsTest, PersonLoadsAttachmentsAndRefusesDeletedRows) {
  int64_t id = addPerson("С файлами");
  // One attachment has no document, the other belongs to document 7.
  ASSERT_TRUE(srv_.db().exec(
      "INSERT INTO attachments(tenant_id, person_id, doc_id, filename, size, path) VALUES "
      "(1, ?, NULL, 'a.jpg', 10, '1/x/a.jpg'), (1, ?, 7, 'b.pdf', 20, '1/x/b.pdf')",
      {id, id}));
  auto p = person(srv_.app(), id);
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->Attachments.size(), 2u);
  EXPECT_EQ(p->Attachments[0].Filename, "a.jpg");
  // A NULL doc_id reads as 0, and the attachments come in insertion order.
  EXPECT_EQ(p->Attachments[0].DocID, 0);
  EXPECT_EQ(p->Attachments[1].DocID, 7);
  EXPECT_FALSE(p->Deleted);

  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET deleted = 1 WHERE id = ?", {id}));
  // person refuses a deleted row with NotFound, and fails for an id with no row.
  auto gone = person(srv_.app(), id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.is(ErrorKind::NotFound)) << gone.error();
  EXPECT_FALSE(person(srv_.app(), 424242));
}

TEST_F(PersonsTest, ScanPersonReadsNullsOfUpgradedColumnsAsEmpty) {
  int64_t id = addPerson("Старый");
  // NULL in boss_face, okpo and deleted reads as an empty string and false.
  ASSERT_TRUE(srv_.db().exec(
      "UPDATE persons SET boss_face = NULL, okpo = NULL, deleted = NULL WHERE id = ?", {id}));
  auto p = person(srv_.app(), id);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->BossFace, "");
  EXPECT_EQ(p->OKPO, "");
  EXPECT_FALSE(p->Deleted);

  // A NULL in an ordinary text column makes the row unreadable; the list skips it.
  ASSERT_TRUE(srv_.db().exec("UPDATE persons SET email = NULL WHERE id = ?", {id}));
  // kPersonColumns selects the same columns person uses, so scanPerson is run on a raw row.
  auto rows = srv_.db().query(std::string("SELECT ") + kPersonColumns + " FROM persons WHERE id = ?", {id});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The NULL email makes scanPerson fail, and the list page still renders in full without that
  // row.
  EXPECT_FALSE(scanPerson((*rows)[0]));
  Reply list = boss_.get("/persons");
  expectPage(list);
  EXPECT_FALSE(lists(list, id));
}

}  // namespace
