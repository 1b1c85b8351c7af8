// The legacy import end to end over a large legacy database made by
// bench/gen_klavor.py: the engine of this process opens the file through the
// Firebird client, as the import does with a file, and every step runs in
// one transaction into a fresh shop. The first run brings everything; the
// second finds everything again. Time, legacy rows per second and the
// resident memory the process peaks at during each run (reset before it),
// plus the whole process's peak from getrusage.
//
//   bench/gen_klavor.py /tmp/klavor.fdb            50k goods, 200k lines
//   klavor_import_bench /tmp/klavor.fdb
//   klavor_import_bench /tmp/klavor.fdb --keep DIR keep the data folder in DIR
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/program.h"
#include "import/firebird_db.h"
#include "import/klavor_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM in MiB.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  return 0;
}

double maxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024;
}

int64_t legacyCount(LegacyDB& db, const char* table) {
  int64_t n = 0;
  (void)db.query(std::string("SELECT count(*) FROM ") + table, [&](const LegacyRow& r) -> Status {
    n = r[0].whole();
    return {};
  });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LEGACY.fdb [--keep DIR]\n", argv[0]);
    return 2;
  }
  std::string fdb = argv[1];
  std::string keep = argc > 3 && std::string(argv[2]) == "--keep" ? argv[3] : "";

  auto legacy = attachFirebird({fdb, "SYSDBA", "masterkey", true});
  if (!legacy) {
    std::fprintf(stderr, "legacy: %s\n", legacy.error().c_str());
    return 1;
  }
  int64_t rows = 0;
  const char* tables[] = {"TGOODSGROOP", "TPERSON", "TGOODS", "TSTORE", "TDOCUMTITLES",
                          "TDOCUMCONTENT", "TUSERS", "TUSERSCONFIG", "TSESSIONS", "TPAYMENTS"};
  std::printf("legacy %s:", fdb.c_str());
  for (const char* t : tables) {
    int64_t n = legacyCount(**legacy, t);
    rows += n;
    std::printf(" %s %lld", t, static_cast<long long>(n));
  }
  std::printf("\n");

  std::filesystem::path dir = keep.empty()
                                  ? std::filesystem::temp_directory_path() / "zz-klavor-bench"
                                  : std::filesystem::path(keep);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = Program::open(dir.string(), Mode::Main);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().c_str());
    return 1;
  }
  Program& program = **opened;
  auto user = program.db().scalar("SELECT min(id) FROM users WHERE tenant_id = 1");

  const char* runs[] = {"first run (insert)", "second run (update)"};
  for (const char* run : runs) {
    ImportLog log;
    resetPeak();
    auto t0 = Clock::now();
    Status st = importKlavorFrom(program.app(), **legacy,
                                 {1, user ? *user : 1, fdb, {true, true, true, true, true, true}},
                                 log);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!st) {
      std::fprintf(stderr, "%s: %s\n", run, st.error().c_str());
      return 1;
    }
    std::printf("  %-20s %9.0f legacy rows/s  %7.2f s  peak %6.0f MiB\n", run,
                static_cast<double>(rows) / s, s, peakMiB());
    for (const std::string& line : log.Lines) std::printf("    %s\n", line.c_str());
  }
  std::printf("  process peak (getrusage) %.0f MiB\n", maxRssMiB());
  if (keep.empty()) std::filesystem::remove_all(dir);
  return 0;
}
