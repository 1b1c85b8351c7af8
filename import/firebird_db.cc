#include "import/firebird_db.h"

#include <dlfcn.h>
#include <ibase.h>
#include <iconv.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The client opens charset converters while attaching and keeps them for
// the life of the process without a pointer a leak checker can see; a
// sanitizer build should not count that as a leak of ours.
#if defined(__SANITIZE_ADDRESS__)
using ClientAllocations = __lsan::ScopedDisabler;
#else
struct ClientAllocations {};
#endif

// The engine inside this process keeps threads of its own after the last
// detach; left running at exit they race the process's teardown (a leak
// checker's stop of the world crashes on them). Stopping the engine joins
// them, so it is done once, at exit.
void stopEngineAtExit() {
  static const bool registered = [] {
    std::atexit([] { fb_shutdown(0, fb_shutrsn_app_stopped); });
    return true;
  }();
  (void)registered;
}

// The upper half of Windows-1251 in UTF-8, asked of iconv once; a byte
// without a letter (0x98) stays empty.
const std::array<std::string, 128>& win1251Table() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> t;
    iconv_t cd = iconv_open("UTF-8", "CP1251");
    if (cd == reinterpret_cast<iconv_t>(-1)) return t;
    for (int b = 0x80; b <= 0xFF; ++b) {
      char in = static_cast<char>(b);
      char out[8];
      char* ip = &in;
      char* op = out;
      size_t il = 1, ol = sizeof out;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      if (iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1) && il == 0)
        t[b - 0x80].assign(out, op - out);
    }
    iconv_close(cd);
    return t;
  }();
  return table;
}

