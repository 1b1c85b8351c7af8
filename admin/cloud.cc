#include "admin/cloud.h"

#include <future>

#include "core/http_failure.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/utf8.h"
#include "documents/vocabulary.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kLogPrefix = "облако:";
constexpr const char* kBadScheme = "адрес должен начинаться с http:// или https://";
constexpr const char* kBadAddress = "адрес не разобран";
constexpr const char* kBadKey = "ключ кассы содержит недопустимые символы";
constexpr const char* kTimedOut = "нет ответа за 30 секунд";
constexpr const char* kMarkFailed = "отметка отправки:";

constexpr const char* kSyncPath = "/pos/sync";
constexpr size_t kMaxRows = 200;
constexpr auto kExchangeLimit = 30s;

using Clock = std::chrono::steady_clock;

// ---- the body ----

// A JSON string as the receiving servers' own encoder writes one.
void putString(std::string& out, std::string_view s) { appendJSONString(s, out); }

void putInt(std::string& out, int64_t v) { out += std::to_string(v); }

// The fields of one JSON object, written in the order they are added.
class Fields {
 public:
  explicit Fields(std::string& out) : out_(out) { out_ += '{'; }
  // The key and its colon; the value follows at once.
  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    putString(out_, k);
    out_ += ':';
    return out_;
  }
  void end() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// A list: null when empty, else its entries written by `one`.
template <class T>
void putList(std::string& out, const std::vector<T>& list, void (*one)(std::string&, const T&)) {
  if (list.empty()) {
    out += "null";
    return;
  }
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    one(out, list[i]);
  }
  out += ']';
}

void putGood(std::string& out, const cloudGood& g) {
  Fields f(out);
  putString(f.key("uuid"), g.UUID);
  putString(f.key("name"), g.Name);
  putInt(f.key("price"), g.Price);
  putInt(f.key("qty"), g.Qty);
  putString(f.key("condition"), g.Condition);
  f.key("deleted") += g.Deleted ? "true" : "false";
  f.end();
}

void putLine(std::string& out, const CloudLine& l) {
  Fields f(out);
  putString(f.key("uuid"), l.UUID);
  putString(f.key("name"), l.Name);
  putInt(f.key("qty"), l.Qty);
  putInt(f.key("price"), l.Price);
  f.end();
}

void putSale(std::string& out, const CloudSale& s) {
  Fields f(out);
  putString(f.key("uuid"), s.UUID);
  putString(f.key("phone"), s.Phone);
  putString(f.key("name"), s.Name);
  putInt(f.key("sum"), s.Sum);
  putList(f.key("lines"), s.Lines, putLine);
  f.end();
}

// ---- the request ----

struct Target {
  std::string origin;  // "https://host:port"
  std::string path;
};

Result<Target> targetOf(std::string_view url) {
  size_t skip = url.starts_with("http://") ? 7 : url.starts_with("https://") ? 8 : 0;
  if (skip == 0) return Error::invalid(kBadScheme);
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return Error::invalid(kBadAddress);
  }
  std::string_view rest = url.substr(skip);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The client takes no user part; a "@" would only hide the real host.
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return Error::invalid(kBadAddress);
  Target t{std::string(url.substr(0, skip)) + std::string(authority), kSyncPath};
  if (end != std::string_view::npos) {
    std::string_view p = rest.substr(end);
    if (p.front() == '#') return Error::invalid(kBadAddress);
    t.path = p.front() == '?' ? "/" + std::string(p) : std::string(p);
  }
  return t;
}

bool plainHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// "500 Internal Server Error"
std::string statusLine(const httplib::Response& r) {
  std::string line = std::to_string(r.status);
  if (!r.reason.empty()) line += " " + r.reason;
  return line;
}

// POSTs the body; the reply's status, or the failure. The whole exchange has
// one limit: past it the connection is shut down under the request.
Result<int> post(const std::string& address, const std::string& key, const std::string& body) {
  auto target = targetOf(address);
  if (!target) return target.err().wrap(address);
  if (!plainHeaderValue(key)) return Error::invalid(kBadKey);

  httplib::Client cli(target->origin);
  if (!cli.is_valid()) return Error::invalid(address + ": " + kBadAddress);
  cli.enable_server_certificate_verification(true);
  cli.set_tcp_nodelay(true);
  cli.set_keep_alive(false);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(kExchangeLimit).count();
  cli.set_connection_timeout(secs, 0);
  cli.set_read_timeout(secs, 0);
  cli.set_write_timeout(secs, 0);

  httplib::Request req;
  req.method = "POST";
  req.path = target->path;
  req.headers = {{"Content-Type", "application/json"}, {"X-POS-Key", key}};
  req.body = body;
  // Only the status matters; the reply's body is dropped as it arrives.
  req.content_receiver = [](const char*, size_t, uint64_t, uint64_t) { return true; };

  auto pending = std::async(std::launch::async, [&] { return cli.send(req); });
  bool timedOut = false;
  auto deadline = Clock::now() + kExchangeLimit;
  while (pending.wait_until(deadline) != std::future_status::ready) {
    timedOut = true;
    cli.stop();
    deadline = Clock::now() + 100ms;
  }
  httplib::Result res = pending.get();
  if (timedOut) return Error::internal(address + ": " + kTimedOut);
  if (!res) return Error::internal(httpFailure(res.error(), address));
  if (res->status != 200) return Error::internal(address + ": " + statusLine(*res));
  return res->status;
}

