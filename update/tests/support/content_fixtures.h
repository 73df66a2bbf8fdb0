#pragma once
// Engine folders for the content tests: four files whose bytes name their version, a record
// that matches them, and content folders whose pointer names such versions.
#include <cstdint>
#include <string>

#include "platform/install_paths.h"
#include "update/content_store.h"

namespace qorva::testing {

// The bytes an engine file of a fixture version holds: each file of each version differs.
std::string fixture_bytes(EngineFile file, uint64_t version);

// Writes the four engine files of `version` into `engine_folder` and, with `record`, a record
// that matches them; returns the folder's files.
EngineFiles write_engine_folder(const std::string& engine_folder, uint64_t version,
                                bool record = true, bool demonstration = false);

// Writes `version` into the content folder under `name` and points the content folder at it
// (with `previous` kept for a rollback).
void write_content_version(const std::string& content_folder, const std::string& name,
                           uint64_t version, const std::string& previous = "");

// The version whose bytes every engine file of the folder holds; 0 when they are of no single
// fixture version (a mix, a file missing).
uint64_t whole_version_of(const EngineFiles& files, uint64_t highest = 20);

}  // namespace qorva::testing
