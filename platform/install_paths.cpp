// The installed files under an install folder, and the paths of this install, computed once.
#include "platform/install_paths.h"

#include <initializer_list>

namespace qorva {

namespace {

#ifdef _WIN32
constexpr std::string_view PROGRAM_SUFFIX = ".exe";
#else
constexpr std::string_view PROGRAM_SUFFIX = "";
#endif

// The parts joined one by one, so every separator is the platform's own.
std::string under_root(std::string_view root, std::initializer_list<std::string_view> parts) {
  // An empty root makes the first join give the bare part, so the result is a relative path. On
  // Linux "/opt/q" with "UI" and "index.html" grows to "/opt/q/UI", then "/opt/q/UI/index.html".
  std::string path(root);
  for (std::string_view part : parts) path = join_path(path, part);
  return path;
}

}  // namespace

// Composes names without looking for the files, so a missing one shows only when it is opened.
// InstallPaths::under takes its engine paths from here, so a name changed here changes for the
// install and for updated content alike.
EngineFiles EngineFiles::under(std::string_view engine_folder) {
  const std::string black = under_root(engine_folder, {"virus", "virus-SHA-256", "black"});
  const std::string white = under_root(engine_folder, {"virus", "virus-SHA-256", "white"});
  EngineFiles f;
  f.folder = std::string(engine_folder);
  f.model = join_path(engine_folder, "Brelm Model.onnx");
  f.config = join_path(engine_folder, "Brelm Model setup.json");
  f.virus_db = join_path(black, "QORVA Security-virus.json");
  f.white_db = join_path(white, "QORVA Security-white.json");
  return f;
}

InstallPaths InstallPaths::under(std::string_view root) {
  const EngineFiles engine = EngineFiles::under(join_path(root, "Engine"));
  InstallPaths p;
  p.root = std::string(root);
  p.html = under_root(root, {"UI", "index.html"});
  p.icon = join_path(root, "talvoLOGO.ico");
  p.engine = engine.folder;
  p.model = engine.model;
  p.config = engine.config;
  p.virus_db = engine.virus_db;
  p.white_db = engine.white_db;
  // append, because std::string has no + for a string_view before C++26.
  p.junk_cleaner = join_path(root, std::string("QORVA-垃圾清理").append(PROGRAM_SUFFIX));
  p.memory_cleaner = join_path(root, std::string("QORVA-内存清理").append(PROGRAM_SUFFIX));
  p.console = join_path(root, std::string("QORVA").append(PROGRAM_SUFFIX));
  p.scanner = join_path(root, std::string("qorva-scan").append(PROGRAM_SUFFIX));
  p.updater = join_path(root, std::string("qorva-update").append(PROGRAM_SUFFIX));
  return p;
}

namespace {
// Built on the first call, once even when threads race. install_root() is asked only then, so a
// later change of QORVA_INSTALL_ROOT does not move these paths. The accessors below return
// references into this object, which therefore has to outlive the call.
const InstallPaths& installed() {
  static const InstallPaths paths = InstallPaths::under(install_root());
  return paths;
}
}  // namespace

const std::string& html_path() {
  return installed().html;
}
const std::string& icon_path() {
  return installed().icon;
}
const std::string& model_path() {
  return installed().model;
}
const std::string& config_path() {
  return installed().config;
}
const std::string& virus_db_path() {
  return installed().virus_db;
}
const std::string& white_db_path() {
  return installed().white_db;
}
const std::string& junk_cleaner_path() {
  return installed().junk_cleaner;
}
const std::string& memory_cleaner_path() {
  return installed().memory_cleaner;
}

// Kept apart from installed() because it depends on the user's profile, not on the install root.
const std::string& quarantine_path() {
  static const std::string path = join_path(profile_folder(), "QORVA_Quarantine");
  return path;
}

}  // namespace qorva
