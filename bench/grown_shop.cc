/*
 * Generates a year-long shop history in memory with a seeded std::mt19937, then writes it into the
 * program's database in one transaction. Shop::make walks the days in order: it receives supplies
 * and buy-ins into lots, then sells, writes off and revalues from the goods currently in stock.
 * receive and take keep each item's quantity, its lots' remainders and the in-stock pool in step.
 * Only when the history is complete does writeRows insert categories, persons, goods, lots and
 * then documents, opening and closing one shift per day with its cash movements. grownShopFolder
 * keeps the result per spec in a folder guarded by a file lock, and copyShop duplicates it for
 * benchmarks that write.
 */
#include "bench/grown_shop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "bench/catalogue_names.h"
#include "catalogue/goods.h"
#include "core/dates.h"
#include "reports/period.h"

namespace bench {

namespace {

// Quantities are kept in thousandths of a unit, so one piece is 1000 and a line's sum is price *
// qty / kPiece; retail 19900 at qty 2000 gives 39800.
constexpr int64_t kPiece = 1000;
constexpr int64_t kDeposit = 500000;  // 5 000,00 in the drawer each morning
// A supply document holds at most this many lines, so a day's new arrivals beyond that are split
// over several supplies.
constexpr size_t kSupplyLines = 40;

// One receipt of a goods item: qty is what came in and left is what remains after sales and
// write-offs took from it in arrival order. goods and doc are 1-based ids; person is a 1-based
// index among the shop's persons, or 0 for none.
struct Lot {
  int64_t goods = 0, doc = 0, qty = 0, left = 0, purchase = 0, retail = 0, person = 0;
  std::string createdAt;
};

// A document line. base is the price the line started from: the list price on a sale, the price
// before the reduction on a revaluation.
struct Entry {
  int64_t goods = 0, qty = 0, purchase = 0, retail = 0, base = 0;
};

// A document before it is written. Its id is its position in docs_ plus one, and docs_ is appended
// in day order, which writeDocuments relies on to open one shift per day.
struct Doc {
  const char* type = "sale";
  const char* state = "posted";
  const char* settlement = "cash";
  int day = 0;
  int second = 0;  // of the day, local time
  int64_t person = 0;
  int64_t base = 0;  // the document it was made from
  std::vector<Entry> lines;
  // Retail total, rounded down line by line; retail 34200 at qty 3000 adds 102600. It is written
  // as the document's sum and paid for sales and returns.
  int64_t sum() const {
    int64_t s = 0;
    for (const Entry& l : lines) s += l.retail * l.qty / kPiece;
    return s;
  }
  // Purchase total, written as sum_purchase and paid out, negated, for buy-ins.
  int64_t sumPurchase() const {
    int64_t s = 0;
    for (const Entry& l : lines) s += l.purchase * l.qty / kPiece;
    return s;
  }
};

// A goods item as generated. qty is the running stock in thousandths, category is a 1-based
// position in kinds_, and arrives is the day it first comes in.
struct Item {
  std::string name, article, barcode, condition;
  int64_t category = 0, price = 0, purchase = 0, qty = 0;
  bool service = false;
  int arrives = 0;
  std::vector<size_t> lots;  // indexes into the shop's lots, oldest first
  int64_t pool = -1;         // its place among the goods in stock, or -1
};

// A counterparty. Suppliers get organisation fields and no passport; every other person gets a
// full name, a phone and passport series and number.
struct Person {
  const char* kind = "individual";
  const char* ptype = "client";
  std::string shortName, fullName, phone, series, number;
};

const char* const kSurnames[] = {"Иванов", "Смирнов", "Кузнецов", "Попов", "Васильев", "Петров", "Соколов",
                                 "Михайлов", "Новиков", "Фёдоров", "Морозов", "Волков", "Алексеев", "Лебедев",
                                 "Семёнов", "Егоров", "Павлов", "Козлов", "Степанов", "Николаев", "Орлов",
                                 "Андреев", "Макаров", "Никитин", "Захаров", "Зайцев", "Соловьёв", "Борисов"};
const char* const kNames[] = {"Александр", "Сергей", "Дмитрий", "Андрей", "Алексей", "Максим", "Иван", "Евгений",
                              "Михаил", "Артём", "Николай", "Владимир", "Денис", "Олег", "Игорь", "Роман"};
const char* const kPatronymics[] = {"Александрович", "Сергеевич", "Дмитриевич", "Андреевич", "Алексеевич",
                                    "Иванович", "Михайлович", "Николаевич", "Владимирович", "Викторович"};
const char* const kFirms[] = {"ТехноОпт", "МобайлСнаб", "Цифровой мир", "Электрон", "Гаджет Трейд", "Связь-М",
                              "Мир аксессуаров", "Компьютер Сервис", "ДистриПро", "Восток-Импорт"};

// Takes an element of a fixed array by the generator's next value modulo the array's size.
template <class T, size_t N>
const T& pick(std::mt19937& rng, const T (&v)[N]) {
  return v[rng() % N];
}

// A string of n random decimal digits, used for phone and passport numbers.
std::string digits(std::mt19937& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
  return s;
}

// Formats seconds of the day as " HH:MM:SS" with a leading space, ready to append to a date; 70320
// gives " 19:32:00".
std::string timeOfDay(int second) {
  char buf[24];
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
  return buf;
}

// The whole history, made in memory first, so that every row is written once
// with its final figures (the goods' stock, the lots' remainders).
class Shop {
 public:
  // Holds spec by reference, so spec must outlive the Shop; the same seed gives the same history.
  Shop(const GrownShop& spec) : spec_(spec), rng_(spec.seed) {}

