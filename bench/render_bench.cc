// Rendering a page through the JSON tree against typed records, in one
// process over the real template set: "/" (the frame and the home page), a
// /goods-like page (the frame, the group tree and 500 goods rows) and a
// /cash-like page (the desk with an open shift of 300 payments).
//
// The JSON path is how pages were fed before they all moved to typed
// records: the handler turned its records into a JSON tree (to_json of each
// row), the frame's keys were added, the tree was rendered and freed. The typed path
// renders the same records through their field tables, with the frame as a
// layer beneath the page. Both paths start from the same records and build
// the frame's switches (Pref) alike; their bytes are compared before timing.
//
// Runs alternate the two paths (each run times a block of renderings of
// each, the first path changing from run to run); the ratio is typed/JSON
// per run, given as its median with the lowest and highest run.
//
//   render_bench              15 runs
//   render_bench --runs 30
//   render_bench --profile typed   the typed /goods alone for 5 s (for perf record)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/home.h"
#include "bench/bench_util.h"
#include "catalogue/categories.h"
#include "catalogue/goods_list.h"
#include "core/embedded.h"
#include "core/funcs.h"
#include "core/perms.h"
#include "core/tpl/record_json.h"
#include "documents/cash.h"
#include "documents/vocabulary.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Shop {
  User user;
  Switches prefs;
  std::vector<Goods> goods;
  std::vector<Category> cats;
  HomePage home;
  // The desk with its open shift, as the handler leaves it for rendering.
  CashPage cash;
};

// An open shift of a busy day: 300 payments of sales by cash and card,
// returns, buy-ins, deposits and withdrawals, with buyers and comments.
void addShift(Shop& s) {
  Shift shift{.ID = 412, .PointID = 1, .UserID = 1, .CashStart = 1520000, .UUID = "5f0c2a9e-shift-412",
             .OpenedAt = "2024-03-05 09:02:11", .Comment = "", .UserName = "Администратор",
             .UserLogin = "admin", .Open = true};
  std::vector<CashOp> ops;
  const char* buyers[] = {"", "Иванов И.И.", "ООО «Ромашка»", "Петров П.", ""};
  for (int i = 0; i < 300; ++i) {
    CashOp o;
    o.ID = 9000 + i;
    o.At = "2024-03-05 " + std::to_string(10 + i / 60) + ":" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + ":17";
    o.User = i % 4 ? "admin" : "KASSIR";
    if (i % 25 == 7) {
      o.Kind = i % 2 ? "cash_in" : "cash_out";
      o.Type = i % 2 ? "in_cash" : "out_cash";
      o.Sum = i % 2 ? 500000 : -300000;
      o.Comment = i % 2 ? "Размен" : "Инкассация, передано старшему кассиру";
    } else {
      o.Kind = "doc";
      o.DocID = 20000 + i;
      o.DocNumber = 1500 + i;
      o.DocType = i % 17 == 0 ? "return" : i % 13 == 0 ? "purchase" : "sale";
      o.Settl = i % 3 ? "cash" : "card";
      o.Type = o.DocType == "sale" ? (i % 3 ? "in_cash" : "in_card") : "out_cash";
      o.Sum = (o.DocType == "sale" ? 1 : -1) * (49900 + (i % 37) * 1250);
      o.DocPerson = buyers[i % 5];
      o.Comment = i % 9 == 0 ? "без сдачи" : "";
    }
    ops.push_back(std::move(o));
  }
  s.cash = {.S = shift,
            .F = shift,
            .T = totalsOf(shift.CashStart, ops),
            .Prev = 411,
            .StartAt = "2024-03-04 21:05:40",
            .LastEnd = 1520000,
            .Desk = "Основная касса",
            .Now = "14:20"};
  s.cash.Ops = std::move(ops);
}

