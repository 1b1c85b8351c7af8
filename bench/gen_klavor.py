#!/usr/bin/env python3
"""Builds a large legacy shop database for the legacy import benchmark.

    bench/gen_klavor.py OUT.fdb [GOODS [LINES]]     (defaults 50000 and 200000)

Writes a Windows-1251 script with the legacy tables and loops that fill
them inside the engine (far faster than one INSERT per row through isql),
then creates the database with isql-fb, which opens the file with its own
engine: no server is needed. The rows follow the shapes of a phone shop:
groups two levels deep, counterparties with and without passports, goods
with memory sizes and colours in their names, stock rows, posted documents
of every type with four lines each, users with rights, shifts with cash
deposits and withdrawals.
"""
import os
import subprocess
import sys
import tempfile

DDL = """
CREATE TABLE TGOODSGROOP (FID INTEGER NOT NULL PRIMARY KEY, FIDPARENT INTEGER,
  FGROUPNAME VARCHAR(100), FSTATE SMALLINT DEFAULT 0);
CREATE TABLE TPERSON (FID INTEGER NOT NULL PRIMARY KEY, FTYPE SMALLINT, FGROUP INTEGER,
  FSHORTNAME VARCHAR(100), FFULLNAME VARCHAR(250), FACTUALADDR VARCHAR(250),
  FPHONE VARCHAR(50), FEMAIL VARCHAR(100), FLEGALADDR VARCHAR(250), FBOSSNAME VARCHAR(100),
  FBOSSPOS VARCHAR(100), FBANKNAME VARCHAR(100), FBANKBIK VARCHAR(20), FBANKRAS VARCHAR(30),
  FBANKCOR VARCHAR(30), FINN VARCHAR(20), FKPP VARCHAR(20), FOGRN VARCHAR(20));
CREATE TABLE TWARRANTY (FID INTEGER NOT NULL PRIMARY KEY, FWARRANTYNAME VARCHAR(100));
CREATE TABLE TGOODS (FID INTEGER NOT NULL PRIMARY KEY, FIDPARENT INTEGER, FTYPE SMALLINT,
  FSTATE SMALLINT, FGOODSNAME VARCHAR(250), FBARCODE VARCHAR(50), FWARRANTY INTEGER,
  FPRICE NUMERIC(15,2), FARTICLE VARCHAR(50), FCOMMENT VARCHAR(250));
CREATE TABLE TSTORE (FID INTEGER NOT NULL PRIMARY KEY, FGOODSID INTEGER, FAMOUNT NUMERIC(15,3),
  FPURCH NUMERIC(15,2), FRETAIL NUMERIC(15,2));
CREATE TABLE TDOCUMTITLES (FID INTEGER NOT NULL PRIMARY KEY, FTYPE SMALLINT, FSTATE SMALLINT,
  FDATE DATE, FTIME TIME, FPERSON INTEGER, FUSER INTEGER, FSUMM NUMERIC(15,2),
  FSUMMZAK NUMERIC(15,2), FSETTLEMENT SMALLINT, FCOMMENT VARCHAR(250), FSESSION INTEGER);
CREATE TABLE TDOCUMCONTENT (FID INTEGER NOT NULL PRIMARY KEY, FDOCID INTEGER, FGOODSID INTEGER,
  FAMOUNT NUMERIC(15,3), FPURCH NUMERIC(15,2), FRETAIL NUMERIC(15,2), FDIFF NUMERIC(15,2));
CREATE TABLE TUSERS (FID INTEGER NOT NULL PRIMARY KEY, FSTATE SMALLINT, FLOGIN VARCHAR(50),
  FNAME VARCHAR(50), FLASTNAME VARCHAR(50), FPATRONIMIC VARCHAR(50));
CREATE TABLE TUSERSCONFIGTYPES (FID INTEGER NOT NULL PRIMARY KEY, FNAME VARCHAR(50));
CREATE TABLE TUSERSCONFIG (FID INTEGER NOT NULL PRIMARY KEY, FUSERID INTEGER, FKEY INTEGER,
  FVALUE VARCHAR(50));
CREATE TABLE TCASHDESK (FID INTEGER NOT NULL PRIMARY KEY, FCASHDESKNAME VARCHAR(100));
CREATE TABLE TSESSIONS (FID INTEGER NOT NULL PRIMARY KEY, FOPENED TIMESTAMP, FCLOSED TIMESTAMP,
  FUSER INTEGER, FCALC NUMERIC(15,2), FACTUAL NUMERIC(15,2), FCOMMENT VARCHAR(250));
CREATE TABLE TPAYMENTS (FID INTEGER NOT NULL PRIMARY KEY, FDOCID INTEGER, FSESSION INTEGER,
  FDATE DATE, FTIME TIME, FSUMM NUMERIC(15,2), FCOMMENT VARCHAR(250), FUSER INTEGER);
COMMIT;
"""