  // Everything is generated first and then written in one transaction. The search triggers are
  // dropped before the bulk insert and the index is rebuilt once after it. Any failure prints its
  // cause and returns false before the commit.
  bool write(db::DB& db) {
    make();
    auto tx = db.begin();
    if (!tx) {
      std::fprintf(stderr, "begin: %s\n", tx.error().c_str());
      return false;
    }
    // The index is made once at the end, as an import makes it.
    if (Status st = db::dropSearchTriggers(*tx); !st) {
      std::fprintf(stderr, "search triggers: %s\n", st.error().c_str());
      return false;
    }
    if (!writeRows(*tx)) return false;
    if (Status st = db::rebuildSearchIndex(*tx); !st) {
      std::fprintf(stderr, "search index: %s\n", st.error().c_str());
      return false;
    }
    if (Status st = tx->commit(); !st) {
      std::fprintf(stderr, "commit: %s\n", st.error().c_str());
      return false;
    }
    return true;
  }

 private:
  const GrownShop& spec_;
  std::mt19937 rng_;
  std::vector<std::string> kinds_;
  std::vector<Item> goods_;  // goods_[i] has id i + 1
  std::vector<Person> persons_;
  std::vector<Lot> lots_;
  std::vector<Doc> docs_;
  std::vector<int64_t> inStock_;  // goods indexes
  // Persons are laid out as suppliers, then clients, then sellers, and these counts bound each
  // group. nextSeller_ is the next seller not yet used.
  int64_t suppliers_ = 0, clients_ = 0, sellers_ = 0, nextSeller_ = 0;
  int64_t personBase_ = 0;  // persons_[i] has id personBase_ + i + 1

  // Maps a 1-based person index to its stored id, or to NULL for 0 (no counterparty). It is only
  // meaningful once writeRows has set personBase_.
  db::Arg person(int64_t n) const { return n ? db::Arg(personBase_ + n) : db::Arg(nullptr); }

  // Today (day == days) gets the spec's count; every earlier day gets max(20, goods / 730), so 136
  // for 100000 goods.
  int64_t salesOn(int day) const {
    if (day == spec_.days) return spec_.salesToday;
    return std::max<int64_t>(20, spec_.goods / 730);
  }

