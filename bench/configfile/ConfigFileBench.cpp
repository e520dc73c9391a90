// Benchmark of the user preference file: Load and Save of files of 10 k, 100 k
// and 1 M lines, against reading the same file's bytes once (ReadFileBytes,
// the reference, measured in the same run). Load is measured whole, file read
// included; Save as SaveToContent, its rewrite of the text (the file write
// that follows is one write and fsync, whose time on a shared disk is noise). Two shapes: blank lines only (the
// case that once took quadratic time) and a mix of comments, rules, list
// entries and blank lines. Times are the process's CPU time (best of several
// runs), so that other work on a shared machine counts as little as
// possible. Prints time per line, the ratio to the reference, and the growth
// of that ratio and of the time per line from the smallest to the largest
// file (goal: at most 2 for the ratio, which linear time meets).
//
// Usage: bench_configfile [--quick]   (--quick stops at 100 k lines)
#include "SpamAssassinConfigFile.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The best timing of `work` in CPU seconds: at least three runs, more while
// they take less than half a second together (at most 200).
double Best(const std::function<void()>& work) {
  double best = 1e300, total = 0;
  for (int i = 0; i < 200 && (i < 3 || total < 0.5); ++i) {
    const double start = CpuSeconds();
    work();
    const double took = CpuSeconds() - start;
    best = std::min(best, took);
    total += took;
  }
  return best;
}

std::string BlankLines(int lines) { return std::string(static_cast<size_t>(lines), '\n'); }

// Lines as people and tools write them: comments, own rules and scores, list
// entries, blank lines, and the program's own block at the top.
std::string MixedLines(int lines) {
  std::string text = "#$ ZEMConfigVersion 1\n\n# required_score\nrequired_score 5\n";
  for (int i = 0; text.size() < 1 || i < lines - 4; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0: text += "\n"; break;
      case 1: text += "# note " + n + " about the rule below\n"; break;
      case 2: text += "body MY_RULE_" + n + " /word" + n + "/i\n"; break;
      case 3: text += "score MY_RULE_" + std::to_string(i - 1) + " 0.5\n"; break;
      case 4: text += "whitelist_from friend" + n + "@example.com\n"; break;
      default: text += "blacklist_from spammer" + n + "@spam.example\n"; break;
    }
  }
  return text;
}

struct TRow {
  double LoadPerLine, SavePerLine, LoadRatio, SaveRatio;
};

TRow Measure(const std::string& dir, const char* shape, int lines, const std::string& text) {
  const std::string path = dir + "/user_prefs";
  std::string error;
  if (!ReplaceFileContent(path, text, 0600, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  std::string bytes;
  const double read = Best([&] {
    if (!ReadFileBytes(path, bytes)) std::exit(1);
  });
  TSpamAssassinConfigFile file;
  file.FileName = path;
  const double load = Best([&] { file.Load(); });
  // Each save starts from a freshly loaded text; its copy is not timed.
  TSpamAssassinConfigFile loaded;
  loaded.FileName = path;
  loaded.Load();
  double save = 1e300, total = 0;
  for (int i = 0; i < 200 && (i < 3 || total < 0.5); ++i) {
    TSpamAssassinConfigFile fresh = loaded;
    const double start = CpuSeconds();
    fresh.SaveToContent();
    const double took = CpuSeconds() - start;
    save = std::min(save, took);
    total += took;
  }
  const TRow row{load * 1e9 / lines, save * 1e9 / lines, load / read, save / read};
  std::printf("%-6s %9d %11zu %10.3f %10.3f %10.3f %10.1f %10.1f %10.1f %10.1f\n", shape, lines, text.size(),
              read * 1e3, load * 1e3, save * 1e3, row.LoadPerLine, row.SavePerLine, row.LoadRatio, row.SaveRatio);
  std::fflush(stdout);
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  char tmpl[] = "/tmp/mailvane-bench-prefs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  std::vector<int> sizes = {10000, 100000};
  if (!quick) sizes.push_back(1000000);

  std::printf("reference: ReadFileBytes of the same file; CPU time, best of several runs\n");
  std::printf("%-6s %9s %11s %10s %10s %10s %10s %10s %10s %10s\n", "shape", "lines", "bytes", "read ms", "load ms",
              "save ms", "load ns/l", "save ns/l", "load/read", "save/read");
  bool ok = true;
  for (const char* shape : {"blank", "mixed"}) {
    std::vector<TRow> rows;
    for (int lines : sizes) {
      const std::string text = std::strcmp(shape, "blank") == 0 ? BlankLines(lines) : MixedLines(lines);
      rows.push_back(Measure(dir, shape, lines, text));
    }
    const double loadGrowth = rows.back().LoadRatio / rows.front().LoadRatio;
    const double saveGrowth = rows.back().SaveRatio / rows.front().SaveRatio;
    std::printf("%-6s %d to %d lines: growth of the ratio to the reference: load %.2fx, save %.2fx (goal <= 2);"
                " of the time per line: load %.2fx, save %.2fx\n",
                shape, sizes.front(), sizes.back(), loadGrowth, saveGrowth,
                rows.back().LoadPerLine / rows.front().LoadPerLine, rows.back().SavePerLine / rows.front().SavePerLine);
    ok = ok && loadGrowth <= 2.0 && saveGrowth <= 2.0;
  }
  fs::remove_all(dir);
  return ok ? 0 : 2;
}
