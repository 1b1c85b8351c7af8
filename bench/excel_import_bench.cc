// The Excel goods import over generated workbooks of phones, tablets and
// accessories (Cyrillic and Latin names, memory sizes, colours, category
// paths, barcodes on most rows, prices with blanks, quantities): the first
// run inserts every row and loads the stock, the second finds every row
// again and updates it. Rows per second of each run and of reading the
// workbook alone, and the resident memory the process peaks at during
// each step (the peak is reset before it). Then the workbook bombs (a few
// hundred kilobytes that unpack to hundreds of megabytes): how long the
// reader takes to refuse each and the peak memory it reaches meanwhile.
// With "grown": 20k new rows into copies of the grown shops of 10k and 100k
// goods (bench/grown_shop.h), as the program keeps the search's index and
// with the index's triggers dropped (nothing kept: the baseline), in turns.
//
//   excel_import_bench              10k and 100k rows, then the bombs
//   excel_import_bench 20k 1m       chosen sizes (plain numbers too)
//   excel_import_bench bombs        the bombs alone
//   excel_import_bench grown [ROUNDS] [--rows N] [--shops 10k,100k]
//   excel_import_bench --keep DIR   keep the data folders in DIR
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/program.h"
#include "bench/bench_util.h"
#include "bench/grown_shop.h"
#include "import/excel.h"
#include "import/workbook.h"
#include "import/xlsx/xlsx.h"

using namespace bench;

namespace {

using Clock = std::chrono::steady_clock;
using namespace workbook_test;

// Resets the process's peak resident size, so the next reading is the
// peak of what follows.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// VmHWM in MiB.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

Rows workbookRows(int64_t n, int64_t firstBarcode = 4600000000000) {
  const char* models[] = {"Apple iPhone 12", "Apple iPhone 13 Pro", "Samsung Galaxy A52",
                          "Xiaomi Redmi Note 12", "Honor X8", "iPad Air", "Realme C55",
                          "Чехол силиконовый для iPhone 13", "Защитное стекло Samsung A52",
                          "Наушники Apple AirPods Pro", "Кабель USB Type-C 1м",
                          "Зарядное устройство Hoco 20W", "Ноутбук Lenovo IdeaPad 3"};
  const char* memory[] = {"4/128", "6/128GB", "8/256", "64GB", "128 ГБ", "", ""};
  const char* colours[] = {"чёрный", "синий", "black", "silver", "зелёный", "", ""};
  const char* marks[] = {"", "", "б/у", "новый"};
  const char* categories[] = {"Смартфоны / Apple", "Смартфоны / Samsung", "Смартфоны/Xiaomi",
                              "Планшеты", "Аксессуары / Чехлы", "Аксессуары / Стёкла",
                              "Аксессуары / Кабели", "Ноутбуки", ""};
  std::mt19937_64 rnd(42);
  Rows rows;
  rows.push_back({"Остатки магазина"});
  rows.push_back({});
  rows.push_back({"Наименование", "Штрихкод", "Категория", "Цена, руб", "Закупочная цена",
                  "Количество", "Гарантия", "Комментарий"});
  for (int64_t i = 0; i < n; ++i) {
    std::string name = std::string(models[rnd() % std::size(models)]) + " " +
                       memory[rnd() % std::size(memory)] + " " + colours[rnd() % std::size(colours)] +
                       " " + marks[rnd() % std::size(marks)] + " №" + std::to_string(i + 1);
    std::string barcode = i % 5 == 0 ? "" : std::to_string(firstBarcode + i);
    int64_t price = 500 + static_cast<int64_t>(rnd() % 150000);
    rows.push_back({name, barcode, categories[rnd() % std::size(categories)],
                    std::to_string(price / 1000) + " " + std::to_string(1000 + price % 1000).substr(1),
                    std::to_string(price * 7 / 10), std::to_string(rnd() % 5), "Гарантия 1 мес.",
                    i % 3 == 0 ? "витрина" : ""});
  }
  return rows;
}

void runSize(int64_t n, const std::string& keep) {
  auto t0 = Clock::now();
  std::string bytes = xlsxBytes({{"Товары", workbookRows(n)}});
  double makeS = std::chrono::duration<double>(Clock::now() - t0).count();

  std::filesystem::path dir = keep.empty()
                                  ? std::filesystem::temp_directory_path() /
                                        ("zz-excel-bench-" + std::to_string(n))
                                  : std::filesystem::path(keep) / std::to_string(n);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = Program::open(dir.string(), Mode::Main);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    std::exit(1);
  }
  Program& program = **opened;
  auto user = program.db().scalar("SELECT min(id) FROM users WHERE tenant_id = 1");