  // The order within a day matters. Supplies and buy-ins come first so that the day's sales can
  // sell what arrived that day; write-offs and revaluations run only on past days.
  void make() {
    kinds_ = itemKinds();
    // A tenth as many counterparties as goods: a few suppliers, the clients
    // who left a phone, and the persons who sold the shop its used goods.
    const int64_t persons = std::max<int64_t>(50, spec_.goods / 10);
    // For 100000 goods: 10000 persons, made up of 50 suppliers, 2500 clients and 7450 sellers.
    suppliers_ = std::max<int64_t>(5, persons / 200);
    clients_ = persons / 4;
    sellers_ = persons - suppliers_ - clients_;
    for (int64_t i = 0; i < persons; ++i) persons_.push_back(makePerson(i < suppliers_));

    // Goods indexes to receive on each day. arrives never exceeds days - 1, so nothing new arrives
    // today.
    std::vector<std::vector<int64_t>> arrivals(static_cast<size_t>(spec_.days) + 1);
    std::vector<std::vector<int64_t>> restocks(static_cast<size_t>(spec_.days) + 1);
    for (int64_t i = 0; i < spec_.goods; ++i) {
      goods_.push_back(item(i));
      Item& g = goods_.back();
      // Services are created but never received, so they stay out of stock and out of every
      // document.
      if (g.service) continue;
      arrivals[static_cast<size_t>(g.arrives)].push_back(i);
      // One new item in ten comes in again 30 to 229 days after its first arrival, provided that
      // day is before today.
      const int later = g.arrives + 30 + static_cast<int>(rng_() % 200);
      if (g.condition == "new" && rng_() % 10 == 0 && later < spec_.days)
        restocks[static_cast<size_t>(later)].push_back(i);
    }
    for (int day = 0; day <= spec_.days; ++day) {
      std::vector<int64_t> fresh, used;
      for (int64_t i : arrivals[static_cast<size_t>(day)])
        (goods_[static_cast<size_t>(i)].condition == "new" ? fresh : used).push_back(i);
      for (int64_t i : restocks[static_cast<size_t>(day)]) fresh.push_back(i);
      supplies(day, fresh);
      buyIns(day, used);
      const int64_t sales = salesOn(day);
      // Sales are spread evenly over eleven hours from 09:05. With 20 sales the last one is at
      // 32700 + 19 * 39600 / 20 = 70320, which is 19:32:00.
      for (int64_t s = 0; s < sales; ++s) sale(day, static_cast<int>(9 * 3600 + 300 + s * (11 * 3600) / sales));
      // A write-off every seventh day and a revaluation every thirtieth, never today.
      if (day < spec_.days && day % 7 == 3) writeOff(day);
      if (day < spec_.days && day % 30 == 15) revaluation(day);
    }
    // Three drafts on today end the history; they take nothing from stock.
    for (int i = 0; i < 3; ++i) draft();
  }

  // Persons are made in order, so the first suppliers_ of them are the organisations.
  Person makePerson(bool supplier) {
    Person p;
    if (supplier) {
      p.kind = "org";
      p.ptype = "supplier";
      p.shortName = std::string("ООО \"") + pick(rng_, kFirms) + " " + std::to_string(rng_() % 100) + "\"";
      p.fullName = "Общество с ограниченной ответственностью " + p.shortName.substr(4);
      p.phone = "7495" + digits(rng_, 7);
      return p;
    }
    const std::string surname = pick(rng_, kSurnames), name = pick(rng_, kNames), pat = pick(rng_, kPatronymics);
    p.fullName = surname + " " + name + " " + pat;
    p.shortName = p.fullName;
    p.phone = "79" + digits(rng_, 9);
    p.series = digits(rng_, 4);
    p.number = digits(rng_, 6);
    return p;
  }

  Item item(int64_t i) {
    Item g;
    std::string kind;
    // A quarter of the goods are used ones, bought in from private persons:
    // the phone shop's goods mostly.
    const bool used = rng_() % 4 == 0;
    // Used goods always take their name from itemName; new goods take it from itemName or
    // generalName with even odds. Either call fills article and kind, and the kind's position in
    // kinds_ becomes the category.
    g.name = used || rng_() % 2 ? itemName(rng_, g.article, kind) : generalName(rng_, g.article, kind);
    g.condition = used ? "used" : "new";
    g.category = 1 + static_cast<int64_t>(std::find(kinds_.begin(), kinds_.end(), kind) - kinds_.begin());
    // Six items in ten get an ean13 barcode built from the item's own number, three in ten one
    // built from a random number, and one in ten none.
    const uint32_t b = rng_() % 10;
    if (b < 6) g.barcode = ean13("200", i + 1);
    else if (b < 9) g.barcode = ean13("460", rng_() % 1000000000);
    // The purchase price is 10000 to 5009000 in steps of 1000. The price marks it up by 30 to 69%
    // and rounds down to a multiple of 100: 25000 at 137 gives 34250, then 34200.
    g.purchase = 10000 + static_cast<int64_t>(rng_() % 5000) * 1000;
    g.price = g.purchase * (130 + static_cast<int64_t>(rng_() % 40)) / 100 / 100 * 100;
    // About one item in 300 is a service.
    g.service = rng_() % 300 == 0;
    // More goods came in lately than a year ago.
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    // Taking the square root of a uniform value skews arrivals late. With 365 days, r = 0.25 gives
    // day 182, so only a quarter of the goods arrive in the first half of the year; the min keeps
    // today free of arrivals.
    g.arrives = std::min(spec_.days - 1, static_cast<int>(spec_.days * std::sqrt(r)));
    return g;
  }

