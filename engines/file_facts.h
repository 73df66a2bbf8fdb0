#pragma once
// One read of a file for every engine: the same buffer feeds the SHA-256 (checked against both
// lists) and the feature vector.
#include <optional>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/file_chunks.h"
#include "platform/file_identity.h"

namespace qorva {

struct FileFacts {
  std::optional<Sha256Digest> sha256;           // absent when the file could not be read
  std::optional<std::vector<double>> features;  // absent when not asked for, unreadable, or short
  std::optional<FileIdentity> identity;         // of the file that was read, with sha256
};

// Reads the file once, as far as its size at open. feature_count absent: no vector is built.
// A read cancelled half way gives no facts, as an unreadable file does.
FileFacts read_file_facts(const std::string& path, std::optional<size_t> feature_count,
                          const OpenOptions& how = {}, const ReadCancelled& cancelled = {});
// The same for a file already open (a scan's counted file, a process's image), read from where
// it stands.
FileFacts read_file_facts(RegularFile& file, std::optional<size_t> feature_count,
                          const ReadCancelled& cancelled = {});

}  // namespace qorva