Shop makeShop() {
  Shop s;
  s.user.ID = 1;
  s.user.TenantID = 1;
  s.user.PointID = 1;
  s.user.RoleID = 1;
  s.user.Login = "admin";
  s.user.Name = "Администратор";
  s.user.RoleName = "Администратор";
  s.user.Org = "ИП Иванов";
  for (const Perm& p : AllPerms) s.user.Perms.insert(p.key);
  for (const char* p : {"col_warranty", "col_print", "col_group", "show_del_goods", "show_del_persons",
                        "show_del_docs", "scanner_com", "ask_print", "ask_post"})
    s.prefs.items.emplace_back(p, std::strcmp(p, "col_print") == 0);
  std::sort(s.prefs.items.begin(), s.prefs.items.end());
  const char* kinds[] = {"Чехол для iPhone", "Стекло защитное Samsung", "Кабель USB-C", "Зарядное устройство",
                         "Наушники беспроводные", "Смартфон Xiaomi Redmi"};
  const char* colours[] = {"чёрный", "синий", "прозрачный", "красный", "белый"};
  for (int i = 0; i < 500; ++i) {
    Goods g;
    g.ID = 1000 + i;
    g.UUID = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    g.Name = std::string(kinds[i % 6]) + " " + std::to_string(11 + i % 9) + " " + colours[i % 5];
    g.LabelText = i % 7 == 0 ? "акция" : "";
    g.Article = "ART-" + std::to_string(i);
    g.Barcode = "46" + std::to_string(10000000000 + i * 7);
    g.Category = "Аксессуары";
    g.CategoryID = 1 + i % 40;
    g.Unit = "шт";
    g.Warranty = i % 3 ? "14 дней" : "1 год";
    g.MarkupGroup = "Основная";
    g.Condition = i % 11 == 0 ? "used" : "new";
    g.Price = 49900 + i * 1000;
    g.Purchase = 30000 + i * 600;
    g.Qty = (i % 13) * 1000;
    g.PrintLabel = i % 2 == 0;
    g.Service = i % 97 == 0;
    s.goods.push_back(std::move(g));
  }
  for (int i = 0; i < 40; ++i) {
    Category c;
    c.ID = 1 + i;
    c.ParentID = i < 8 ? 0 : 1 + i % 8;
    c.Level = i < 8 ? 0 : 1;
    c.Name = "Группа " + std::to_string(i);
    c.Path = c.Name;
    c.Count = 12;
    c.Total = 12;
    s.cats.push_back(std::move(c));
  }
  addShift(s);
  s.home = {.Goods = 500, .InStock = 461, .DocsToday = 23, .SalesToday = 8812300, .Persons = 57,
            .Cash = 1520000, .Today = "5 марта 2024"};
  return s;
}

// The frame's keys as App::render adds them to a page's JSON tree.
void addFrame(json& data, const Shop& s, const json& pref, std::string_view path, std::string_view section) {
  data["User"] = json(s.user);
  data["Path"] = path;
  data["Pref"] = pref;
  data["Section"] = section;
}

json prefJson(const Shop& s) { return tpl::toJson(tpl::view(s.prefs)); }

