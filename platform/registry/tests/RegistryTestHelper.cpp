// Helper process for the registry tests: writes values or probes access from a separate process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Registry.h"

using namespace platform;

static TRootKey RootOf(const std::string& name) {
  return name == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// write ROOT KEY PREFIX COUNT: each value on its own handle and transaction.
// read ROOT KEY VALUE: prints the result of a read of VALUE and its text.
// probe ROOT KEY VALUE: prints the results of a write open, a read open and
// a read of VALUE.
int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "write") {
    TRootKey root = RootOf(argv[2]);
    int count = std::atoi(argv[5]);
    for (int i = 0; i < count; ++i) {
      TRegKey key;
      long err = TRegKey::Create(root, argv[3], KEY_ALL_ACCESS, key);
      if (err == ERROR_SUCCESS) err = key.SetString(std::string(argv[4]) + std::to_string(i), std::to_string(i));
      if (err != ERROR_SUCCESS) {
        std::fprintf(stderr, "write %d failed: %ld\n", i, err);
        return 1;
      }
    }
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "read") {
    TRegKey key;
    std::string text;
    long err = TRegKey::Open(RootOf(argv[2]), argv[3], KEY_READ, key);
    if (err == ERROR_SUCCESS) err = key.QueryString(argv[4], text);
    std::printf("read=%ld text=%s\n", err, text.c_str());
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "probe") {
    TRootKey root = RootOf(argv[2]);
    TRegKey key;
    long openWrite = TRegKey::Open(root, argv[3], KEY_ALL_ACCESS, key);
    long createWrite = TRegKey::Create(root, std::string(argv[3]) + "\\New", KEY_ALL_ACCESS, key);
    long openRead = TRegKey::Open(root, argv[3], KEY_READ, key);
    std::string text;
    long read = openRead == ERROR_SUCCESS ? key.QueryString(argv[4], text) : openRead;
    long set = openRead == ERROR_SUCCESS ? key.SetString(argv[4], "changed") : openRead;
    std::printf("open-write=%ld create=%ld open-read=%ld read=%ld text=%s set=%ld\n", openWrite, createWrite,
                openRead, read, text.c_str(), set);
    return 0;
  }
  std::fprintf(stderr, "usage: registry_test_helper write ROOT KEY PREFIX COUNT | read|probe ROOT KEY VALUE\n");
  return 2;
}
