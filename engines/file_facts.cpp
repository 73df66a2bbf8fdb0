#include "engines/file_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "engines/features.h"

namespace qorva {
namespace {

// The hash lists read in 8192-byte pieces; the same pieces feed the feature vector.
constexpr size_t READ_BYTES = 8192;

}  // namespace

FileFacts read_file_facts(const std::string& path, std::optional<size_t> feature_count) {
  FileFacts facts;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return facts;
  try {
    Sha256 sha;
    std::unique_ptr<FeatureBuilder> features;
    if (feature_count) features = std::make_unique<FeatureBuilder>(*feature_count);
    alignas(64) unsigned char buf[READ_BYTES];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        return facts;
      }
      if (n == 0) break;
      sha.update(buf, static_cast<size_t>(n));
      if (features) features->update(buf, static_cast<size_t>(n));
    }
    facts.sha256 = sha.finish();
    if (features) facts.features = features->finish();
  } catch (const std::exception&) {
    facts = FileFacts{};
  }
  ::close(fd);
  return facts;
}

}  // namespace qorva