  // docs_.size(). Called right after a push_back it is the id of the document just added; called
  // before one, it is the id of the last document.
  int64_t docID() const { return static_cast<int64_t>(docs_.size()); }

  // Records a new lot from the current last document at the item's present prices, adds to the
  // item's stock, and puts the item back in the in-stock pool if it was out. It must be called
  // after the document is pushed, because lot.doc comes from docID().
  void receive(int64_t goods, int64_t qty, int64_t person) {
    Item& g = goods_[static_cast<size_t>(goods)];
    Lot lot;
    lot.goods = goods + 1;
    lot.doc = docID();
    lot.qty = lot.left = qty;
    lot.purchase = g.purchase;
    lot.retail = g.price;
    lot.person = person;
    g.lots.push_back(lots_.size());
    lots_.push_back(std::move(lot));
    g.qty += qty;
    if (g.pool < 0) {
      g.pool = static_cast<int64_t>(inStock_.size());
      inStock_.push_back(goods);
    }
  }

  // Takes from the oldest lots; the goods item leaves the stock when none is left.
  void take(int64_t goods, int64_t qty) {
    Item& g = goods_[static_cast<size_t>(goods)];
    g.qty -= qty;
    // g.lots is appended in arrival order, so this loop uses up the oldest lots first.
    for (size_t k : g.lots) {
      const int64_t t = std::min(qty, lots_[k].left);
      lots_[k].left -= t;
      qty -= t;
      if (qty == 0) break;
    }
    // Swap-remove from the pool: the last pooled item moves into this slot and takes over its
    // position. If this item was itself the last one, it overwrites its own slot, and its pool is
    // then cleared.
    if (g.qty == 0 && g.pool >= 0) {
      const int64_t last = inStock_.back();
      inStock_[static_cast<size_t>(g.pool)] = last;
      goods_[static_cast<size_t>(last)].pool = g.pool;
      inStock_.pop_back();
      g.pool = -1;
    }
  }

  // One supply per 40 new goods, each from a random supplier and stamped one second per line later
  // than the one before; each line is 1 to 10 pieces at the item's prices.
  void supplies(int day, const std::vector<int64_t>& goods) {
    for (size_t from = 0; from < goods.size(); from += kSupplyLines) {
      Doc d;
      d.type = "supply";
      d.day = day;
      d.second = 8 * 3600 + static_cast<int>(from);
      // Supplier persons are indexes 1..suppliers_.
      d.person = 1 + static_cast<int64_t>(rng_() % static_cast<uint32_t>(suppliers_));
      docs_.push_back(d);
      Doc& doc = docs_.back();
      for (size_t k = from; k < std::min(goods.size(), from + kSupplyLines); ++k) {
        const Item& g = goods_[static_cast<size_t>(goods[k])];
        const int64_t qty = (1 + static_cast<int64_t>(rng_() % 10)) * kPiece;
        doc.lines.push_back({goods[k] + 1, qty, g.purchase, g.price, g.price});
        receive(goods[k], qty, doc.person);
      }
    }
  }

