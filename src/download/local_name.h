// Where a restored archive may be written: the rules that turn the part of an
// archive name below the restore prefix into path elements under the target
// folder, refusing every name that could reach outside it or that the
// platform's file system would read as something else.
//
// Pure text work: nothing is looked up on disk (links and case collisions are
// the caller's to check against the folder). Thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace transfer {

// Splits `rel` (an archive name less the prefix; "/" separates elements, and
// for PathStyle::kWindows "\" too) into the path elements of a file below the
// target folder. Refused, with an error naming the rule:
//   - an empty name, an empty element ("a//b", a trailing "/"), "." or "..";
//   - a NUL byte anywhere;
//   - an absolute or rooted name (leading "/", or "\" for Windows);
//   - a leading drive letter ("C:" ...), in both styles, so that a tree
//     restored on one platform names the same files on the other;
//   - an element that does not pass FitsElementLength;
//   - Windows only: a ":" (alternate data streams) or one of < > " | ? * or a
//     control character in an element; a reserved device name (CON, PRN,
//     AUX, NUL, COM0-9, LPT0-9, COM and LPT with a superscript digit ¹ ² ³,
//     CONIN$, CONOUT$; with or without an extension, any letter case); an
//     element ending in "." or " ".
// `out` holds the elements on success and is left empty on refusal.
util::Error LocalElements(std::string_view rel, platform::PathStyle style, std::vector<std::string>& out);

// True when `element` is no longer than the longest name of one path
// element that a file system of `style` takes: 255 bytes on POSIX systems,
// 255 UTF-16 code units on Windows.
bool FitsElementLength(std::string_view element, platform::PathStyle style);

}  // namespace transfer
