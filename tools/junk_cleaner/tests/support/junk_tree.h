#pragma once
// A temporary tree for junk-cleaner tests, and the cleaner's environment pointed into it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/test_support.h"

namespace qorva::tools::testing {

namespace fs = std::filesystem;

using qorva::testing::ScopedEnv;

class JunkTree {
 public:
  const fs::path& root() const { return folder_.path(); }
  fs::path at(const std::string& rel) const { return root() / rel; }

  // A file of `size` bytes, its folders created.
  fs::path file(const std::string& rel, size_t size) const {
    const fs::path p = at(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'j');
    return p;
  }
  fs::path folder(const std::string& rel) const {
    fs::create_directories(at(rel));
    return at(rel);
  }
  fs::path link(const std::string& rel, const fs::path& target) const {
    fs::create_directories(at(rel).parent_path());
    fs::create_symlink(target, at(rel));
    return at(rel);
  }
  bool has(const std::string& rel) const {
    std::error_code ec;
    return fs::symlink_status(at(rel), ec).type() != fs::file_type::not_found;
  }

  // Every variable the cleaner reads points into the tree (or is unset).
  void point_environment(ScopedEnv& env) const {
    env.set("TEMP", at("temp").string());
    env.set("TMP", std::nullopt);
    env.set("SystemRoot", at("win").string());
    env.set("LOCALAPPDATA", at("local").string());
    env.set("APPDATA", at("roaming").string());
  }

 private:
  // Open to every user: an unprivileged child must be able to look in.
  qorva::testing::TempFolder folder_{"qorva_junk"};
};

}  // namespace qorva::tools::testing