  // Each buy-in is a person of its own, until the persons run out.
  void buyIns(int day, const std::vector<int64_t>& goods) {
    for (size_t from = 0; from < goods.size();) {
      // Each buy-in takes 1 to 3 of the day's used goods, one piece per line, at a random time
      // between 10:00 and 19:00.
      const size_t n = std::min(goods.size() - from, static_cast<size_t>(1 + rng_() % 3));
      Doc d;
      d.type = "purchase";
      d.day = day;
      d.second = 10 * 3600 + static_cast<int>(rng_() % (9 * 3600));
      // Every seller is used once before any is reused; after that, sellers are drawn at random.
      const int64_t seller = nextSeller_ < sellers_ ? nextSeller_++ : static_cast<int64_t>(rng_() % sellers_);
      d.person = 1 + suppliers_ + clients_ + seller;
      docs_.push_back(d);
      Doc& doc = docs_.back();
      for (size_t k = from; k < from + n; ++k) {
        const Item& g = goods_[static_cast<size_t>(goods[k])];
        doc.lines.push_back({goods[k] + 1, kPiece, g.purchase, g.price, g.price});
        receive(goods[k], kPiece, doc.person);
      }
      from += n;
    }
  }

  void sale(int day, int second) {
    // With nothing in stock no document is made, so a day can hold fewer sales than salesOn gives.
    if (inStock_.empty()) return;
    Doc d;
    d.day = day;
    d.second = second;
    d.settlement = rng_() % 3 == 0 ? "card" : "cash";
    // One sale in six names a client; client persons follow the suppliers.
    if (rng_() % 6 == 0) d.person = 1 + suppliers_ + static_cast<int64_t>(rng_() % static_cast<uint32_t>(clients_));
    const uint32_t r = rng_() % 10;
    // 70% of sales get one line, 20% two and 10% three. A goods item drawn twice is skipped, so
    // the sale keeps fewer lines.
    const int lines = r < 7 ? 1 : r < 9 ? 2 : 3;
    for (int i = 0; i < lines && !inStock_.empty(); ++i) {
      const int64_t goods = inStock_[rng_() % inStock_.size()];
      const Item& g = goods_[static_cast<size_t>(goods)];
      if (std::any_of(d.lines.begin(), d.lines.end(), [&](const Entry& l) { return l.goods == goods + 1; })) continue;
      // One line in ten is sold 5% off, while base keeps the list price.
      const int64_t retail = rng_() % 10 == 0 ? g.price * 95 / 100 : g.price;
      d.lines.push_back({goods + 1, kPiece, g.purchase, retail, g.price});
    }
    // A cancelled sale gave its goods back and left no payment.
    if (day < spec_.days && rng_() % 200 == 0) {
      // Today's sales are never cancelled. A cancelled sale keeps its lines, but its stock is
      // never taken.
      d.state = "canceled";
      docs_.push_back(std::move(d));
      return;
    }
    // Stock is taken only once the sale is known to be posted. The sale is pushed before giveBack
    // so that the return can read it from docs_.back().
    for (const Entry& l : d.lines) take(l.goods - 1, l.qty);
    docs_.push_back(std::move(d));
    // About one past sale in 300 gets a return.
    if (day < spec_.days && rng_() % 300 == 0) giveBack();
  }

  // A return, made the same day from the sale just written, of its first line.
  void giveBack() {
    const Doc& s = docs_.back();
    Doc d;
    d.type = "return";
    d.day = s.day;
    // Half an hour after the sale, but no later than 20:59.
    d.second = std::min(s.second + 1800, 21 * 3600 - 60);
    d.settlement = s.settlement;
    d.person = s.person;
    // docID() before the push is the sale's id, so base_doc_id points at the sale.
    d.base = docID();
    d.lines.push_back(s.lines.front());
    const int64_t goods = d.lines.front().goods - 1;
    docs_.push_back(std::move(d));
    // The returned piece comes back as a new lot with no person, at the item's present prices;
    // this also puts a sold-out item back in the pool.
    receive(goods, kPiece, 0);
  }

  void writeOff(int day) {
    Doc d;
    d.type = "writeoff";
    d.day = day;
    d.second = 20 * 3600;
    // One to three attempts, with duplicates skipped, each writing off one piece at 20:00.
    for (int i = 1 + static_cast<int>(rng_() % 3); i > 0 && !inStock_.empty(); --i) {
      const int64_t goods = inStock_[rng_() % inStock_.size()];
      if (std::any_of(d.lines.begin(), d.lines.end(), [&](const Entry& l) { return l.goods == goods + 1; })) continue;
      const Item& g = goods_[static_cast<size_t>(goods)];
      d.lines.push_back({goods + 1, kPiece, g.purchase, g.price, g.price});
      take(goods, kPiece);
    }
    docs_.push_back(std::move(d));
  }

