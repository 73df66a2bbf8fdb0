#pragma once
// A temporary tree for junk-cleaner tests, and the cleaner's environment pointed into it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace qorva::tools::testing {

namespace fs = std::filesystem;

// Sets or unsets variables for the length of a scope.
class EnvScope {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class JunkTree {
 public:
  JunkTree() {
    char pattern[] = "/tmp/qorva_junk_XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::chmod(root_.c_str(), 0755);  // an unprivileged child must be able to look in
  }
  ~JunkTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path at(const std::string& rel) const { return root_ / rel; }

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
  void point_environment(EnvScope& env) const {
    env.set("TEMP", at("temp").string());
    env.set("TMP", std::nullopt);
    env.set("SystemRoot", at("win").string());
    env.set("LOCALAPPDATA", at("local").string());
    env.set("APPDATA", at("roaming").string());
  }

 private:
  fs::path root_;
};

}  // namespace qorva::tools::testing
