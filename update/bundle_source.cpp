/*
 * Turns a signed bundle file into a folder of engine files ready to be installed. The returned
 * source does nothing until it is called; then it verifies the bundle, unpacks it or applies it
 * over the content in use, and describes the result from the verified manifest. A failed step ends
 * the call with that step's own error.
 */
#include "update/bundle_source.h"

#include "update/bundle.h"

namespace qorva {

namespace {

// Where each engine file stands in a bundle, relative to the Engine folder.
const char* member_path(EngineFile file) {
  switch (file) {
    case EngineFile::black:
      return "virus/virus-SHA-256/black/QORVA Security-virus.json";
    case EngineFile::white:
      return "virus/virus-SHA-256/white/QORVA Security-white.json";
    case EngineFile::model:
      return "Brelm Model.onnx";
    case EngineFile::config:
      break;
  }
  return "Brelm Model setup.json";
}

}  // namespace

std::string trusted_keys_folder() {
  return join_path(InstallPaths::under(install_root()).engine, "keys");
}

ContentSource bundle_file_source(std::string path, std::string keys_folder) {
  return [path = std::move(path), keys_folder = std::move(keys_folder)](
             const std::string& staging, const ContentChoice& in_use) -> Result<NewContent> {
    Result<VerifiedBundle> bundle = verify_bundle(path, keys_folder);
    if (!bundle.ok()) return std::move(bundle).error();
    const Manifest& manifest = bundle->manifest;
    const std::string target = join_path(staging, "Engine");
    Result<> unpacked = manifest.is_delta() ? apply_delta(*bundle, in_use.files.folder, target)
                                            : unpack_bundle(*bundle, target);
    if (!unpacked.ok()) return std::move(unpacked).error();
    NewContent content;
    content.engine_folder = target;
    content.version = manifest.content_version;
    content.created = manifest.created;
    // Either mark is enough: a manifest without the flag still gives demonstration content when
    // its key is a demonstration key.
    content.demonstration = manifest.demo || bundle->demo_key;
    for (EngineFile file : ENGINE_FILES) {
      // A role the manifest does not list adds no digest here.
      if (const BundleMember* member = manifest.member(member_path(file))) {
        content.expected.emplace_back(file, member->sha256);
      }
    }
    content.kept = {std::string(MANIFEST_NAME), std::string(SIGNATURE_NAME)};
    return content;
  };
}

}  // namespace qorva