  void revaluation(int day) {
    Doc d;
    d.type = "revaluation";
    d.day = day;
    d.second = 8 * 3600 + 1800;
    // Five to 19 attempts. Each line carries the item's whole stock and a new price 10% lower,
    // rounded down to 100, with the old price as base: 34200 becomes 30780, then 30700. Existing
    // lots keep the retail price they came in at.
    for (int i = 5 + static_cast<int>(rng_() % 15); i > 0 && !inStock_.empty(); --i) {
      const int64_t goods = inStock_[rng_() % inStock_.size()];
      if (std::any_of(d.lines.begin(), d.lines.end(), [&](const Entry& l) { return l.goods == goods + 1; })) continue;
      Item& g = goods_[static_cast<size_t>(goods)];
      const int64_t price = g.price * 90 / 100 / 100 * 100;
      d.lines.push_back({goods + 1, g.qty, g.purchase, price, g.price});
      g.price = price;
    }
    docs_.push_back(std::move(d));
  }

  // A draft sale for today on one in-stock item. It stays unposted and takes nothing from stock.
  void draft() {
    if (inStock_.empty()) return;
    Doc d;
    d.state = "draft";
    d.day = spec_.days;
    d.second = 18 * 3600;
    const int64_t goods = inStock_[rng_() % inStock_.size()];
    const Item& g = goods_[static_cast<size_t>(goods)];
    d.lines.push_back({goods + 1, kPiece, g.purchase, g.price, g.price});
    docs_.push_back(std::move(d));
  }

  bool writeRows(db::Tx& tx) {
    // Documents, shifts and payments are all written as this user.
    auto admin = tx.scalar("SELECT id FROM users WHERE login = 'admin'");
    if (!admin) {
      std::fprintf(stderr, "admin: %s\n", admin.error().c_str());
      return false;
    }
    const int64_t user = *admin;
    // A fresh seed holds categories and the shop's own organisation: the
    // shop's rows take the ids after them.
    auto firstCategory = tx.scalar("SELECT coalesce(max(id), 0) + 1 FROM categories");
    // This is the highest existing id rather than the next one, because person() adds the 1-based
    // index to it.
    auto firstPerson = tx.scalar("SELECT coalesce(max(id), 0) FROM persons");
    if (!firstCategory || !firstPerson) return false;
    personBase_ = *firstPerson;
    // Categories are inserted at ids counting up from firstCategory, in kinds_ order and with sort
    // values from 20, so an item's 1-based category offset maps straight onto them.
    for (size_t k = 0; k < kinds_.size(); ++k) {
      if (!must(tx, "INSERT INTO categories(id, tenant_id, name, sort) VALUES (?, 1, ?, ?)",
                {*firstCategory + static_cast<int64_t>(k), kinds_[k], static_cast<int64_t>(20 + k)}))
        return false;
    }
    for (size_t i = 0; i < persons_.size(); ++i) {
      const Person& p = persons_[i];
      if (!must(tx,
                "INSERT INTO persons(id, uuid, tenant_id, kind, ptype, short_name, full_name, phone, "
                "passport_series, passport_number) VALUES (?, ?, 1, ?, ?, ?, ?, ?, ?, ?)",
                {personBase_ + static_cast<int64_t>(i + 1), "grown-p-" + std::to_string(i + 1), p.kind, p.ptype,
                 p.shortName, p.fullName, p.phone, p.series, p.number}))
        return false;
    }
    const std::string today = ::today();
    std::vector<std::string> dates;
    // dates[day] covers every day of the history, with the offset from today reaching zero on the
    // last day; lots, documents, shifts and payments take their dates from it.
    for (int day = 0; day <= spec_.days; ++day) dates.push_back(dateBack(today, 0, spec_.days - day));
    // Goods are written with their final qty and price, since make() has already run every
    // movement; created_at is the arrival day at 08:00.
    for (size_t i = 0; i < goods_.size(); ++i) {
      const Item& g = goods_[i];
      const std::string at = dates[static_cast<size_t>(g.arrives)] + " 08:00:00";
      if (!must(tx,
                "INSERT INTO goods(id, uuid, tenant_id, category_id, condition, name, article, barcode, unit_id, "
                "price, purchase, qty, service, created_at, updated_at) "
                "VALUES (?, ?, 1, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)",
                {static_cast<int64_t>(i + 1), "grown-g-" + std::to_string(i + 1), *firstCategory + g.category - 1,
                 g.condition, g.name, g.article, g.barcode, g.price, g.purchase, g.qty, g.service ? 1 : 0, at, at}))
        return false;
    }
    // A lot's row id is its position plus one, and its time is that of the document that received
    // it.
    for (size_t k = 0; k < lots_.size(); ++k) {
      const Lot& l = lots_[k];
      const Doc& d = docs_[static_cast<size_t>(l.doc - 1)];
      if (!must(tx,
                "INSERT INTO lots(id, tenant_id, goods_id, doc_id, qty, qty_left, purchase, retail, person_id, "
                "created_at) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?)",
                {static_cast<int64_t>(k + 1), l.goods, l.doc, l.qty, l.left, l.purchase, l.retail, person(l.person),
                 dates[static_cast<size_t>(d.day)] + timeOfDay(d.second)}))
        return false;
    }
    // Documents go last because their lines, payments and shifts refer to goods and persons
    // already written.
    return writeDocuments(tx, user, dates);
  }

