// Random sequences of supplies, sales, returns, write-offs and cancels held
// against a small model of stock by lots.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/units.h"
#include "harness/harness.h"
#include "posting_fixture.h"

namespace {

using namespace posting_test;

// The model: the stock of record and the lots of each goods item, in the
// order they were made.
struct ModelLot {
  // The quantity the lot started with, what is left of it, and the id of the document whose
  // posting or cancel made it. check compares all three, position by position, with the lots
  // stored for the goods item.
  int64_t qty;
  int64_t left;
  int64_t doc;
};
struct ModelGoods {
  std::string name;
  // The stock of record. It starts at the opening balance, which has no lot, so it can be larger
  // than the sum of the lots' left.
  int64_t qty = 0;
  std::vector<ModelLot> lots;
};

struct ModelDoc {
  std::string type;
  std::vector<L> lines;
  // Set only when the model accepted the posting. Refused drafts and cancelled documents stay
  // false, so the test never picks them for a cancel.
  bool posted = false;
};

class Model {
 public:
  std::map<int64_t, ModelGoods> goods;

  // Whether a document that takes stock passes the check line by line, and
  // the refusal it gets otherwise.
  std::string shortage(const ModelDoc& d) const {
    // Works on a copy of the stock so that lines of the same goods item add up. With 1500 in
    // stock, two lines of 1000 pass the first line, then fail the second with 500 shown.
    std::map<int64_t, int64_t> stock;
    for (const auto& [id, g] : goods) stock[id] = g.qty;
    for (const L& l : d.lines) {
      // The first short line decides the message, and later lines are not looked at. The stock
      // shown is what the earlier lines left.
      if (stock[l.goods] < l.qty) {
        return "Не хватает остатка: " + goods.at(l.goods).name + " (есть " +
               qtyStr(stock[l.goods]) + ")";
      }
      stock[l.goods] -= l.qty;
    }
    // An empty string means the posting is expected to go through.
    return "";
  }

  // Supplies and returns add the quantity and append a lot tagged with the document. Every other
  // type passed here lowers the stock and drains lots from the oldest.
  void post(int64_t id, const ModelDoc& d) {
    for (const L& l : d.lines) {
      ModelGoods& g = goods.at(l.goods);
      if (d.type == "supply" || d.type == "return") {
        g.qty += l.qty;
        g.lots.push_back({l.qty, l.qty, id});
      } else {
        g.qty -= l.qty;
        int64_t remaining = l.qty;
        for (ModelLot& lot : g.lots) {
          // Lots can run out before the line does when part of the stock is the opening balance.
          // The rest is then sold from no lot, and the stock still drops by the whole line.
          if (remaining == 0) break;
          int64_t take = std::min(remaining, lot.left);
          lot.left -= take;
          remaining -= take;
        }
      }
    }
  }

  // An incoming document's cancel takes out its whole quantity and empties every lot it made,
  // however much was sold from them. An outgoing one's cancel puts the quantity back in one new
  // lot under its own id and leaves the drained lots drained.
  void cancel(int64_t id, const ModelDoc& d) {
    for (const L& l : d.lines) {
      ModelGoods& g = goods.at(l.goods);
      if (d.type == "supply" || d.type == "return") {
        g.qty -= l.qty;
        for (ModelLot& lot : g.lots) {
          if (lot.doc == id) lot.left = 0;
        }
      } else {
        g.qty += l.qty;
        g.lots.push_back({l.qty, l.qty, id});
      }
    }
  }
};

class PostingPropertyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("clerk", kEveryDocRight);
    clerk_.signInAs(shop_.author);
    supplier_ = shop_.person("org", "ООО Поставщик", "", "", 0);
  }

  // What the database holds against the model, and the invariants that
  // hold whatever the model says.
  void check(const Model& m, const std::string& step) {
    // Labels every failure below with the step that led to it, so a broken sequence can be found.
    SCOPED_TRACE(step);
    for (const auto& [id, g] : m.goods) {
      ASSERT_EQ(shop_.qty(id), g.qty) << g.name;
      // The stock of record is the opening balance plus the movements of
      // documents that are posted now.
      int64_t moved = shop_.scalar(
          "SELECT coalesce(sum(CASE WHEN d.dtype IN ('supply', 'return') THEN l.qty ELSE -l.qty END), 0) "
          "FROM document_lines l JOIN documents d ON d.id = l.doc_id "
          "WHERE l.goods_id = ? AND d.state = 'posted'",
          {id});
      // Checked against the opening balances and the database's own posted lines, not the model,
      // so it holds even if the model and the database went wrong the same way.
      ASSERT_EQ(shop_.qty(id), opening_.at(id) + moved) << g.name;

      auto lots = shop_.lots(id);
      // Lots are matched by position, so the stored order must be the order they were made, as the
      // model appends them.
      ASSERT_EQ(lots.size(), g.lots.size()) << g.name;
      for (size_t i = 0; i < lots.size(); ++i) {
        ASSERT_EQ(lots[i].qty, g.lots[i].qty) << g.name << " lot " << i;
        ASSERT_EQ(lots[i].left, g.lots[i].left) << g.name << " lot " << i;
        ASSERT_EQ(lots[i].doc, g.lots[i].doc) << g.name << " lot " << i;
        // Holds whatever the sequence: no lot goes below zero or above its starting quantity.
        ASSERT_GE(lots[i].left, 0);
        ASSERT_LE(lots[i].left, lots[i].qty);
      }
    }
  }

  TestServer srv_;
  Shop shop_{srv_};
  Client clerk_{srv_};
  int64_t supplier_ = 0;
  std::map<int64_t, int64_t> opening_;
};

