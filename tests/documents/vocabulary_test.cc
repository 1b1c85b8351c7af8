#include "documents/vocabulary.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/funcs.h"
#include "core/tpl/value.h"
#include "documents/doc.h"
#include "harness/funcs.h"

namespace {

using nlohmann::json;

TEST(Vocabulary, CodesReadAsTheirEnumsAndBack) {
  std::set<std::string_view> codes;
  for (const DocTypeRow& t : kDocTypes) {
    EXPECT_EQ(docTypeOf(t.code), t.type) << t.code;
    EXPECT_EQ(codeOf(t.type), t.code);
    codes.insert(t.code);
  }
  for (const DocStateRow& s : kDocStates) {
    EXPECT_EQ(docStateOf(s.code), s.state) << s.code;
    EXPECT_EQ(codeOf(s.state), s.code);
    codes.insert(s.code);
  }
  for (const SettlementRow& k : kSettlements) {
    EXPECT_EQ(settlementOf(k.code), k.kind) << k.code;
    EXPECT_EQ(codeOf(k.kind), k.code);
    EXPECT_TRUE(isSettlementKind(k.code)) << k.code;
  }
  EXPECT_EQ(codes.size(), 12u);  // no code stands for two things

  // Codes of old databases or of no table read Unknown and have no code.
  for (const char* code : {"", "Sale", "sale ", "barter", "cash"}) {
    EXPECT_EQ(docTypeOf(code), DocType::Unknown) << code;
  }
  for (const char* code : {"", "Draft", "deleted"}) EXPECT_EQ(docStateOf(code), DocState::Unknown);
  for (const char* code : {"", "CASH", "barter", "sale"}) {
    EXPECT_EQ(settlementOf(code), SettlementKind::Unknown) << code;
    EXPECT_FALSE(isSettlementKind(code)) << code;
  }
  EXPECT_EQ(codeOf(DocType::Unknown), "");
  EXPECT_EQ(codeOf(DocState::Unknown), "");
  EXPECT_EQ(codeOf(SettlementKind::Unknown), "");
}

TEST(Vocabulary, UnknownStoredCodesLoadAndShowAsStored) {
  Doc d;
  d.Type = "barter";
  d.State = "archived";
  d.Settlement = "barter";
  EXPECT_EQ(d.type(), DocType::Unknown);
  EXPECT_EQ(d.state(), DocState::Unknown);
  EXPECT_EQ(d.settlement(), SettlementKind::Unknown);
  EXPECT_FALSE(d.Editable());
  EXPECT_EQ(d.PostLabel(), "Принять");
  // Pages read the codes as stored.
  const tpl::Val page = tpl::view(d);
  auto shown = [&](std::string_view name) {
    tpl::Val v;
    return page.find(name, v) ? std::string(v.str()) : std::string("(no field)");
  };
  EXPECT_EQ(shown("Type"), "barter");
  EXPECT_EQ(shown("State"), "archived");
  EXPECT_EQ(shown("Settlement"), "barter");
}

TEST(Lists, NamesFallBackAsEachListSays) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* key;
    const char* name;
  };
  const Case cases[] = {
      {docTypeName, "sale", "Продажа"},
      {docTypeName, "inventory", "Инвентаризация"},
      {docTypeName, "sample", "Шаблон"},
      {docTypeName, "other", "other"},
      {stateName, "posted", "оформлен"},
      {stateName, "canceled", "отменён"},
      {stateName, "weird", "weird"},
      {payName, "out_cash", "Расход наличными (скупки, закуп)"},
      {payName, "x", "x"},
      {settleName, "transfer", "безнал"},
      {settleName, "x", ""},
      {filterName, "settlement", "статус оплаты"},
      {filterName, "x", ""},
      {docIcon, "purchase", "buyers"},
      {docIcon, "inventory", "kit"},
      {docIcon, "pack", "journal"},
      {docIcon, "", "journal"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.key), c.name) << c.key;
}

TEST(Vocabulary, PostLabelsByType) {
  struct Case {
    DocType type;
    const char* label;
  };
  const Case cases[] = {
      {DocType::Sale, "Продать"},         {DocType::Return, "Вернуть"},
      {DocType::Revaluation, "Переоценить"}, {DocType::Writeoff, "Списать"},
      {DocType::Pack, "Собрать"},         {DocType::Sample, "Создать"},
      {DocType::Supply, "Принять"},       {DocType::Purchase, "Принять"},
      {DocType::Inventory, "Принять"},    {DocType::Unknown, "Принять"},
  };
  for (const Case& c : cases) EXPECT_EQ(postLabel(c.type), c.label) << codeOf(c.type);
}

// ---- the template functions ----


tpl::FuncMap vocabularySet() {
  tpl::FuncMap m = funcMap();
  vocabularyFuncs(m);
  return m;
}

TEST(VocabularyFunctions, GiveThePagesTheirTexts) {
  struct Case {
    const char* name;
    json args;
    json want;
  };
  const Case cases[] = {
      {"docTypeName", {"return"}, "Возврат"},
      {"docTypeName", {"zzz"}, "zzz"},
      {"stateName", {"draft"}, "черновик"},
      {"settleName", {"credit"}, "кредит"},
      {"settleName", {"zzz"}, ""},
      {"filterName", {"buyer"}, "покупатель"},
      {"filterName", {"zzz"}, ""},
      {"payName", {"in_card"}, "Приход по карте"},
      {"payName", {"zzz"}, "zzz"},
      {"docIcon", {"revaluation"}, "reval"},
      {"docIcon", {"sample"}, "journal"},
  };
  tpl::FuncMap m = vocabularySet();
  for (const Case& c : cases) {
    auto r = testing_zz::callFunc(m, c.name, c.args);
    ASSERT_TRUE(r) << c.name << " " << c.args.dump() << ": " << r.error();
    EXPECT_EQ(r->j, c.want) << c.name << " " << c.args.dump();
    EXPECT_FALSE(r->html) << c.name;
  }
}

TEST(VocabularyFunctions, WrongArgumentsStopThePage) {
  struct Case {
    const char* name;
    json args;
    const char* error;
  };
  const Case cases[] = {
      {"docIcon", {nullptr}, "docIcon: argument 1: want text, got null"},
      {"docTypeName", {5}, "docTypeName: argument 1: want text, got integer"},
      {"stateName", {1.5}, "stateName: argument 1: want text, got float"},
      {"settleName", json::array(), "settleName: want 1 arguments, got 0"},
      {"payName", {"a", "b"}, "payName: want 1 arguments, got 2"},
  };
  tpl::FuncMap m = vocabularySet();
  for (const Case& c : cases) {
    auto r = testing_zz::callFunc(m, c.name, c.args);
    ASSERT_FALSE(r) << c.name << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
