#pragma once
// Where a path really leads: every link and dot segment resolved, as the system names the file.
// The page server checks each file it serves against its folder this way.
#include <string>
#include <string_view>
#include <vector>

namespace qorva {

// The absolute, resolved path of what exists at `path`; empty when nothing does or it cannot be
// resolved. On Windows the final path of the file (links, junctions and short names resolved),
// in its drive-letter form.
std::string real_path(const std::string& path);

// True when the resolved `path` lies strictly below the resolved `folder`. Names compare as the
// system's file systems do: byte for byte on Linux, without regard to case on Windows.
bool is_below_folder(const std::string& folder, const std::string& path);

// The components of a path as the system splits it (at a slash; on Windows at a backslash too),
// without the empty and "." ones, so "/a//b/" and "/a/./b" are a and b. Nothing is resolved.
std::vector<std::string_view> path_components(std::string_view path);

// Whether a path names its place from a root of its own: on Linux it begins with a slash; on
// Windows with a drive and its root ("C:\\", "C:/") or two separators (a UNC path). Never throws,
// whatever the bytes.
bool is_absolute_path(std::string_view path);

// Whether the system's file systems take two names as one: byte for byte on Linux, without
// regard to case on Windows.
bool same_name(std::string_view a, std::string_view b);

}  // namespace qorva