// ---- what is sent ----

std::string addressOf(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + kSyncPath;
}

// The goods whose six fields differ from the record of the last push.
Result<std::vector<cloudGood>> changedGoods(App& app, int64_t tenantID, const cloudSent& sent) {
  std::vector<cloudGood> out;
  TRY(app.db.each(
      "SELECT uuid, name, price, qty, condition, deleted FROM goods WHERE tenant_id = ?",
      {tenantID}, [&](const db::Row& r) {
        cloudGood g{r.s(0), r.s(1), r.i(2) / 100, r.i(3) / 1000, r.s(4), r.i(5) != 0};
        auto it = sent.find(g.UUID);
        if (it == sent.end() || !(it->second == g)) out.push_back(std::move(g));
        return true;
      }));
  return out;
}

struct Unsent {
  std::vector<int64_t> rows;  // every change-log row read, to be marked
  std::vector<CloudSale> sales;
};

// The oldest unsent change-log rows of documents that still exist; the
// posted sales among them whose buyer has a phone become sales.
Result<Unsent> unsentSales(App& app, int64_t tenantID) {
  Unsent out;
  TRY(app.db.each(
      "SELECT o.id, d.uuid, d.dtype, d.state, d.sum, COALESCE(p.phone, ''), "
      "COALESCE(p.short_name, '') "
      "FROM outbox o JOIN documents d ON d.uuid = o.row_uuid "
      "LEFT JOIN persons p ON p.id = d.person_id "
      "WHERE o.tenant_id = ? AND o.table_name = 'documents' AND o.synced_at IS NULL "
      "ORDER BY o.id LIMIT ?",
      {tenantID, static_cast<int64_t>(kMaxRows)}, [&](const db::Row& r) {
        out.rows.push_back(r.i(0));
        if (docTypeOf(r.text(2)) == DocType::Sale && docStateOf(r.text(3)) == DocState::Posted &&
            !r.text(5).empty())
          out.sales.push_back({r.s(1), r.s(5), r.s(6), r.i(4) / 100, {}});
        return true;
      }));
  for (CloudSale& s : out.sales) {
    TRY(app.db.each(
        "SELECT g.uuid, g.name, l.qty, l.retail FROM document_lines l "
        "JOIN documents d ON d.id = l.doc_id JOIN goods g ON g.id = l.goods_id "
        "WHERE d.uuid = ? ORDER BY l.id",
        {s.UUID}, [&](const db::Row& r) {
          int64_t pieces = r.i(2) / 1000;
          s.Lines.push_back({r.s(0), r.s(1), pieces < 1 ? 1 : pieces, r.i(3) / 100});
          return true;
        }));
  }
  return out;
}

}  // namespace

std::string cloudBody(const std::vector<cloudGood>& goods, const std::vector<CloudSale>& sales) {
  std::string out;
  Fields f(out);
  putList(f.key("goods"), goods, putGood);
  putList(f.key("sales"), sales, putSale);
  f.end();
  return out;
}

Status cloudSync(App& app, int64_t tenantID, cloudSent& sent) {
  const std::string address = addressOf(setting(app.db, tenantID, "cloud_url"));
  std::vector<cloudGood> goods = TRY(changedGoods(app, tenantID, sent));
  Unsent unsent = TRY(unsentSales(app, tenantID));
  if (goods.empty() && unsent.rows.empty()) return {};

  const std::string key = setting(app.db, tenantID, "cloud_key");
  TRY(post(address, key, cloudBody(goods, unsent.sales)));

  for (cloudGood& g : goods) sent[g.UUID] = std::move(g);
  for (int64_t id : unsent.rows) {
    auto r = app.db.exec("UPDATE outbox SET synced_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
    // The row is sent again at the next pass; nothing is lost.
    if (!r) logLine(kLogPrefix, kMarkFailed, r.error());
  }
  return {};
}

namespace {

// One pass over every tenant with an address. `sent` is keyed by the tenant
// id in decimal followed by the address; only the loop's thread touches it.
void cloudPass(App& app, const BackgroundLoop& loop, std::map<std::string, cloudSent>& sent) {
  struct Tenant {
    int64_t id;
    std::string url;
  };
  std::vector<Tenant> tenants;
  Status read = app.db.each(
      "SELECT tenant_id, value FROM settings WHERE key = 'cloud_url' AND value <> ''", {},
      [&](const db::Row& r) {
        tenants.push_back({r.i(0), r.s(1)});
        return true;
      });
  if (!read) {
    logLine(kLogPrefix, read.error());
    return;
  }
  for (const Tenant& t : tenants) {
    if (loop.stopping()) return;
    cloudSent& last = sent[std::to_string(t.id) + t.url];
    if (Status st = cloudSync(app, t.id, last); !st) logLine(kLogPrefix, st.error());
  }
}

}  // namespace

CloudLoop::CloudLoop(App& app, std::chrono::milliseconds pause)
    : BackgroundLoop(
          [&app, sent = std::map<std::string, cloudSent>()](const BackgroundLoop& loop) mutable {
            cloudPass(app, loop, sent);
          },
          ms(0), pause, Pace::AfterPass) {}

std::unique_ptr<CloudLoop> cloudLoop(App& app) { return std::make_unique<CloudLoop>(app); }
