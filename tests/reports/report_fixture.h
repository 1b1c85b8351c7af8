// A small shop for the report tests: documents are made as drafts and
// posted (or cancelled) through the real posting routes, so the reports
// read exactly what posting leaves behind. Pages are read back as the text
// of their table rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/posting_fixture.h"
#include "harness/harness.h"

namespace report_test {

using posting_test::L;
using posting_test::Shop;
using testing_zz::Client;
using testing_zz::Reply;
using testing_zz::TestServer;

using Row = std::vector<std::string>;

// The text of an HTML fragment: tags dropped, the few entities the engine
// writes decoded, blanks collapsed and trimmed.
inline std::string textOf(std::string_view html) {
  std::string out;
  bool tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') tag = true;
    else if (c == '>') tag = false;
    else if (!tag) out += c;
  }
  auto replaceAll = [&](std::string_view from, std::string_view to) {
    for (size_t p = 0; (p = out.find(from, p)) != std::string::npos; p += to.size()) {
      out.replace(p, from.size(), to);
    }
  };
  replaceAll("&lt;", "<");
  replaceAll("&gt;", ">");
  replaceAll("&#34;", "\"");
  replaceAll("&quot;", "\"");
  replaceAll("&#39;", "'");
  replaceAll("&amp;", "&");
  std::string collapsed;
  for (char c : out) {
    bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// Every table row of the page with the text of its cells, in page order.
inline std::vector<Row> tableRows(const std::string& html) {
  std::vector<Row> rows;
  size_t p = 0;
  while ((p = html.find("<tr", p)) != std::string::npos) {
    size_t end = html.find("</tr>", p);
    if (end == std::string::npos) break;
    std::string_view tr(html.data() + p, end - p);
    Row row;
    size_t c = 0;
    while (true) {
      size_t td = tr.find("<td", c), th = tr.find("<th", c);
      size_t at = std::min(td, th);
      if (at == std::string_view::npos) break;
      size_t open = tr.find('>', at);
      size_t next = std::min(tr.find("<td", open), tr.find("<th", open));
      row.push_back(textOf(tr.substr(open + 1, next == std::string_view::npos ? std::string_view::npos
                                                                             : next - open - 1)));
      c = open;
    }
    rows.push_back(std::move(row));
    p = end;
  }
  return rows;
}

// The first row whose cell `col` is `key`; empty when there is none.
inline Row rowWith(const std::string& html, const std::string& key, size_t col = 0) {
  for (Row& r : tableRows(html)) {
    if (r.size() > col && r[col] == key) return r;
  }
  return {};
}

// The rows whose cell `col` is one of `keys`, in page order, as that cell.
inline std::vector<std::string> keysInOrder(const std::string& html,
                                            const std::vector<std::string>& keys, size_t col = 0) {
  std::vector<std::string> out;
  for (const Row& r : tableRows(html)) {
    if (r.size() <= col) continue;
    if (std::find(keys.begin(), keys.end(), r[col]) != keys.end()) out.push_back(r[col]);
  }
  return out;
}

inline bool contains(const std::string& html, std::string_view text) {
  return html.find(text) != std::string::npos;
}

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shop_.author = srv_.addUser("clerk", std::string(posting_test::kEveryDocRight) +
                                             ",reports,cash,see_purchase,goods_edit,inventory");
    clerk_.signInAs(shop_.author);
  }

  // A draft dated `date`, posted through the posting route.
  int64_t posted(const std::string& type, const std::string& date, const std::vector<L>& lines,
                 const std::string& settlement = "cash", db::Arg person = nullptr) {
    int64_t id = shop_.draft(type, lines, settlement, person);
    shop_.exec("UPDATE documents SET ddate = ? WHERE id = ?", {date, id});
    Reply r = clerk_.post("/docs/" + std::to_string(id) + "/post");
    EXPECT_EQ(posting_test::messageOf(r, id), "") << type << " " << date;
    EXPECT_EQ(shop_.state(id), "posted");
    return id;
  }
  void cancel(int64_t id) {
    Reply r = clerk_.post("/docs/" + std::to_string(id) + "/cancel");
    EXPECT_EQ(posting_test::messageOf(r, id), "");
    EXPECT_EQ(shop_.state(id), "canceled");
  }
  // The page's body after a 200.
  std::string page(Client& c, const std::string& path) {
    Reply r = c.get(path);
    EXPECT_EQ(r.status, 200) << path << "\n" << r.body.substr(0, 2000);
    return r.body;
  }
  std::string page(const std::string& path) { return page(clerk_, path); }

  TestServer srv_;
  Shop shop_{srv_};
  Client clerk_{srv_};
};

}  // namespace report_test
