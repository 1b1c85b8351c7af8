// The goods catalogue as a CSV download: the full list ("spr") or the list
// for an online-shop builder ("nethouse").
//
// The file is streamed: goods are read in batches by id and written through
// a 4096-byte buffer, so the catalogue is never held in memory and the
// database is not held while the client reads.
#include "catalogue/export.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "catalogue/categories.h"
#include "catalogue/goods.h"
#include "core/units.h"

namespace {

constexpr size_t kBufferSize = 4096;
constexpr int kBatch = 1000;

enum class Layout { Full, NetHouse };

struct ExportRow {
  int64_t id = 0;
  std::string name, article, barcode, comment;
  bool deleted = false;
  int64_t qty = 0, price = 0, categoryID = 0;
};

// The next batch of goods after `afterID`, in id order.
Result<std::vector<ExportRow>> batch(db::Execer& ex, int64_t tenantID, Layout layout,
                                     int64_t afterID) {
  std::string sql =
      "SELECT id, name, article, barcode, comment, deleted, qty, price, "
      "COALESCE(category_id, 0) FROM goods WHERE tenant_id = ? AND id > ?";
  if (layout == Layout::NetHouse) sql += " AND COALESCE(deleted, 0) != 1 AND COALESCE(service, 0) != 1";
  sql += " ORDER BY id LIMIT " + std::to_string(kBatch);
  std::vector<ExportRow> out;
  Status st = ex.each(sql, {tenantID, afterID}, [&](const db::Row& r) {
    out.push_back(ExportRow{r.i(0), r.s(1), r.s(2), r.s(3), r.s(4), !r.null(5) && r.i(5) == 1,
                            r.i(6), r.i(7), r.i(8)});
    return true;
  });
  TRY(std::move(st));
  return out;
}

bool beginsWithSpace(std::string_view f) {
  if (f.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(f.data());
  int32_t i = 0, n = static_cast<int32_t>(std::min<size_t>(f.size(), 8));
  UChar32 c;
  U8_NEXT(p, i, n, c);
  return c >= 0 && u_isUWhiteSpace(c);
}

void field(std::string& out, std::string_view f) {
  if (f.find_first_of(";\"\r\n") == std::string_view::npos && !beginsWithSpace(f)) {
    out += f;
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// 12345 → "123,45", -5 → "-0,05": no grouping of thousands.
std::string price(int64_t kopecks) {
  std::string s = money(kopecks);
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

struct Export {
  db::DB& db;
  int64_t tenantID;
  Layout layout;
  std::unordered_map<int64_t, std::string> paths;
  std::vector<ExportRow> rows;  // the batch to write next
  bool started = false;
  std::string buf;

  void line(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) buf += ';';
      first = false;
      field(buf, f);
    }
    buf += '\n';
  }

  void header() {
    buf += "\xEF\xBB\xBF";
    if (layout == Layout::Full) {
      line({"Код", "Название", "Артикул", "Штрихкод", "Комментарий", "Удалён"});
    } else {
      line({"Код", "Название", "Артикул", "Категория", "Цена", "Остаток", "Описание"});
    }
  }

  void row(const ExportRow& r) {
    const std::string id = std::to_string(r.id);
    if (layout == Layout::Full) {
      line({id, r.name, r.article, r.barcode, r.comment, r.deleted ? "да" : "нет"});
      return;
    }
    auto path = paths.find(r.categoryID);
    line({id, r.name, r.article, path == paths.end() ? std::string_view() : path->second,
          price(r.price), qtyStr(r.qty), r.comment});
  }

  // Writes whole buffers; keeps the rest unless `all`.
  bool flush(httplib::DataSink& sink, bool all) {
    size_t sent = 0;
    while (buf.size() - sent >= kBufferSize || (all && sent < buf.size())) {
      size_t n = std::min(kBufferSize, buf.size() - sent);
      if (!sink.write(buf.data() + sent, n)) return false;
      sent += n;
    }
    buf.erase(0, sent);
    return true;
  }

  // One step of the download: the current batch out, the next one read.
  bool step(httplib::DataSink& sink) {
    if (!started) {
      started = true;
      header();
    }
    for (const ExportRow& r : rows) {
      row(r);
      if (!flush(sink, false)) return false;
    }
    int64_t last = rows.empty() ? 0 : rows.back().id;
    bool more = rows.size() == static_cast<size_t>(kBatch);
    rows.clear();
    if (more) {
      auto next = batch(db, tenantID, layout, last);
      // Once sending has begun, a failure can only end the file early.
      if (next) rows = std::move(*next);
      more = !rows.empty();
    }
    if (!more) {
      if (!flush(sink, true)) return false;
      sink.done();
    }
    return true;
  }
};

}  // namespace

void csvRecord(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ';';
    field(out, fields[i]);
  }
  out += '\n';
}

void goodsExport(App& app, Req& req, Res& res) {
  const User& u = *req.user();
  const Layout layout = req.query("kind") == "nethouse" ? Layout::NetHouse : Layout::Full;

  auto ex = std::make_shared<Export>(Export{app.db, u.TenantID, layout, {}, {}, false, {}});
  if (layout == Layout::NetHouse) {
    // Without the tree every category exports empty.
    if (auto cats = categories(app.db, u.TenantID)) {
      for (const Category& c : *cats) ex->paths[c.ID] = c.Path;
    }
  }
  auto first = batch(app.db, u.TenantID, layout, 0);
  if (!first) return app.fail(res, req, "выгрузка", first.err());
  ex->rows = std::move(*first);

  const std::string name = std::string("goods-") + (layout == Layout::NetHouse ? "nethouse" : "spr") +
                           "-" + today() + ".csv";
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_chunked_content_provider(
      "text/csv; charset=utf-8",
      [ex](size_t, httplib::DataSink& sink) { return ex->step(sink); });
}
