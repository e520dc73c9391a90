// Benchmark of a settings save: WriteOptions of a settings object of the
// add-in's size (35 registry values: strings, integers, Booleans, a double,
// two string lists) against the reference, one plain SQLite transaction that
// writes the same 35 rows (name, type, UTF-16 data) into a table of its own,
// in a file beside the hive, with the same journal mode and synchronous
// setting. Both run in the same process on the same disk; the ratio save /
// reference is printed at the end. The hives live in a temporary folder
// (MAILVANE_REGISTRY_DIR), removed afterwards.
#include "ZemGlobalOptions.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

// 23 scalar settings + ClassName + Tag + 6 + 4 list lines = 35 values.
class TBenchOptions : public TZemGlobalOptions {
  ZEM_CLASS(TBenchOptions)
 public:
  // WriteOptions saves under this path in the hive, which main redirects into the temporary
  // folder.
  TBenchOptions() {
    SetRegPath("Software\\ZEM Software\\OptionsBench");
    Charsets.Lines = {"utf-8", "iso-8859-1", "iso-8859-15", "us-ascii", "windows-1252", "koi8-r"};
    WhiteList.Lines = {"alice@example.org", "bob@example.org", "*@example.net", "carol@example.com"};
  }
  std::string SpamdServer = "localhost";
  int32_t SpamdPort = 783;
  int32_t SpamcTimeout = 180;
  int32_t Threshold = 50;
  std::string MarkString = "{***SPAM***}";
  bool MarkSubject = true;
  bool AddScore = false;
  bool MarkRead = true;
  bool MoveSpam = true;
  std::string SpamFolder = "Junk";
  bool MoveHam = false;
  bool DebugMode = false;
  int32_t ScanMode = 1;
  int32_t MaxThreads = 4;
  bool DoOlInitScan = true;
  bool StopDaemonward = false;
  bool UseClamAV = true;
  std::string ClamDbFolder = "/var/lib/clamav";
  int32_t VirusAction = 2;
  std::string VirusTag = "{***VIRUS***}";
  bool WriteStatistics = false;
  int32_t MaxMailSize = 256;
  double LastUpdate = 46000.5;
  TZemWideStringList Charsets;
  TZemStringList WhiteList;
};

// Built once, on the first call, from the base class's table plus these 25 entries (23 scalars and
// two lists). Each entry binds a value name to a member and a kind, and RowsOf switches on that
// kind. Several std::string members are registered as WideString, and RowsOf writes String and
// WideString alike.
const TPropertyTable& TBenchOptions::PropertyTable() {
  using P = TProps<TBenchOptions>;
  using T = TBenchOptions;
  static const TPropertyTable table = InheritProperties(TZemGlobalOptions::PropertyTable(), {
      P::String("SpamdServer", &T::SpamdServer),       P::Integer("SpamdPort", &T::SpamdPort),
      P::Integer("SpamcTimeout", &T::SpamcTimeout),    P::Integer("Threshold", &T::Threshold),
      P::WideString("MarkString", &T::MarkString),     P::Boolean("MarkSubject", &T::MarkSubject),
      P::Boolean("AddScore", &T::AddScore),            P::Boolean("MarkRead", &T::MarkRead),
      P::Boolean("MoveSpam", &T::MoveSpam),            P::WideString("SpamFolder", &T::SpamFolder),
      P::Boolean("MoveHam", &T::MoveHam),              P::Boolean("DebugMode", &T::DebugMode),
      P::Integer("ScanMode", &T::ScanMode),            P::Integer("MaxThreads", &T::MaxThreads),
      P::Boolean("DoOlInitScan", &T::DoOlInitScan),    P::Boolean("StopDaemonward", &T::StopDaemonward),
      P::Boolean("UseClamAV", &T::UseClamAV),          P::WideString("ClamDbFolder", &T::ClamDbFolder),
      P::Integer("VirusAction", &T::VirusAction),      P::WideString("VirusTag", &T::VirusTag),
      P::Boolean("WriteStatistics", &T::WriteStatistics), P::Integer("MaxMailSize", &T::MaxMailSize),
      P::Float("LastUpdate", &T::LastUpdate),          P::Object("Charsets", &T::Charsets),
      P::Object("WhiteList", &T::WhiteList),
  });
  return table;
}

// Set by main before any benchmark runs; the reference database is placed here, beside the hives.
std::string gFolder;

// The rows one save writes: name, registry type, data.
struct TRow {
  // Empty for top-level values, or the list name ("Charsets", "WhiteList") for a line of that
  // list.
  std::string Section;
  std::string Name;
  uint32_t Type;
  std::vector<uint8_t> Data;
};