  std::printf("%lld rows, workbook %.1f MiB (written in %.1f s)\n", static_cast<long long>(n),
              static_cast<double>(bytes.size()) / (1 << 20), makeS);
  resetPeak();
  t0 = Clock::now();
  auto wb = xlsx::Workbook::open(bytes);
  auto rows = wb ? wb->rows(wb->sheets()[0]) : Result<std::vector<xlsx::Row>>(wb.err());
  double readS = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!rows) {
    std::fprintf(stderr, "read: %s\n", rows.error().c_str());
    std::exit(1);
  }
  std::printf("  %-22s %9.0f rows/s  %7.2f s  peak %6.0f MiB\n", "read only",
              static_cast<double>(n) / readS, readS, peakMiB());

  const char* runs[] = {"first run (insert)", "second run (update)"};
  for (const char* run : runs) {
    ImportLog log;
    resetPeak();
    t0 = Clock::now();
    Status st = importExcel(program.app(), 1, user ? *user : 1, *wb, ExcelStock::Load, log);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st) {
      std::fprintf(stderr, "import: %s\n", st.error().c_str());
      std::exit(1);
    }
    std::printf("  %-22s %9.0f rows/s  %7.2f s  peak %6.0f MiB   %s\n", run,
                static_cast<double>(n) / s, s, peakMiB(),
                log.Lines.size() > 1 ? log.Lines[1].c_str() : "");
  }
  if (keep.empty()) std::filesystem::remove_all(dir);
}

// One import of `wb` into a fresh copy of `shop`, in milliseconds; with
// `bare`, the copy's search triggers are dropped first.
double grownImport(const std::filesystem::path& shop, const std::filesystem::path& to, const xlsx::Workbook& wb,
                   bool bare, std::string* said) {
  if (!copyShop(shop, to)) std::exit(1);
  double ms = 0;
  {
    auto opened = Program::open(to.string(), Mode::Main);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      std::exit(1);
    }
    Program& program = **opened;
    if (bare) {
      auto tx = program.db().begin();
      if (!tx || !db::dropSearchTriggers(*tx) || !tx->commit()) std::exit(1);
    }
    auto user = program.db().scalar("SELECT min(id) FROM users WHERE tenant_id = 1");
    ImportLog log;
    const auto t0 = Clock::now();
    Status st = importExcel(program.app(), 1, user ? *user : 1, wb, ExcelStock::Load, log);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!st) {
      std::fprintf(stderr, "import: %s\n", st.error().c_str());
      std::exit(1);
    }
    if (said && log.Lines.size() > 1) *said = log.Lines[1];
  }
  std::filesystem::remove_all(to);
  return ms;
}

void runGrown(int rounds, int64_t rows, const std::vector<int64_t>& shops) {
  const std::string bytes = xlsxBytes({{"Товары", workbookRows(rows, 4790000000000)}});
  auto wb = xlsx::Workbook::open(bytes);
  if (!wb) std::exit(1);
  const auto work = std::filesystem::temp_directory_path() / ("zz-excel-grown-" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  std::printf("%s new rows into the grown shop, %d rounds in turns: kept index against none\n",
              label(rows).c_str(), rounds);
  std::printf("%-6s %12s %12s %20s %12s\n", "goods", "kept ms", "none ms", "ratio (p25-p75)", "min-max");
  for (int64_t n : shops) {
    GrownShop grown;
    grown.goods = n;
    auto shop = grownShopFolder(grown, "/tmp/grown-shops");
    if (!shop) std::exit(1);
    std::string said;
    const Alternated t = alternate(
        rounds, [&] { return grownImport(*shop, work / "kept", *wb, false, &said); },
        [&] { return grownImport(*shop, work / "none", *wb, true, nullptr); });
    const Ratio r = ratioOf(t.a, t.b);
    std::printf("%-6s %12.0f %12.0f %20s %5.2f-%.2f   %s\n", label(n).c_str(), percentile(t.a, 0.5),
                percentile(t.b, 0.5), ratioText(r).c_str(), r.min, r.max, said.c_str());
  }
  std::filesystem::remove_all(work);
}

void runBombs() {
  std::printf("bombs\n");
  for (const Bomb& bomb : workbookBombs()) {
    std::string bytes = bomb.bytes();
    resetPeak();
    auto t0 = Clock::now();
    auto wb = xlsx::Workbook::open(bytes);
    auto rows = wb ? wb->rows(wb->sheets()[0]) : Result<std::vector<xlsx::Row>>(wb.err());
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %-38s %4zu KB  %6.2f s  peak %4.0f MiB  %s\n", bomb.what, bytes.size() >> 10, s, peakMiB(),
                rows ? "READ" : rows.error().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int64_t> sizes;
  std::string keep;
  bool bombs = false;
  int grown = 0;
  int64_t grownRows = 20000;
  std::vector<int64_t> shops = {10000, 100000};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else if (a == "grown") {
      grown = i + 1 < argc && std::atoi(argv[i + 1]) > 0 ? std::atoi(argv[++i]) : 5;
    } else if (a == "--rows" && i + 1 < argc) {
      grownRows = parseSize(argv[++i]);
    } else if (a == "--shops" && i + 1 < argc) {
      shops.clear();
      std::string list = argv[++i];
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        shops.push_back(parseSize(list.substr(at, comma - at)));
        at = comma + 1;
      }
    } else if (a == "bombs") {
      bombs = true;
    } else if (int64_t n = parseSize(a)) {
      sizes.push_back(n);
    } else {
      std::fprintf(stderr, "usage: %s [--keep DIR] [SIZE…] [bombs] [grown [ROUNDS] [--rows N] [--shops A,B]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (grown) {
    runGrown(grown, grownRows, shops);
    if (sizes.empty() && !bombs) return 0;
  }
  if (sizes.empty() && !bombs) {
    sizes = {10000, 100000};
    bombs = true;
  }
  for (int64_t n : sizes) runSize(n, keep);
  if (bombs) runBombs();
}