  bool writeDocuments(db::Tx& tx, int64_t user, const std::vector<std::string>& dates) {
    // cashEnd follows the cash drawer across all days; shift is the id of the open shift, filled
    // in by the shift insert.
    int64_t cashEnd = 0, shift = 0;
    int lastDay = -1;
    auto closeShift = [&](int day) {
      return must(tx, "UPDATE shifts SET closed_at = ?, cash_end = ?, closed_by = ? WHERE id = ?",
                  {dates[static_cast<size_t>(day)] + timeOfDay(21 * 3600), cashEnd, user, shift});
    };
    // Inserts a payment into the open shift. Only cash kinds move the drawer, so card sales leave
    // cashEnd alone; doc 0 writes a payment with no document, as for deposits and withdrawals.
    auto pay = [&](int day, int second, int64_t doc, const std::string& ptype, int64_t sum, const char* kind) {
      if (ptype == "in_cash" || ptype == "out_cash") cashEnd += sum;
      return must(tx,
                  "INSERT INTO payments(tenant_id, doc_id, ptype, sum, user_id, created_at, shift_id, kind) "
                  "VALUES (1, ?, ?, ?, ?, ?, ?, ?)",
                  {doc ? db::Arg(doc) : db::Arg(nullptr), ptype, sum, user,
                   dates[static_cast<size_t>(day)] + timeOfDay(second), shift, kind});
    };
    for (size_t k = 0; k < docs_.size(); ++k) {
      const Doc& d = docs_[k];
      const int64_t id = static_cast<int64_t>(k + 1);
      // A day with no documents gets no shift. The last shift is never closed, which leaves
      // today's shift open.
      if (d.day != lastDay) {
        // The last day's shift closes with what the drawer held; the next
        // opens with it, takes the morning's change and gives the rest up
        // in the evening.
        if (lastDay >= 0) {
          // Everything above the deposit is withdrawn at 20:55 as a negative out_cash: a drawer at
          // 812300 pays out -312300 and the shift closes at 500000.
          if (cashEnd > kDeposit && !pay(lastDay, 20 * 3600 + 3300, 0, "out_cash", kDeposit - cashEnd, "cash_out"))
            return false;
          if (!closeShift(lastDay)) return false;
        }
        // The new shift starts with the drawer as it was left, and the morning deposit then adds
        // kDeposit. A drawer left at 500000 opens at 500000 and holds 1000000 before the first
        // sale.
        if (!must(tx,
                  "INSERT INTO shifts(uuid, tenant_id, point_id, user_id, opened_at, cash_start, cash_end) "
                  "VALUES (?, 1, 1, ?, ?, ?, 0)",
                  {"grown-s-" + std::to_string(d.day), user, dates[static_cast<size_t>(d.day)] + timeOfDay(9 * 3600),
                   cashEnd},
                  &shift))
          return false;
        if (!pay(d.day, 9 * 3600 + 60, 0, "in_cash", kDeposit, "cash_in")) return false;
        lastDay = d.day;
      }
      const std::string date = dates[static_cast<size_t>(d.day)];
      const std::string at = date + timeOfDay(d.second);
      // Only drafts lack posted_at; cancelled documents keep theirs. The document number is its
      // id.
      const bool posted = std::string_view(d.state) != "draft";
      if (!must(tx,
                "INSERT INTO documents(id, uuid, tenant_id, point_id, dtype, number, ddate, state, person_id, "
                "user_id, sum, sum_purchase, settlement, created_at, posted_at, updated_at, base_doc_id) "
                "VALUES (?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {id, "grown-d-" + std::to_string(id), d.type, id, date, d.state,
                 person(d.person), user, d.sum(), d.sumPurchase(), d.settlement,
                 at, posted ? db::Arg(at) : db::Arg(nullptr), at, d.base ? db::Arg(d.base) : db::Arg(nullptr)}))
        return false;
      for (size_t i = 0; i < d.lines.size(); ++i) {
        const Entry& l = d.lines[i];
        if (!must(tx,
                  "INSERT INTO document_lines(doc_id, goods_id, qty, purchase, retail, base_price, sort) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?)",
                  {id, l.goods, l.qty, l.purchase, l.retail, l.base, static_cast<int64_t>(i + 1)}))
          return false;
      }
      // Drafts and cancelled documents get no payment, and neither do supplies, write-offs or
      // revaluations.
      if (std::string_view(d.state) != "posted") continue;
      const std::string type = d.type;
      const std::string settle = d.settlement;
      // A sale pays in its retail sum by its settlement, a return pays out the negated sum the
      // same way, and a buy-in always pays out its purchase sum in cash.
      if (type == "sale" && !pay(d.day, d.second, id, "in_" + settle, d.sum(), "doc")) return false;
      if (type == "return" && !pay(d.day, d.second, id, "out_" + settle, -d.sum(), "doc")) return false;
      if (type == "purchase" && !pay(d.day, d.second, id, "out_cash", -d.sumPurchase(), "doc")) return false;
    }
    return true;
  }
};

}  // namespace