// Rebuilds the values for the reference from the property table. First comes ClassName, then each
// stored scalar as UTF-16 text, or as binary for the double. Last comes one row per list line,
// named by the line and holding an empty string.
std::vector<TRow> RowsOf(const TBenchOptions& o) {
  std::vector<TRow> rows;
  const auto text = [&](const std::string& section, const std::string& name, const std::string& value) {
    rows.push_back({section, name, platform::REG_SZ, platform::Utf8ToUtf16Le(value, true)});
  };
  text("", "ClassName", "TBenchOptions");
  for (const TPropInfo& prop : o.Properties()) {
    // Properties for which IsStored is false get no row.
    if (!prop.IsStored(o)) continue;
    switch (prop.Kind) {
      case TPropKind::Integer: text("", prop.Name, std::to_string(prop.GetOrdinal(o))); break;
      case TPropKind::Boolean: text("", prop.Name, prop.GetOrdinal(o) ? "1" : "0"); break;
      case TPropKind::String:
      case TPropKind::WideString: text("", prop.Name, prop.GetText(o)); break;
      case TPropKind::Float: {
        double value = prop.GetFloat(o);
        // The double's 8 bytes are copied as they lie in memory, in host byte order, as
        // REG_BINARY.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        rows.push_back({"", prop.Name, platform::REG_BINARY, std::vector<uint8_t>(bytes, bytes + 8)});
        break;
      }
      // The two Object lists also fall here and are written by the Lines loops below.
      default: break;
    }
  }
  for (const auto& line : o.Charsets.Lines) text("Charsets", line, "");
  for (const auto& line : o.WhiteList.Lines) text("WhiteList", line, "");
  return rows;
}

void BM_PlainSqliteTransaction(benchmark::State& state) {
  std::string file = gFolder + "/plain.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    state.SkipWithError("cannot open the reference database");
    return;
  }
  // Waits up to 30 s for a lock held elsewhere instead of failing with SQLITE_BUSY at once.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  // Keyed on (section, name), so INSERT OR REPLACE overwrites the same rows on every later
  // iteration and the table does not grow.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS vals(section TEXT NOT NULL, name TEXT NOT NULL, type INTEGER NOT NULL,"
               " data BLOB NOT NULL, PRIMARY KEY(section, name)) WITHOUT ROWID",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared once outside the loop, so only binding, stepping and committing are timed.
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO vals(section, name, type, data) VALUES(?, ?, ?, ?)", -1, &insert,
                     nullptr);
  TBenchOptions options;
  size_t rowCount = 0;
  for (auto _ : state) {
    // Changes one value each iteration, as BM_WriteOptions does, so every save carries new data.
    ++options.Threshold;
    // RowsOf runs inside the timed loop, so the reference also pays for gathering and UTF-16
    // conversion.
    std::vector<TRow> rows = RowsOf(options);
    rowCount = rows.size();
    // BEGIN IMMEDIATE takes the write lock at the start, and all rows go in one transaction
    // committed once.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const TRow& row : rows) {
      sqlite3_bind_text(insert, 1, row.Section.data(), static_cast<int>(row.Section.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, row.Name.data(), static_cast<int>(row.Name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, row.Type);
      sqlite3_bind_blob(insert, 4, row.Data.data(), static_cast<int>(row.Data.size()), SQLITE_TRANSIENT);
      // SkipWithError marks the run as failed; the range loop then ends at its next check.
      if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError("insert failed");
      // Resetting lets the statement run again; the next row's binds replace the old ones.
      sqlite3_reset(insert);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit failed");
  }
  state.counters["values"] = static_cast<double>(rowCount);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

void BM_WriteOptions(benchmark::State& state) {
  TBenchOptions options;
  options.WriteOptions();  // the key exists, as after the first save
  for (auto _ : state) {
    ++options.Threshold;
    options.WriteOptions();
  }
  // The count comes from RowsOf after the loop, not from what WriteOptions wrote.
  state.counters["values"] = static_cast<double>(RowsOf(options).size());
}

// The time of a commit depends on the disk and on what else the machine is
// writing: medians of five runs each.
BENCHMARK(BM_PlainSqliteTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);
// Five repetitions of at least one second each. The library then reports mean, median and stddev
// aggregates, and the reporter keeps the median.
BENCHMARK(BM_WriteOptions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);

// Keeps the median real and processor time of each benchmark to print the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only the median aggregate is kept, keyed by function name. The adjusted times are per
  // iteration in the benchmark's unit, milliseconds here.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        Times[run.run_name.function_name] = run.GetAdjustedRealTime();
        CpuTimes[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    // Forwards everything, so the console output is unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
  std::map<std::string, double> CpuTimes;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The XXXXXX suffix is replaced in place through base.data(), giving a unique folder.
  std::string base = std::filesystem::temp_directory_path().string() + "/mailvane-optionsbench-XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  gFolder = base;
  // Set before any TBenchOptions exists, so every hive goes into the temporary folder.
  setenv("MAILVANE_REGISTRY_DIR", gFolder.c_str(), 1);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(gFolder);
  const auto save = reporter.Times.find("BM_WriteOptions");
  const auto plain = reporter.Times.find("BM_PlainSqliteTransaction");
  // The ratio is printed only when both benchmarks ran (a filter may skip one) and the reference
  // time is positive.
  if (save != reporter.Times.end() && plain != reporter.Times.end() && plain->second > 0) {
    std::printf("ratio WriteOptions / one plain SQLite transaction of the same rows: %.2f (goal <= 2)\n",
                save->second / plain->second);
    std::printf("processor time: WriteOptions %.2f ms, plain transaction %.2f ms\n",
                reporter.CpuTimes["BM_WriteOptions"], reporter.CpuTimes["BM_PlainSqliteTransaction"]);
  }
  return 0;
}
