// The main program's route table: every route's declared facts against the
// rules they replaced, and every route's answer to a visitor without a
// session, a user without its right and a user with it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "admin/routes.h"
#include "catalogue/routes.h"
#include "core/app.h"
#include "core/perms.h"
#include "documents/routes.h"
#include "harness/harness.h"
#include "harness/route_sample.h"
#include "import/routes.h"
#include "reports/routes.h"

namespace {

using namespace testing_zz;

// The menu section as it was computed from the path before routes carried
// it; every route must still light the same section.
std::string pathSection(std::string_view path) {
  auto starts = [&](std::string_view p) { return path.substr(0, p.size()) == p; };
  if (starts("/journal") || starts("/docs") || starts("/cash") || path == "/") return "docs";
  if (starts("/stock") || starts("/reports")) return "reports";
  if (starts("/users") || starts("/roles") || starts("/settings") || starts("/import") ||
      starts("/equipment"))
    return "settings";
  return "refs";
}

// The paths served without a sign-in before routes carried it.
bool publicPath(std::string_view path) {
  return path.starts_with("/static/") || path == "/login" || path == "/login/phone" ||
         path == "/focus";
}

// Routes whose handler, once past the gates, acts outside the test's
// server: they are checked up to the gate only.
const std::set<std::string> kActsOutside = {
    "POST /shutdown",         // ends the program
    "GET /admintool/open",    // starts the administration tool
    "GET /import/pick",       // opens a desktop file dialog
    "POST /import/klavor",    // starts the legacy database server
    "POST /equipment/kkt",    // calls the fiscal register
};

class RouteTable : public ::testing::Test {
 protected:
  static void capture(App&, Router& r) { entries() = r.entries(); }
  static std::vector<Router::Entry>& entries() {
    static std::vector<Router::Entry> e;
    return e;
  }

  Reply send(Client& c, const Sample& s) {
    return s.method == "GET" ? c.get(s.path) : c.post(s.path);
  }

  TestServer server{Mode::Main, capture};
};

TEST_F(RouteTable, EveryRouteDeclaresTheFactsThePathRulesGave) {
  const auto& all = entries();
  ASSERT_FALSE(all.empty());
  std::set<std::string> seen;
  for (const Router::Entry& e : all) {
    SCOPED_TRACE(e.pattern);
    EXPECT_TRUE(seen.insert(e.pattern).second) << "registered twice";
    Sample s = sampleOf(e.pattern);
    EXPECT_EQ(sectionName(e.facts.section), pathSection(s.path));
    EXPECT_EQ(e.facts.access == Router::Access::Public, publicPath(s.path));
    if (s.method != "GET") {
      EXPECT_EQ(e.facts.kind, Router::Kind::Changes);
    }
    if (!e.facts.right.empty()) {
      bool known = false;
      for (const Perm& p : AllPerms) known = known || e.facts.right == p.key;
      EXPECT_TRUE(known) << e.facts.right;
    }
  }
}

// The main program serves every row of each subsystem's table, with the
// facts the table gives it.
TEST_F(RouteTable, EverySubsystemsTableIsServedWhole) {
  std::map<std::string, Router::Facts> served;
  for (const Router::Entry& e : entries()) served.emplace(e.pattern, e.facts);
  size_t rows = 0;
  for (auto table : {catalogueRoutes, documentsRoutes, reportsRoutes, adminRoutes, importRoutes}) {
    Router own;
    table(server.app(), own);
    for (const Router::Entry& e : own.entries()) {
      SCOPED_TRACE(e.pattern);
      ++rows;
      auto it = served.find(e.pattern);
      ASSERT_NE(it, served.end());
      EXPECT_EQ(it->second.right, e.facts.right);
      EXPECT_EQ(it->second.kind, e.facts.kind);
      EXPECT_EQ(it->second.access, e.facts.access);
    }
  }
  // Beside them, only the program's own few rows (app/routes.cc).
  EXPECT_GT(served.size(), rows);
}

// Every route that takes files and names a record in its path decides the
// record before the body (tests/core/upload_admission_test.cc): one without
// its gate would read a refused upload whole.
TEST_F(RouteTable, EveryUploadToARecordHasItsGate) {
  size_t uploads = 0;
  for (const Router::Entry& e : entries()) {
    if (e.facts.body != Router::BodyErrors::Page || e.pattern.find('{') == std::string::npos) continue;
    ++uploads;
    EXPECT_TRUE(static_cast<bool>(e.facts.admit)) << e.pattern;
  }
  EXPECT_GT(uploads, 0u) << "the walk found no upload";
}

TEST_F(RouteTable, WithoutASessionEveryPrivateRouteGoesToSignIn) {
  Client c(server);
  for (const Router::Entry& e : entries()) {
    SCOPED_TRACE(e.pattern);
    Sample s = sampleOf(e.pattern);
    Reply r = send(c, s);
    std::string login = s.method == "GET" && s.path != "/" && s.path != "/logout"
                            ? "/login?next=" + s.path
                            : "/login";
    if (e.facts.access == Router::Access::Public) {
      EXPECT_FALSE(r.status == 302 && r.location() == login);
    } else {
      EXPECT_EQ(r.status, 302);
      EXPECT_EQ(r.location(), login);
    }
  }
}

TEST_F(RouteTable, EveryRightIsEnforcedBeforeTheHandler) {
  Client none(server);
  none.signInAs(server.addUser("norights", ""));
  int users = 0;
  for (const Router::Entry& e : entries()) {
    if (e.facts.right.empty()) continue;
    SCOPED_TRACE(e.pattern);
    Sample s = sampleOf(e.pattern);
    Reply refused = send(none, s);
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("Нет прав"), std::string::npos);
    if (kActsOutside.count(e.pattern)) continue;
    Client holder(server);
    holder.signInAs(server.addUser("holder" + std::to_string(++users), e.facts.right));
    EXPECT_NE(send(holder, s).status, 403);
  }
}

// The 403 page of a route lights the route's section, as the handler's own
// check did.
TEST_F(RouteTable, TheRefusalPageShowsTheRoutesSection) {
  Client c(server);
  c.signInAs(server.addUser("clerk", "journal"));
  struct Case {
    const char* path;
    const char* lit;
  };
  const Case cases[] = {
      {"/reports", "<a href=\"/reports\" class=\"on\">"},
      {"/cash", "<a href=\"/journal\" class=\"on\">"},
      {"/users", "<a href=\"/settings\" class=\"on\">"},
      {"/persons", "<a href=\"/goods\" class=\"on\">"},
  };
  for (const Case& cs : cases) {
    Reply r = c.get(cs.path);
    EXPECT_EQ(r.status, 403) << cs.path;
    EXPECT_NE(r.body.find(cs.lit), std::string::npos) << cs.path;
  }
}

}  // namespace
