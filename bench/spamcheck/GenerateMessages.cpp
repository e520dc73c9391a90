// mailvane-bench-messages: writes a reproducible set of ham- and spam-like messages.
//
// Usage: mailvane-bench-messages FOLDER COUNT [SEED]
// Sizes spread evenly on a log scale from 1 KB to 256 KB; every other message
// is spam-like (shouting subject, pharmacy and money words, an HTML part), the
// rest read like ordinary mail. As in real mail, a large message is a text of
// at most 4 KB plus a base64 attachment that makes up the rest. Files are
// named 0001.eml, 0002.eml, ...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mailvane-bench-messages FOLDER COUNT [SEED]\n");
    return 64;
  }
  const std::filesystem::path folder = argv[1];
  const int count = std::atoi(argv[2]);
  std::mt19937 random(argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 42u);
  std::filesystem::create_directories(folder);

  const std::vector<std::string> hamWords = {
      "meeting", "tomorrow", "project", "review", "budget",  "schedule", "please", "attached", "thanks",
      "release", "build",    "team",    "notes",  "lunch",   "report",   "draft",  "question", "update",
      "office",  "friday",   "agenda",  "client", "invoice", "minutes",  "plan",   "design",   "test"};
  const std::vector<std::string> spamWords = {
      "FREE",    "viagra",  "cheap", "pills",  "winner", "lottery",   "million", "dollars", "click",
      "offer",   "limited", "act",   "now",    "casino", "guarantee", "credit",  "loan",    "refinance",
      "rolex",   "replica", "bonus", "urgent", "prize",  "100%",      "money",   "cash",    "unsubscribe"};

  for (int i = 0; i < count; ++i) {
    const bool spam = i % 2 == 1;
    const double fraction = count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
    const std::size_t size = static_cast<std::size_t>(1024.0 * std::pow(256.0, fraction));
    const auto& words = spam ? spamWords : hamWords;
    std::string text;
    text += spam ? "From: \"Best Deals\" <deals" + std::to_string(i) + "@offers.example>\n"
                 : "From: Colleague <colleague" + std::to_string(i) + "@example.org>\n";
    text += "To: user@example.org\n";
    text += spam ? "Subject: CHEAP PILLS AND FREE MONEY - ACT NOW " + std::to_string(i) + "\n"
                 : "Subject: Notes for the project review " + std::to_string(i) + "\n";
    text += "Date: Mon, 09 Dec 2024 10:00:00 +0100\n";
    text += "Message-ID: <bench-" + std::to_string(i) + "@example.org>\n";
    text += "MIME-Version: 1.0\n";
    text += "Content-Type: multipart/mixed; boundary=\"=-part-boundary\"\n\n";
    text += "--=-part-boundary\n";
    if (spam) {
      text += "Content-Type: text/html; charset=us-ascii\n\n<html><body><p><b>CLICK HERE</b> ";
    } else {
      text += "Content-Type: text/plain; charset=us-ascii\n\nHello,\n\n";
    }
    const std::size_t textSize = std::min<std::size_t>(size, 4096);
    std::string line;
    while (text.size() < textSize) {
      const std::string& word = words[random() % words.size()];
      if (line.size() + word.size() + 1 > 72) {
        text += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    text += line + (spam ? "\n</p></body></html>\n" : "\n");
    if (text.size() + 200 < size) {
      static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      text += "--=-part-boundary\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
              "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"data.bin\"\n\n";
      while (text.size() + 30 < size) {
        for (int c = 0; c < 76; ++c) text += kBase64[random() % 64];
        text += "\n";
      }
    }
    text += "--=-part-boundary--\n";
    char name[32];
    std::snprintf(name, sizeof name, "%04d.eml", i + 1);
    std::ofstream(folder / name, std::ios::binary) << text;
  }
  return 0;
}
