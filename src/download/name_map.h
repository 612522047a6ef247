// Archive names whose local path has an empty element. A directory upload
// with a trim path that does not end with a separator names its archives
// "2026//a.txt" (or "/a.txt" without a prefix); vaults hold such names, and
// Restore and Check read them as the path without the empty elements, so
// that the archive lands on (or compares with) "a.txt" under the folder.
//
// Pure text work. Thread safe.
#pragma once

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace transfer {

// `rel` (an archive name less the prefix) without its empty elements:
// separators at the front are dropped and a run of separators becomes its
// first one ("/" separates elements, and for PathStyle::kWindows "\" too).
// A trailing separator stays, so that a name ending in one is still no file
// name.
std::string DropEmptyElements(std::string_view rel, platform::PathStyle style);

}  // namespace transfer