// The marker text. Any change to a field makes grownShopFolder rebuild the shop.
std::string GrownShop::text() const {
  std::ostringstream out;
  out << "grown shop 1: goods " << goods << ", sales today " << salesToday << ", days " << days << ", seed "
      << seed;
  return out.str();
}

// The checkpoint's result is ignored. Truncating the log moves its contents into the database
// file, so that file alone holds the data.
bool growShop(db::DB& db, const GrownShop& spec) {
  Shop shop(spec);
  if (!shop.write(db)) return false;
  db::keepStatistics(db);
  (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return true;
}

std::optional<std::filesystem::path> grownShopFolder(const GrownShop& spec, const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(root, ec);
  // The folder and the lock file are named by the goods count only, so specs with the same goods
  // share both.
  const fs::path dir = root / ("shop-" + label(spec.goods));
  const fs::path marker = dir / "grown_shop.txt";
  // One process makes the shop; the others wait on the lock and find it made.
  const int lock = ::open((root / ("shop-" + label(spec.goods) + ".lock")).c_str(), O_RDWR | O_CREAT, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "grown shop: cannot lock %s\n", root.c_str());
    if (lock >= 0) ::close(lock);
    return std::nullopt;
  }
  // Closing the descriptor on every return path releases the flock.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  {
    // The marker's first line must equal this spec's text; anything else, or a missing marker,
    // remakes the folder.
    std::ifstream in(marker);
    std::string made;
    if (in && std::getline(in, made) && made == spec.text()) return dir;
  }
  fs::remove_all(dir, ec);
  std::fprintf(stderr, "grown shop: making %s (%s)\n", dir.c_str(), spec.text().c_str());
  {
    // The program is opened in its own scope so that it is closed before the marker is written.
    auto opened = Program::open(dir.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "grown shop: %s\n", opened.error().c_str());
      return std::nullopt;
    }
    if (!growShop((*opened)->db(), spec)) return std::nullopt;
  }
  // The marker is written last, so a make that failed or was cut short leaves no marker and is
  // redone the next time.
  std::ofstream(marker) << spec.text() << "\n";
  return dir;
}

// Removes any old target first, then copies recursively. Only a copy error fails; an error in the
// removal is ignored.
std::optional<std::filesystem::path> copyShop(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) {
    std::fprintf(stderr, "copy %s: %s\n", from.c_str(), ec.message().c_str());
    return std::nullopt;
  }
  return to;
}

}  // namespace bench
