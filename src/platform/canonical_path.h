// One spelling per local folder. A folder can be named many ways on Windows
// ("C:\Data", "C:\Data\", "c:\data", "C:/Data", "\\?\C:\Data", a relative
// path); commands compare local paths and key their state (lock files,
// resume stores, sync index) by one canonical form, so that every spelling of
// a folder finds the same state and gives the same archive names.
//
// Windows: the full path, "\" as the only separator, "." and ".." resolved,
// no trailing separator except at a root ("C:\"), the drive letter in upper
// case, the "\\?\" prefix understood and dropped ("\\?\UNC\host\share"
// becomes "\\host\share"). Letters are compared without regard to case, as
// NTFS compares names; the key text folds them.
// POSIX: a path is its bytes as given; nothing is changed or folded.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "util/error.h"

namespace platform {

// The canonical form of `path` in `style`, by its text alone (a relative
// path stays relative). `keep_trailing`: a trailing separator of `path`
// stays (as "\"), for a trim path, whose end decides what its names keep.
// POSIX style: `path` unchanged.
std::string CanonicalForm(std::string_view path, PathStyle style, bool keep_trailing = false);

// The text that keys a canonical form: Windows style, letters folded to the
// upper case the file system compares names by; POSIX style, unchanged.
std::string PathKey(std::string_view canonical, PathStyle style);

// The letters of UTF-8 `text` in upper case as the file system compares
// names: on Windows by the system's table (every script); in a POSIX build
// ASCII letters only (what the Windows style needs in tests on Linux). Each
// code point stays one code point.
std::string UpperCaseLetters(std::string_view text);

// How many bytes at the front of `path` the path `lead` covers, compared as
// the file system compares names: Windows style, "/" and "\" alike and
// letters without regard to case; POSIX style, exact bytes.
// std::string::npos when `lead` (not empty) does not begin `path`.
size_t LeadingPathBytes(std::string_view path, std::string_view lead, PathStyle style);

// The canonical form of the local path `path` on this system into `out`.
// Windows: made absolute by the system's rules (a relative path against the
// working directory, "\x" on the current drive), then CanonicalForm, with
// each existing element spelt as the file system stores it ("c:\data" of the
// folder C:\Data gives "C:\Data"). POSIX: `path` as given. Fails only when
// the system cannot make the path absolute.
util::Error LocalCanonicalForm(const std::string& path, std::string& out, bool keep_trailing = false);

}  // namespace platform