SETTINGS = ["btnSale", "btnReturn", "btnSupply", "btnJournal", "chkViewPurch", "btnGoods",
            "btnReportSale", "chkAddRemove", "chkGiveNonCash", "edDiscount"]


def script(goods, lines):
    docs = max(1, lines // 4)
    shifts = max(1, docs // 100)
    persons = max(10, goods // 25)
    out = [DDL, "INSERT INTO TCASHDESK VALUES (1, 'Касса магазина');",
           "INSERT INTO TWARRANTY VALUES (1, 'Гарантия 1 мес.');",
           "INSERT INTO TWARRANTY VALUES (2, 'Гарантия 14 дней');",
           "INSERT INTO TWARRANTY VALUES (3, '-');"]
    for i, name in enumerate(SETTINGS, 1):
        out.append(f"INSERT INTO TUSERSCONFIGTYPES VALUES ({i}, '{name}');")
    logins = ["admin", "kassir1", "kassir2", "Продавец", "manager", "sklad", "ivan", "olga"]
    for i, login in enumerate(logins, 1):
        out.append(f"INSERT INTO TUSERS VALUES ({i}, {1 if i == 8 else 0}, '{login}', "
                   f"'Имя{i}', 'Фамилия{i}', 'Отчество{i}');")
    fid = 1
    for u in range(2, len(logins) + 1):
        for k in range(1, len(SETTINGS) + 1):
            value = "10" if SETTINGS[k - 1] == "edDiscount" else ("1" if (u + k) % 3 else "0")
            out.append(f"INSERT INTO TUSERSCONFIG VALUES ({fid}, {u}, {k}, '{value}');")
            fid += 1
    out.append("COMMIT;")
    out.append("SET TERM ^ ;")
    out.append(f"""
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= 20) DO BEGIN
    INSERT INTO TGOODSGROOP VALUES (:i, NULL,
      DECODE(MOD(:i, 5), 0, 'Смартфоны ', 1, 'Планшеты ', 2, 'Аксессуары ', 3, 'Ноутбуки ',
             'Услуги ') || :i, 0);
    i = i + 1;
  END
  WHILE (i <= 200) DO BEGIN
    INSERT INTO TGOODSGROOP VALUES (:i, MOD(:i, 20) + 1, 'Подгруппа ' || :i, IIF(MOD(:i, 37) = 0, 1, 0));
    i = i + 1;
  END
END^
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= {persons}) DO BEGIN
    INSERT INTO TPERSON VALUES (:i, MOD(:i, 3), 1,
      IIF(MOD(:i, 3) = 0, 'ООО Поставщик ' || :i, 'Клиент ' || :i),
      IIF(MOD(:i, 4) = 0, 'Физическое лицо ' || :i || ', паспорт 45 0' || MOD(:i, 10) || ' ' ||
          (100000 + :i), 'Полное имя ' || :i),
      'г. Москва, ул. Ленина, д. ' || :i, '+7999' || (1000000 + :i), 'c' || :i || '@mail.ru',
      'г. Москва', 'Директор ' || :i, 'директор', 'ПАО Банк', '044525225',
      '4070281000000000' || (1000 + MOD(:i, 9000)), '30101810400000000225',
      '77' || (10000000 + :i), '770101001', '10277' || (10000000 + :i));
    i = i + 1;
  END
END^
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= {goods}) DO BEGIN
    INSERT INTO TGOODS VALUES (:i, IIF(MOD(:i, 101) = 0, NULL, MOD(:i, 180) + 21),
      IIF(MOD(:i, 50) = 0, 2, 0), IIF(MOD(:i, 97) = 0, 1, 0),
      DECODE(MOD(:i, 7), 0, 'Apple iPhone 12 4/128 чёрный б/у', 1, 'Samsung Galaxy A52 6/128 синий',
             2, 'Xiaomi Redmi Note 12 8/256 зелёный новый', 3, 'Чехол силиконовый для iPhone 13',
             4, 'Защитное стекло Samsung A52', 5, 'Наушники Apple AirPods Pro',
             'Ноутбук Lenovo IdeaPad 3 8/512 серый') || ' №' || :i,
      IIF(MOD(:i, 5) = 0, '', '46' || (10000000000 + :i)), MOD(:i, 4),
      IIF(MOD(:i, 11) = 0, 0, 100 + MOD(:i * 7919, 150000) + 0.5),
      'A-' || :i, IIF(MOD(:i, 3) = 0, 'витрина', ''));
    IF (MOD(:i, 3) <> 0) THEN
      INSERT INTO TSTORE VALUES (:i, :i, 1 + MOD(:i, 5) + 0.125, 70 + MOD(:i * 7919, 100000),
        100 + MOD(:i * 7919, 150000));
    i = i + 1;
  END
END^
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
DECLARE j INTEGER;
DECLARE line INTEGER = 1;
DECLARE t INTEGER;
BEGIN
  WHILE (i <= {docs}) DO BEGIN
    t = MOD(:i, 6);
    INSERT INTO TDOCUMTITLES VALUES (:i, :t, IIF(MOD(:i, 41) = 0, 1, 2),
      DATEADD(DAY, :i / 50, DATE '2020-01-01'), DATEADD(SECOND, MOD(:i * 37, 36000), TIME '09:00:00'),
      IIF(MOD(:i, 2) = 0, MOD(:i, {persons}) + 1, NULL), MOD(:i, 8) + 1,
      IIF(MOD(:i, 3) = 0, 0, 1000 + MOD(:i, 90000)), IIF(MOD(:i, 4) = 0, 0, 700 + MOD(:i, 60000)),
      IIF(MOD(:i, 13) = 0, NULL, MOD(:i, 5)), IIF(MOD(:i, 5) = 0, 'комментарий ' || :i, ''),
      MOD(:i, {shifts}) + 1);
    j = 0;
    WHILE (j < 4) DO BEGIN
      INSERT INTO TDOCUMCONTENT VALUES (:line, :i, MOD(:line * 7919, {goods}) + 1,
        1 + MOD(:line, 3) + 0.5, 70 + MOD(:line, 50000), 100 + MOD(:line, 70000),
        IIF(MOD(:line, 4) = 0, 50, 0));
      line = line + 1;
      j = j + 1;
    END
    i = i + 1;
  END
END^
EXECUTE BLOCK AS
DECLARE i INTEGER = 1;
DECLARE p INTEGER = 1;
BEGIN
  WHILE (i <= {shifts}) DO BEGIN
    INSERT INTO TSESSIONS VALUES (:i, DATEADD(DAY, :i, TIMESTAMP '2020-01-01 09:00:00'),
      IIF(:i >= {shifts} - 2, NULL, DATEADD(DAY, :i, TIMESTAMP '2020-01-01 21:00:00')),
      MOD(:i, 8) + 1, 5000 + :i, IIF(MOD(:i, 3) = 0, NULL, 5000), 'смена ' || :i);
    INSERT INTO TPAYMENTS VALUES (:p, NULL, :i, DATEADD(DAY, :i, DATE '2020-01-01'), TIME '10:00:00',
      1000, 'Размен', MOD(:i, 8) + 1);
    INSERT INTO TPAYMENTS VALUES (:p + 1, NULL, :i, DATEADD(DAY, :i, DATE '2020-01-01'),
      TIME '20:30:00', -1500, 'Инкассация', NULL);
    INSERT INTO TPAYMENTS VALUES (:p + 2, :i, :i, DATEADD(DAY, :i, DATE '2020-01-01'),
      TIME '12:00:00', 500, 'оплата документа', NULL);
    p = p + 3;
    i = i + 1;
  END
END^
SET TERM ; ^
COMMIT;
""")
    return "\n".join(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = os.path.abspath(sys.argv[1])
    goods = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    if os.path.exists(path):
        sys.exit(f"{path} exists already")
    head = ("SET SQL DIALECT 3;\nSET NAMES WIN1251;\n"
            f"CREATE DATABASE '{path}' USER 'SYSDBA' PASSWORD 'masterkey' "
            "DEFAULT CHARACTER SET WIN1251;\n")
    with tempfile.NamedTemporaryFile("wb", suffix=".sql", delete=False) as f:
        f.write((head + script(goods, lines)).encode("cp1251"))
        name = f.name
    try:
        subprocess.run(["isql-fb", "-q", "-b", "-m", "-i", name], check=True)
    finally:
        os.unlink(name)
    print(f"{path}: {goods} goods, {lines} document lines")


if __name__ == "__main__":
    main()
