// The published daemon profile folder and the Bayes import.
#include "DaemonProfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "Registry.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

// True when both paths exist and name the same file (device and inode).
bool SameFile(const std::string& a, const std::string& b) {
  struct stat first {}, second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

std::string GetDaemonProfilePath() {
  return ReadRegistryString(std::string(kDaemonProfileKey) + "\\" + std::string(kDaemonProfileValue),
                            platform::HKEY_LOCAL_MACHINE);
}

std::string GetPreTrainedBayesFolder(bool createParent) {
  return GetAppDataFolder(CSIDL_PROGRAM_FILES_COMMON, "SpamAssassin", createParent) + "Pre-trained-Bayes/";
}

void ImportBayesFiles(std::string_view folderIn) {
  const std::string folder =
      folderIn.empty() ? GetPreTrainedBayesFolder(true) : IncludeTrailingChar(folderIn, '/');
  static constexpr const char* kFiles[] = {"bayes_toks", "bayes_seen", "bayes_journal"};
  const std::string sourceToks = CombinePath(folder, "bayes_toks");
  if (!LongFileExists(sourceToks)) return;

  const std::string destination = IncludeTrailingChar(GetDaemonProfilePath(), '/');
  if (destination.empty()) throw std::runtime_error("no daemon profile folder is published");
  const std::string destinationToks = destination + "bayes_toks";
  // The daemon profile may be this very folder (a service under the user's
  // own account, or one whose daemon account is the user): the files are
  // already where the daemon reads them, and deleting the "source" would
  // delete the user's Bayes database.
  if (SameFile(folder, destination) || SameFile(sourceToks, destinationToks)) return;
  const bool copy = !LongFileExists(destinationToks) || fs::file_size(destinationToks) < fs::file_size(sourceToks);
  if (copy) {
    fs::create_directories(destination);
    for (const char* name : kFiles) {
      if (LongFileExists(folder + name))
        fs::copy_file(folder + name, destination + name, fs::copy_options::overwrite_existing);
    }
  }
  for (const char* name : kFiles) fs::remove(folder + name);
  if (DirectoryIsEmpty(folder)) LongRemoveDir(folder);
}
