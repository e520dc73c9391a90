// Benchmark of the user preference file: Load and Save of files of 10 k, 100 k
// and 1 M lines, against reading the same file's bytes once (ReadFileBytes,
// the reference, measured in the same run). Two shapes: blank lines only (the
// case that once took quadratic time) and a mix of comments, rules, list
// entries and blank lines. Prints time per line, the ratio to the reference,
// and the growth of the time per line from the smallest to the largest file
// (goal: at most 2, which is what linear time gives).
//
// Usage: bench_configfile [--quick]   (--quick stops at 100 k lines)
#include "SpamAssassinConfigFile.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The best of `runs` timings of `work`, in seconds.
double Best(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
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
  double ReadPerLine, LoadPerLine, SavePerLine;
};

TRow Measure(const std::string& dir, const char* shape, int lines, const std::string& text) {
  const std::string path = dir + "/user_prefs";
  std::string error;
  if (!ReplaceFileContent(path, text, 0600, &error)) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
    std::exit(1);
  }
  const int runs = lines >= 1000000 ? 2 : 5;
  std::string bytes;
  const double read = Best(runs * 3, [&] {
    if (!ReadFileBytes(path, bytes)) std::exit(1);
  });
  TSpamAssassinConfigFile file;
  file.FileName = path;
  const double load = Best(runs, [&] { file.Load(); });
  // Save rewrites the file; put the original back before each run.
  double save = 1e300;
  for (int i = 0; i < runs; ++i) {
    ReplaceFileContent(path, text, 0600, &error);
    TSpamAssassinConfigFile loaded;
    loaded.FileName = path;
    loaded.Load();
    save = std::min(save, Best(1, [&] { loaded.Save(); }));
  }
  const TRow row{read * 1e9 / lines, load * 1e9 / lines, save * 1e9 / lines};
  std::printf("%-6s %9d %11zu %10.3f %10.3f %10.3f %10.1f %10.1f %11.1f\n", shape, lines, text.size(), read * 1e3,
              load * 1e3, save * 1e3, row.LoadPerLine, row.SavePerLine, load / read);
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

  std::printf("reference: ReadFileBytes of the same file, best of several runs\n");
  std::printf("%-6s %9s %11s %10s %10s %10s %10s %10s %11s\n", "shape", "lines", "bytes", "read ms", "load ms",
              "save ms", "load ns/l", "save ns/l", "load/read");
  bool ok = true;
  for (const char* shape : {"blank", "mixed"}) {
    std::vector<TRow> rows;
    for (int lines : sizes) {
      const std::string text = std::strcmp(shape, "blank") == 0 ? BlankLines(lines) : MixedLines(lines);
      rows.push_back(Measure(dir, shape, lines, text));
    }
    const double loadGrowth = rows.back().LoadPerLine / rows.front().LoadPerLine;
    const double saveGrowth = rows.back().SavePerLine / rows.front().SavePerLine;
    std::printf("%-6s growth of time per line, %d to %d lines: load %.2fx, save %.2fx (goal <= 2)\n", shape,
                sizes.front(), sizes.back(), loadGrowth, saveGrowth);
    ok = ok && loadGrowth <= 2.0 && saveGrowth <= 2.0;
  }
  fs::remove_all(dir);
  return ok ? 0 : 2;
}
