// A small legacy shop as the legacy database answers the import's queries:
// the same shop the fixture script tests/fixtures/klavor/klavor.sql builds
// for the real engine (rows the queries filter out are left out here).
#pragma once

#include "import/klavor_sql.h"
#include "import/fake_legacy.h"

namespace klavor_shop {

using namespace fake_legacy;
namespace sql = klavor_sql;

inline FakeLegacy shop() {
  FakeLegacy f;
  f.rows[sql::kGroups] = {
      {I(1), N(), S("Телефоны  "), I(0)},
      {I(2), I(1), S("Смартфоны"), I(0)},
      {I(3), I(0), S("Аксессуары"), I(1)},  // deleted in the legacy program
      {I(4), I(4), S("Петля"), I(0)},       // its own parent
      {I(5), I(99), S("Сирота"), I(0)},     // a parent that is not there
  };
  // FID, FTYPE, FGROUP, FSHORTNAME, FFULLNAME, FACTUALADDR, FPHONE, FEMAIL,
  // FLEGALADDR, FBOSSNAME, FBOSSPOS, FBANKNAME, FBANKBIK, FBANKRAS, FBANKCOR,
  // FINN, FKPP, FOGRN
  f.rows[sql::kPersons] = {
      {I(1), I(0), I(1), S("ООО Поставщик "), S("ООО «Поставщик»"), S("Москва, Тверская 1"),
       S("+7 495 123-45-67"), S("info@supplier.ru"), S("Москва, Тверская 1, оф. 2"),
       S("Сидоров С.С."), S("директор"), S("ПАО Банк"), S("044525225"),
       S("40702810000000000001"), S("30101810400000000225"), S("7701234567"), S("770101001"),
       S("1027700000001")},
      {I(2), I(1), I(1), S("Иванов И.И."), S("Иванов Иван Иванович"), S(""), S("+79991234567"),
       N(), N(), N(), N(), N(), N(), N(), N(), N(), N(), N()},
      {I(3), I(0), I(1), S(""), S("Петров Пётр Петрович, Паспорт 45 06 123456"), S(""), S(""),
       S(""), S(""), S(""), S(""), S(""), S(""), S(""), S(""), S(""), S(""), S("")},
      {I(4), I(0), I(0), S("Группа поставщиков"), S(""), N(), N(), N(), N(), N(), N(), N(), N(),
       N(), N(), N(), N(), N()},
      {I(5), I(1), I(1), S("  "), S(""), N(), N(), N(), N(), N(), N(), N(), N(), N(), N(), N(),
       N(), N()},
  };
  f.rows[sql::kWarranties] = {{I(1), S("Гарантия 1 мес. ")}, {I(2), S("-")}, {I(3), S("")}};
  // FID, FIDPARENT, FTYPE, FSTATE, FGOODSNAME, FBARCODE, FWARRANTY, FPRICE,
  // FARTICLE, FCOMMENT
  f.rows[sql::kGoods] = {
      {I(10), I(2), I(0), I(0), S("Apple iPhone 12 4/128 чёрный б/у"), S("4601234567890"), I(1),
       D("50000.00"), S("A-12"), S("с коробкой")},
      {I(11), I(2), I(0), I(0), S(" Samsung  Galaxy A52   6/128 синий "), S(""), N(), D("0.00"),
       S(""), N()},
      {I(12), I(4), I(0), I(0), S("Чехол силиконовый"), S("4600000000017"), I(2), D("500.00"),
       S(""), S("")},
      {I(13), N(), I(2), I(0), S("Замена стекла"), S(""), N(), D("1500.00"), S(""), S("")},
      {I(14), I(3), I(0), I(1), S("Nokia 3310"), S(""), N(), D("1000.00"), S(""), S("")},
      {I(15), I(1), I(0), I(0), S("   "), S(""), N(), D("10.00"), S(""), S("")},
      {I(16), I(2), I(0), I(0), S("Xiaomi Redmi Note 8 4/64 новый"), S(""), N(), D("12000.00"),
       S(""), S("")},
  };
  // FGOODSID, FAMOUNT, FPURCH, FRETAIL (FAMOUNT > 0, by FGOODSID, FID)
  f.rows[sql::kStore] = {
      {I(10), D("1.000"), D("40000.00"), D("50000.00")},
      {I(11), D("2.000"), D("20000.00"), D("25000.00")},
      {I(11), D("1.000"), D("21000.00"), D("25000.00")},
      {I(14), D("1.000"), D("500.00"), D("1000.00")},
      {I(15), D("3.000"), D("5.00"), D("10.00")},
  };
  // FID, FTYPE, FDATE, FTIME, FPERSON, FUSER, FSUMM, FSUMMZAK, FSETTLEMENT,
  // FCOMMENT (FSTATE = 2, FTYPE 0..5)
  f.rows[sql::kDocHeads] = {
      {I(100), I(0), S("2023-04-01"), S("10:15:00.0000"), I(1), I(2), D("0.00"), D("60000.00"),
       I(0), S("первая поставка ")},
      {I(101), I(1), S("2023-04-01"), S("12:30:45.5000"), I(2), I(2), D("48000.00"), D("40000.00"),
       I(1), N()},
      {I(102), I(0), S("2023-04-02"), S("9:05"), I(3), I(3), D("0.00"), D("0.00"), I(2), S("")},
      {I(103), I(2), S("2023-04-02"), S("16:00:00.0000"), I(2), I(2), D("500.00"), D("0.00"),
       I(0), S("брак")},
      {I(104), I(1), S("2023-04-02"), S("17:00:00.0000"), N(), I(2), D("1000.00"), D("0.00"), I(7),
       S("")},
      {I(105), I(1), S("2023-04-03"), S("11:00:00.0000"), N(), I(2), D("0.00"), D("0.00"), I(4),
       S("")},
      {I(107), I(4), S("2023-04-03"), S(""), N(), I(2), D("1000.00"), D("500.00"), I(0), S("")},
      {I(108), I(1), S("2023-04-04"), S("10:00:00.0000"), N(), I(4), D("450.00"), D("0.00"), I(0),
       S("")},
  };
  // FDOCID, FGOODSID, FAMOUNT, FPURCH, FRETAIL, FDIFF (by FID)
  f.rows[sql::kDocLines] = {
      {I(100), I(10), D("1.000"), D("40000.00"), D("50000.00"), D("0.00")},
      {I(100), I(11), D("1.000"), D("20000.00"), D("25000.00"), D("0.00")},
      {I(101), I(10), D("1.000"), D("40000.00"), D("48000.00"), D("2000.00")},
      {I(102), I(16), D("1.500"), D("333.33"), D("0.00"), D("0.00")},
      {I(103), I(12), D("1.000"), D("0.00"), D("500.00"), D("0.00")},
      {I(104), I(12), D("2.000"), D("0.00"), D("500.00"), D("0.00")},
      {I(105), I(15), D("1.000"), D("5.00"), D("100.00"), D("0.00")},
      {I(105), I(13), D("1.000"), D("0.00"), D("1500.00"), D("0.00")},
      {I(107), I(14), D("1.000"), D("500.00"), D("1000.00"), D("0.00")},
      {I(108), I(12), D("1.000"), D("0.00"), D("450.00"), D("50.00")},
  };
  f.rows[sql::kLastPrices].clear();
  for (const LegacyRow& l : f.rows[sql::kDocLines])
    f.rows[sql::kLastPrices].push_back({l[1], l[3], l[4]});

  f.rows[sql::kUserSettingNames] = {{I(1), S("btnSupply")}, {I(2), S("chkViewPurch ")},
                                    {I(3), S("edDiscount")}, {I(4), S("btnSale")},
                                    {I(5), S("btnUnknown")}};
  // FUSERID, FKEY, FVALUE
  f.rows[sql::kUserSettings] = {{I(2), I(1), S("1")},    {I(2), I(2), S("1 ")},
                                {I(2), I(3), S("15.7")}, {I(3), I(4), S("1")},
                                {I(3), I(1), S("0")},    {I(3), I(5), S("1")}};
  // FID, FSTATE, FLOGIN, FNAME, FLASTNAME, FPATRONIMIC
  f.rows[sql::kUsers] = {
      {I(1), I(0), S("Admin"), S("Админ"), S(""), S("")},
      {I(2), I(0), S(" Ivan "), S("Иван"), S("Иванов"), S("Иванович")},
      {I(3), I(1), S("Мария"), S("Мария"), S("Петрова"), N()},
      {I(4), I(0), S(""), S("Без логина"), S(""), S("")},
  };

  f.rows[sql::kCashDesk] = {{S("Касса №1 ")}};
  // FID, FOPENED, FCLOSED, FUSER, FCALC, FACTUAL, FCOMMENT
  f.rows[sql::kShifts] = {
      {I(1), S("2023-04-01 09:00:00.0000"), S("2023-04-01 21:00:00.0000"), I(2), D("5000.00"), N(),
       S("первая смена")},
      {I(2), S("2023-04-02 09:00:00.0000"), N(), I(2), D("5000.00"), D("0.00"), S("")},
      {I(3), S("2023-04-03 09:00:00.0000"), N(), I(3), N(), N(), S("")},
      {I(4), S("2023-04-04 09:00:00.0000"), N(), I(9), N(), N(), S("")},
  };
  // FSESSION, FDATE, FTIME, FSUMM, FCOMMENT, FUSER
  f.rows[sql::kCashPayments] = {
      {I(1), S("2023-04-01"), S("10:00:00.0000"), D("1000.00"), S("Размен "), I(2)},
      {I(1), S("2023-04-01"), S("18:00:00.0000"), D("-1500.00"), S("Инкассация"), N()},
      {I(3), S("2023-04-03"), S("11:30:00.0000"), D("200.00"), S(""), I(3)},
      {I(3), S("2023-04-03"), S("15:45:10.5000"), D("-100.00"), S(""), I(3)},
  };
  // FID, FSESSION
  f.rows[sql::kDocShifts] = {{I(100), I(9)}, {I(101), I(1)}, {I(103), I(1)}, {I(104), I(2)}};

  f.rows[sql::kServices] = {{I(13)}};
  // FID, FSETTLEMENT, FDATE, FTIME
  for (const LegacyRow& h : f.rows[sql::kDocHeads])
    f.rows[sql::kRepairDocs].push_back({h[0], h[8], h[2], h[3]});
  for (const LegacyRow& l : f.rows[sql::kDocLines])
    f.rows[sql::kRepairLines].push_back({l[0], l[4], l[5]});
  return f;
}

}  // namespace klavor_shop