TEST_F(PostingPropertyTest, RandomSequencesKeepStockEqualToLotsAndMovements) {
  Model m;
  // The phone starts at zero with no lots, so sales of it are refused until a supply or a return
  // brings some in.
  for (auto [name, opening] : {std::pair{"Телефон", 0}, {"Кабель", 3500}, {"Чехол", 1000}}) {
    int64_t id = shop_.goods(name, opening);
    m.goods[id] = ModelGoods{name, opening, {}};
    opening_[id] = opening;
  }
  std::vector<int64_t> ids;
  for (const auto& [id, g] : m.goods) ids.push_back(id);

  // A fixed seed replays the same sequence on every run, so a failing step can be reproduced.
  std::mt19937 rng(20240501);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Supply and sale appear twice each, so they are drawn twice as often as return and writeoff.
  const char* kTypes[] = {"supply", "supply", "return", "sale", "sale", "writeoff"};
  std::map<int64_t, ModelDoc> docs;

  for (int step = 0; step < 160; ++step) {
    std::vector<int64_t> cancellable;
    for (const auto& [id, d] : docs) {
      if (d.posted) cancellable.push_back(id);
    }
    // Once anything is posted, about one step in five cancels a random posted document instead of
    // making a new one.
    if (!cancellable.empty() && pick(5) == 0) {
      int64_t id = cancellable[pick(static_cast<int>(cancellable.size()))];
      Reply r = clerk_.post("/docs/" + std::to_string(id) + "/cancel");
      ASSERT_EQ(messageOf(r, id), "");
      m.cancel(id, docs[id]);
      docs[id].posted = false;
      check(m, "step " + std::to_string(step) + ": cancel " + docs[id].type);
      // An ASSERT inside check returns only from check, so the test has to stop here itself.
      if (HasFatalFailure()) return;
      continue;
    }

    ModelDoc d;
    d.type = kTypes[pick(6)];
    int lines = 1 + pick(3);
    for (int i = 0; i < lines; ++i) {
      // Quantities in quarters of a unit, so lots split unevenly.
      d.lines.push_back({ids[pick(3)], 250 * (1 + pick(12)), 100 * pick(50), 100 * pick(90)});
    }
    // Only supplies get the supplier, because a supply without one is refused. Returns, sales and
    // writeoffs post with no person.
    int64_t id = shop_.draft(d.type, d.lines, "cash", d.type == "supply" ? db::Arg(supplier_) : nullptr);
    // Only sales and writeoffs can be refused for stock, so supplies and returns must always post.
    std::string expected = d.type == "sale" || d.type == "writeoff" ? m.shortage(d) : "";
    Reply r = clerk_.post("/docs/" + std::to_string(id) + "/post");
    ASSERT_EQ(messageOf(r, id), expected) << "step " << step;
    // A refused document stays a draft in docs with posted false, and is never cancelled.
    if (expected.empty()) {
      m.post(id, d);
      d.posted = true;
    }
    docs[id] = d;
    check(m, "step " + std::to_string(step) + ": " + d.type);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
