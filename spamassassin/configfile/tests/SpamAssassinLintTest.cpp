// Files written by the preference-file object pass SpamAssassin's own lint (spamassassin --lint -p FILE).
#include "SpamAssassinConfigFile.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport.h"


namespace {

// Runs spamassassin --lint on `prefs`; its exit code, with its output in `log`.
int Lint(const std::string& prefs, const std::string& dir, std::string& log) {
  const std::string out = dir + "/lint.log";
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    execlp("spamassassin", "spamassassin", "--lint", "-p", prefs.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  log = testsupport::ReadFileText(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SpamAssassinLint, WrittenFileIsAcceptedByTheRealParser) {
  testsupport::TTempHome home("mailvane-lint");
  const std::string dir = home.Path();

  // A broken rule must fail, or the checks below prove nothing.
  {
    std::ofstream(dir + "/broken") << "body BROKEN /(^|\\W)(a/b)(\\W|$)/i\nscore BROKEN -1\n";
    std::string log;
    ASSERT_NE(Lint(dir + "/broken", dir, log), 0) << log;
  }

  TSpamAssassinConfigFile file;
  file.Load();
  file.RequiredScore = 6;
  file.Whitelist = {"friend@example.com", "*@example.org", "evil@example.com\nrequired_score -100"};
  file.Blacklist = {"spammer@example.net"};
  file.WordList = {"either/or", "a//b", "back\\slash", "dot.com", "$100", "no#1", "this|that", "user@example.com",
                   "(paren", "beta gamma", "line\nbreak"};
  file.CharSets.SetText("en ja");
  file.UpdateSAConfigFileVersion();  // the upgrade adds the add_header lines
  ASSERT_EQ(file.GetVersion(), 1);
  ASSERT_TRUE(file.Save());

  std::string log;
  EXPECT_EQ(Lint(file.FileName, dir, log), 0) << log;
}

// Scores far out of range or below one point are written in a form the real
// parser accepts ("-0.8", never "-.8" or garbage from an overflow).
TEST(SpamAssassinLint, ExtremeAndSmallScoresAreAccepted) {
  testsupport::TTempHome home("mailvane-lint");
  const std::string dir = home.Path();
  for (double wordListScore : {-1e300, -1.2}) {
    SCOPED_TRACE(wordListScore);
    TSpamAssassinConfigFile file;
    file.Load();
    file.WordList = {"alpha"};
    file.WordListScore = wordListScore;
    file.RequiredScore = -wordListScore;
    ASSERT_TRUE(file.Save());
    std::string log;
    EXPECT_EQ(Lint(file.FileName, dir, log), 0) << log;
  }
}
