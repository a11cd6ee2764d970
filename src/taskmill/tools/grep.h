// `glob` (find files by a path pattern of its own small dialect) and `grep` (search file
// contents by regular expression or by code shape). Both are concurrent.
//
// Walks and searches run on the runtime's blocking pool. grep searches files in parallel
// and assembles results in walk order; it stops early once a page is full, and a stop
// flag set when the run ends is checked before each file and, in code mode, inside one.
//
// What a search holds is bounded whatever the files' shape: a regular-expression search
// reads each file in windows of whole lines (1 MiB; 16 MiB with `multiline`, whose matches
// cannot span two windows), a line longer than a window is searched in its first window's
// worth, code searches and UTF-16 files are searched in their first 16 MiB, a shown line is
// at most 1,000 bytes, and the results kept stop at 1 MiB with a note in the answer.
//
// Thread contract: the tools hold no state; calls may run at the same time.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "taskmill/tools/tool.h"

namespace taskmill::tools {

Tool glob_tool();
Tool grep_tool();

// One file grep will search: where it is and how it is shown.
struct WalkedFile {
  std::string path;      // full path
  std::string display;   // relative to the working directory, or full when outside it
  std::string relative;  // relative to the search root, for the glob filter
};

// Regular files under `root` (or `root` itself when it is a file), in the order a depth-first
// walk meets them. Nothing is ignored and symbolic links below the root are not followed.
std::vector<WalkedFile> walk_files(const std::filesystem::path& root,
                                   const std::filesystem::path& working_dir,
                                   const std::atomic<bool>& stop);

// Transcodes a buffer that starts with a UTF-16 byte-order mark to UTF-8 (unpaired
// surrogates become U+FFFD); false when there is no such mark.
bool transcode_utf16(std::string& buffer);

// The first `clusters` grapheme clusters of `line`, as a byte length.
std::size_t grapheme_prefix(std::string_view line, std::size_t clusters);

}  // namespace taskmill::tools