std::string goodsJson(const tpl::Set& set, const Shop& s) {
  json rows = json::array();
  for (const Goods& g : s.goods) {
    json r = g;
    r["Href"] = "/goods/" + std::to_string(g.ID);
    rows.push_back(std::move(r));
  }
  json data = {{"Title", "Товары"}, {"Tab", "Справочник товаров"}, {"List", std::move(rows)},
               {"Cats", s.cats},    {"Q", ""},                     {"Cat", 0},
               {"Cond", ""},        {"InStock", ""},               {"Del", false},
               {"Pick", ""},        {"TreeBase", "/goods"},        {"TreeQ", ""},
               {"Msg", ""},         {"Ret", "/goods"}};
  addFrame(data, s, prefJson(s), "/goods", "refs");
  std::string out;
  if (Status st = set.execute("goods.html", data, out); !st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return out;
}

// A page rendered from its typed record with the shop's frame beneath it.
template <class Page>
std::string typedPage(const tpl::Set& set, const Shop& s, const char* name, const Page& page, Frame frame,
                      std::string_view path) {
  frame.User = &s.user;
  frame.Path = path;
  frame.Pref = s.prefs;
  tpl::Layers<Page, Frame> data(page, frame);
  std::string out;
  if (Status st = set.execute(name, data.val(), out); !st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return out;
}

std::string goodsTyped(const tpl::Set& set, const Shop& s) {
  GoodsPage page;
  page.Cats = s.cats;
  page.TreeBase = page.Ret = "/goods";
  page.List.reserve(s.goods.size());
  for (const Goods& g : s.goods) page.List.push_back({&g, "/goods/" + std::to_string(g.ID)});
  return typedPage(set, s, "goods.html", page, {.Title = kGoodsTitle, .Tab = kGoodsTab, .Msg = "", .Section = "refs"},
                   "/goods");
}

std::string homeJson(const tpl::Set& set, const Shop& s) {
  const HomePage& h = s.home;
  json data = {{"Title", kHomeTitle},     {"Goods", h.Goods},           {"InStock", h.InStock},
               {"DocsToday", h.DocsToday}, {"SalesToday", h.SalesToday}, {"Persons", h.Persons},
               {"Cash", h.Cash},           {"Today", h.Today}};
  addFrame(data, s, prefJson(s), "/", "docs");
  std::string out;
  if (Status st = set.execute("home.html", data, out); !st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return out;
}

std::string homeTyped(const tpl::Set& set, const Shop& s) {
  return typedPage(set, s, "home.html", s.home, {.Title = kHomeTitle, .Section = "docs"}, "/");
}

// The desk as its handler built it before the typed record: each record's
// JSON, the frame's keys added.
std::string cashJson(const tpl::Set& set, const Shop& s) {
  const CashPage& c = s.cash;
  json data = {
      {"Title", kCashTitle},
      {"Section", "docs"},
      {"S", c.S ? json(*c.S) : json(nullptr)},
      {"View", c.View ? json(*c.View) : json(nullptr)},
      {"F", c.F ? json(*c.F) : json(nullptr)},
      {"Ops", c.Ops},
      {"T", c.T},
      {"Prev", c.Prev},
      {"Next", c.Next},
      {"HasCur", c.HasCur},
      {"StartAt", c.StartAt},
      {"LastEnd", c.LastEnd},
      {"Msg", ""},
      {"Desk", c.Desk},
      {"Now", c.Now},
  };
  addFrame(data, s, prefJson(s), "/cash", "docs");
  std::string out;
  if (Status st = set.execute("cash.html", data, out); !st) std::fprintf(stderr, "%s\n", st.error().c_str());
  return out;
}

std::string cashTyped(const tpl::Set& set, const Shop& s) {
  return typedPage(set, s, "cash.html", s.cash, {.Title = kCashTitle, .Msg = "", .Section = "docs"}, "/cash");
}

using Render = std::function<std::string(const tpl::Set&, const Shop&)>;

// Milliseconds per rendering over a block of `n`.
double timeBlock(const Render& f, const tpl::Set& set, const Shop& s, int n) {
  auto t0 = Clock::now();
  size_t bytes = 0;
  for (int i = 0; i < n; ++i) bytes += f(set, s).size();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / n;
  if (bytes == 0) std::fprintf(stderr, "empty page\n");
  return ms;
}

double median(std::vector<double> v) { return bench::percentile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  int runs = 15;
  std::string profile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--profile") == 0 && i + 1 < argc) profile = argv[++i];
  }
  // Of the functions other folders set, the pages call the vocabulary's.
  tpl::FuncMap funcs = funcMap();
  vocabularyFuncs(funcs);
  auto set = tpl::Set::parse(embedded::templates(), std::move(funcs));
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().c_str());
    return 1;
  }
  const Shop shop = makeShop();
  if (!profile.empty()) {
    const Render f = profile == "json" ? Render(goodsJson) : Render(goodsTyped);
    for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) timeBlock(f, **set, shop, 10);
    return 0;
  }

  struct Page {
    const char* name;
    Render json, typed;
    int block;  // renderings per timed block
  };
  const Page pages[] = {
      {"/goods (500 rows)", goodsJson, goodsTyped, 40},
      {"/", homeJson, homeTyped, 2000},
      {"/cash (300 ops)", cashJson, cashTyped, 40},
  };
  std::printf("%-18s %10s %10s %8s %8s  %s\n", "page", "json ms", "typed ms", "KB", "ratio", "lowest–highest run");
  for (const Page& p : pages) {
    std::string a = p.json(**set, shop), b = p.typed(**set, shop);
    if (a != b) {
      size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
      std::fprintf(stderr, "%s: the two paths differ at byte %zu\n", p.name, at);
      return 1;
    }
    timeBlock(p.json, **set, shop, p.block);  // warm both
    timeBlock(p.typed, **set, shop, p.block);
    std::vector<double> tj, tt, ratio;
    for (int r = 0; r < runs; ++r) {
      double j, t;
      if (r % 2 == 0) {
        j = timeBlock(p.json, **set, shop, p.block);
        t = timeBlock(p.typed, **set, shop, p.block);
      } else {
        t = timeBlock(p.typed, **set, shop, p.block);
        j = timeBlock(p.json, **set, shop, p.block);
      }
      tj.push_back(j);
      tt.push_back(t);
      ratio.push_back(t / j);
    }
    std::printf("%-18s %10.3f %10.3f %8.1f %8.3f  %.3f–%.3f\n", p.name, median(tj), median(tt),
                static_cast<double>(a.size()) / 1024, median(ratio),
                *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  }
  return 0;
}
