// The spam test: turns one message into a verdict through spamd, and teaches
// SpamAssassin's Bayes filter.
//
// TZEMSpamTest sends PROCESS and keeps the daemon's score (times 10) and the
// message as the daemon rewrote it; it can rewrite that message's verdict
// headers to follow the add-in's own threshold, read SpamAssassin's report
// header from it, and send TELL to learn a message as spam or as good mail.
// Short-lived and owned by one thread: a scan creates one per message.
#pragma once

#include <string>
#include <string_view>

#include "SpamAssassinProtocol.h"

class TZEMSpamTest {
 public:
  // An empty server means "localhost". Opens no connection.
  TZEMSpamTest(std::string server, int port, int timeoutMs);

  // Sets the user name sent with every request (empty: none).
  void SetUser(const std::string& name);

  // Checks `text`. On success (true) Score10 and ProcessedText hold the
  // daemon's score times 10 and the rewritten message, and with
  // `applyThreshold` the verdict headers are rewritten for Threshold (see
  // RewriteStatus). A connect or read time-out is swallowed: false, nothing
  // changes and nothing is thrown, so ProcessedText stays as it was (empty on
  // a fresh object). Every other error (socket error, connection closed with
  // or without a reply, oversized reply, protocol error or a reply that
  // cannot be read) is thrown unchanged and changes nothing either.
  bool Process(std::string_view text, bool applyThreshold);

  // Learns `text` as spam or as ham. True only when the daemon confirmed that
  // it learned the message; false for a message it had already learned and
  // for every error, which is never thrown.
  bool Learn(std::string_view text, bool isSpam);

  // The unfolded value of "X-Spam-Report" in ProcessedText; empty when the
  // header is absent (the preference file did not ask for it) or nothing was
  // processed.
  std::string GetReport() const;

  // Rewrites ProcessedText (does nothing when it is empty): every
  // "required=<n.n>" gets `threshold` as its shortest decimal text with a
  // point ("required=5" for 5.0), and every "X-Spam-Status: yes/no" reads
  // "Yes" when `isSpam`, else "No". Case-insensitive, over the whole text.
  void RewriteStatus(bool isSpam, double threshold);

  // The value of the first header field named `fieldName` (case-insensitive)
  // in the header block of `messageText`, folded continuation lines joined by
  // single blanks, trimmed. Empty when the header block has no such field.
  static std::string GetHeaderValue(std::string_view messageText, std::string_view fieldName);

  // Ten times the score of the last successful Process; 0.0 until then.
  double Score10() const { return FScore10; }
  // The message the daemon returned from the last successful Process.
  const std::string& ProcessedText() const { return FProcessedText; }

  // The spam threshold in points applied by the verdict rewrite; a message is
  // spam when its score is strictly above it, the same rule the scan applies
  // to Score10 and its threshold setting in tenths.
  double Threshold = 5.0;

  TSpamAssassinProtocol& Protocol() { return FProtocol; }

 private:
  TSpamAssassinProtocol FProtocol;
  double FScore10 = 0.0;
  std::string FProcessedText;
};
