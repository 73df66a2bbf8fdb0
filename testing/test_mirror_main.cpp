// A content mirror in a process of its own, for the Windows build's fetch tests under Wine, whose
// own test server has no TLS: HTTPS on 127.0.0.1 serving /latest ("bundle v7", ETag "v7") with
// a certificate for the name localhost alone (Wine matches no address of a certificate), its CA
// file, and the CA file of a second mirror that a client must not take for it.
//   qorva-test-mirror FOLDER
// Writes FOLDER/mirror-ca.pem, FOLDER/stranger/mirror-ca.pem and then FOLDER/port (the last, so
// a reader that sees it finds the rest), and serves until its standard input ends.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/test_mirror.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qorva-test-mirror FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder / "stranger");
  qorva::testing::TestMirror mirror(
      qorva::testing::TestMirror::Https{folder.string(), {"localhost"}});
  qorva::testing::TestMirror stranger(
      qorva::testing::TestMirror::Https{(folder / "stranger").string()});
  mirror.serve("/latest", "bundle v7", "\"v7\"");
  {
    std::ofstream port(folder / "port.new");
    port << mirror.port() << "\n";
  }
  std::filesystem::rename(folder / "port.new", folder / "port");
  while (std::cin.get() != EOF) {
  }
  return 0;
}