// The client's status vector as one line of text, its messages joined.
std::string statusText(const ISC_STATUS* status) {
  std::string out;
  const ISC_STATUS* p = status;
  char buf[1024];
  while (fb_interpret(buf, sizeof buf, &p) > 0) {
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (out.empty()) out = "ошибка Firebird " + std::to_string(status[1]);
  return out;
}

Error fbError(const ISC_STATUS* status) { return Error::internal(statusText(status)); }

void addText(std::vector<char>& dpb, char tag, std::string_view value) {
  // A parameter's length is one byte in this version of the block.
  if (value.size() > 255) value = value.substr(0, 255);
  dpb.push_back(tag);
  dpb.push_back(static_cast<char>(value.size()));
  dpb.insert(dpb.end(), value.begin(), value.end());
}

std::string dateText(ISC_DATE d) {
  std::tm t{};
  isc_decode_sql_date(&d, &t);
  char b[48];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return b;
}

std::string timeText(ISC_TIME v) {
  std::tm t{};
  isc_decode_sql_time(&v, &t);
  char b[48];
  std::snprintf(b, sizeof b, "%02d:%02d:%02d.%04u", t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<unsigned>(v % ISC_TIME_SECONDS_PRECISION));
  return b;
}

// The buffers of one statement's output columns.
struct Columns {
  std::vector<char> sqlda;
  std::vector<std::vector<char>> data;
  std::vector<short> nulls;

  XSQLDA* da() { return reinterpret_cast<XSQLDA*>(sqlda.data()); }
  void resize(short n) {
    sqlda.assign(XSQLDA_LENGTH(n), 0);
    da()->version = SQLDA_VERSION1;
    da()->sqln = n;
  }
};

class FirebirdDB final : public LegacyDB {
 public:
  ~FirebirdDB() override {
    ISC_STATUS_ARRAY st;
    if (tr_) isc_rollback_transaction(st, &tr_);
    if (db_) isc_detach_database(st, &db_);
  }

  Status open(const FirebirdTarget& target) {
    std::vector<char> dpb{isc_dpb_version1};
    addText(dpb, isc_dpb_user_name, target.user);
    addText(dpb, isc_dpb_password, target.password);
    addText(dpb, isc_dpb_lc_ctype, "WIN1251");
    if (target.inProcess) addText(dpb, isc_dpb_config, "Providers=Engine12");
    ISC_STATUS_ARRAY st;
    [[maybe_unused]] ClientAllocations lifelong;
    if (isc_attach_database(st, 0, target.database.c_str(), &db_, static_cast<short>(dpb.size()),
                            dpb.data()))
      return fbError(st);
    // After the attach, which loads the engine: its own teardown then runs
    // after the stop.
    if (target.inProcess) stopEngineAtExit();
    static const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_concurrency, isc_tpb_wait};
    if (isc_start_transaction(st, &tr_, 1, &db_, static_cast<unsigned short>(sizeof tpb), tpb))
      return fbError(st);
    return {};
  }

  Status query(std::string_view sql, const std::function<Status(const LegacyRow&)>& row) override {
    ISC_STATUS_ARRAY st;
    isc_stmt_handle stmt = 0;
    if (isc_dsql_allocate_statement(st, &db_, &stmt)) return fbError(st);
    Status result = run(stmt, std::string(sql), row);
    isc_dsql_free_statement(st, &stmt, DSQL_drop);
    return result;
  }

 private:
  Status run(isc_stmt_handle& stmt, const std::string& sql,
             const std::function<Status(const LegacyRow&)>& row) {
    ISC_STATUS_ARRAY st;
    Columns cols;
    cols.resize(1);
    if (isc_dsql_prepare(st, &tr_, &stmt, 0, sql.c_str(), SQL_DIALECT_V6, cols.da()))
      return fbError(st);
    if (cols.da()->sqld > cols.da()->sqln) {
      short n = cols.da()->sqld;
      cols.resize(n);
      if (isc_dsql_describe(st, &stmt, SQL_DIALECT_V6, cols.da())) return fbError(st);
    }
    XSQLDA* da = cols.da();
    cols.data.resize(da->sqld);
    cols.nulls.assign(da->sqld, 0);
    for (int i = 0; i < da->sqld; ++i) {
      XSQLVAR& v = da->sqlvar[i];
      size_t size = v.sqllen + ((v.sqltype & ~1) == SQL_VARYING ? sizeof(short) : 0);
      cols.data[i].assign(size + 8, 0);  // room to align the numbers
      v.sqldata = cols.data[i].data();
      v.sqlind = &cols.nulls[i];
      v.sqltype |= 1;  // ask for the NULL indicator on every column
    }
    if (isc_dsql_execute(st, &tr_, &stmt, SQL_DIALECT_V6, nullptr)) return fbError(st);
    LegacyRow values(da->sqld);
    for (;;) {
      ISC_STATUS rc = isc_dsql_fetch(st, &stmt, SQL_DIALECT_V6, da);
      if (rc == 100) break;
      if (rc) return fbError(st);
      for (int i = 0; i < da->sqld; ++i) {
        values[i] = TRY(value(da->sqlvar[i]));
      }
      TRY(row(values));
    }
    return {};
  }

  Result<LegacyValue> value(const XSQLVAR& v) {
    if (*v.sqlind < 0) return LegacyValue::null();
    const char* p = v.sqldata;
    auto num = [&](int64_t n) {
      return v.sqlscale < 0 ? LegacyValue::decimal(n, -v.sqlscale) : LegacyValue::integer(n);
    };
    switch (v.sqltype & ~1) {
      case SQL_TEXT:
        return LegacyValue::str(win1251ToUtf8(std::string_view(p, v.sqllen)));
      case SQL_VARYING: {
        short len;
        std::memcpy(&len, p, sizeof len);
        return LegacyValue::str(win1251ToUtf8(std::string_view(p + sizeof len, len)));
      }
      case SQL_SHORT: {
        int16_t n;
        std::memcpy(&n, p, sizeof n);
        return num(n);
      }
      case SQL_LONG: {
        int32_t n;
        std::memcpy(&n, p, sizeof n);
        return num(n);
      }
      case SQL_INT64: {
        int64_t n;
        std::memcpy(&n, p, sizeof n);
        return num(n);
      }
      case SQL_FLOAT: {
        float f;
        std::memcpy(&f, p, sizeof f);
        return LegacyValue::real(f);
      }
      case SQL_DOUBLE:
      case SQL_D_FLOAT: {
        double d;
        std::memcpy(&d, p, sizeof d);
        return LegacyValue::real(d);
      }
      case SQL_BOOLEAN:
        return LegacyValue::integer(*p ? 1 : 0);
      case SQL_TYPE_DATE: {
        ISC_DATE d;
        std::memcpy(&d, p, sizeof d);
        return LegacyValue::str(dateText(d));
      }
      case SQL_TYPE_TIME: {
        ISC_TIME t;
        std::memcpy(&t, p, sizeof t);
        return LegacyValue::str(timeText(t));
      }
      case SQL_TIMESTAMP: {
        ISC_TIMESTAMP ts;
        std::memcpy(&ts, p, sizeof ts);
        return LegacyValue::str(dateText(ts.timestamp_date) + " " + timeText(ts.timestamp_time));
      }
      case SQL_BLOB: {
        ISC_QUAD id;
        std::memcpy(&id, p, sizeof id);
        std::string bytes = TRY(blob(id));
        // Text blobs come in the connection charset; others as they are.
        return LegacyValue::str(v.sqlsubtype == 1 ? win1251ToUtf8(bytes) : std::move(bytes));
      }
      default:
        return Error::internal("столбец " + std::string(v.aliasname, v.aliasname_length) +
                               ": тип " + std::to_string(v.sqltype & ~1) + " не читается");
    }
  }

  Result<std::string> blob(ISC_QUAD id) {
    ISC_STATUS_ARRAY st;
    isc_blob_handle h = 0;
    if (isc_open_blob2(st, &db_, &tr_, &h, &id, 0, nullptr)) return fbError(st);
    std::string out;
    char buf[16384];
    for (;;) {
      unsigned short got = 0;
      ISC_STATUS rc = isc_get_segment(st, &h, &got, sizeof buf, buf);
      if (rc != 0 && rc != isc_segment) {
        if (rc == isc_segstr_eof) break;
        Error e = fbError(st);
        isc_close_blob(st, &h);
        return e;
      }
      out.append(buf, got);
    }
    isc_close_blob(st, &h);
    return out;
  }

  isc_db_handle db_ = 0;
  isc_tr_handle tr_ = 0;
};

}  // namespace

std::string win1251ToUtf8(std::string_view text, bool* ok) {
  const auto& table = win1251Table();
  std::string out;
  out.reserve(text.size() * 2);
  bool all = true;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (const std::string& s = table[c - 0x80]; !s.empty()) {
      out += s;
    } else {
      out += '?';
      all = false;
    }
  }
  if (ok) *ok = all;
  return out;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode are invalid.
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

Result<std::unique_ptr<LegacyDB>> attachFirebird(const FirebirdTarget& target) {
  auto db = std::make_unique<FirebirdDB>();
  TRY(db->open(target));
  return std::unique_ptr<LegacyDB>(std::move(db));
}

std::string inProcessEngine() {
  // The client finds its plugins under FIREBIRD when that is set, else in
  // the folder the packages install beside the library.
  std::filesystem::path root;
  if (const char* fb = std::getenv("FIREBIRD"); fb && *fb) {
    root = fb;
  } else {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&isc_attach_database), &info) && info.dli_fname)
      root = std::filesystem::path(info.dli_fname).parent_path() / "firebird" / "3.0";
  }
  return (root / "plugins" / "libEngine12.so").string();
}
