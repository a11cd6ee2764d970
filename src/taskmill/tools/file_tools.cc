/*
 * Provides four model-facing file tools, read_file, write_file, edit_file and list_directory, and
 * the two routines they share. Each handler parses its JSON arguments first, then resolves the
 * path against the ToolContext and asks check_access before touching the disk. It returns a
 * finished or failed event whose text comes from named templates through render. Reads go through
 * read_regular_file, writes go through replace_file, and list_directory walks the tree with
 * collect. make wraps each handler with its description, schema and concurrency flag. The only
 * mutable state is g_temp_counter, which names temporary files.
 */
#include "taskmill/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/text.h"
#include "taskmill/tools/paths.h"

namespace taskmill::tools {

namespace fs = std::filesystem;

namespace {

// The model reads this as the tool's contract. read_file below produces the `<line_no>\t<line>`
// and `<line_no>:<col>\t<slice>` shapes and the directory listing promised here, so a change to
// either side must be mirrored in the other.
constexpr std::string_view kReadFileDescription =
    R"__(Read a file's contents, returning line-numbered text so you can cite `file:line` and target edits. Output is `<line_no>\t<line>` from line 1; the path resolves against the working directory.

- For large files, pass `offset` and `limit` to read only the slice you need.
- To read around a `grep` hit, set `column`/`length` (e.g. `column = hit_col - 50`); output then becomes `<line_no>:<col>\t<slice>`.
- A directory `path` returns its entries instead of file lines: read one of them next.
- ALWAYS read a file before editing it; `edit_file` refuses otherwise.

## When NOT to use

- List a directory: use `list_directory`.
- Find files by name: use `glob`.
- Search many files: use `grep`.)__";

// Field names here must match those read_file reads. There, `offset` 0 is accepted and treated
// like 1, and `length` has no effect unless `column` is also given.
constexpr std::string_view kReadFileSchema = R"__({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path to the file to read."
    },
    "offset": {
      "type": "integer",
      "description": "1-based line number to start reading from (default: 1)."
    },
    "limit": {
      "type": "integer",
      "description": "Number of lines to read (default: to end of file). Combine with `offset` to read a slice."
    },
    "column": {
      "type": "integer",
      "description": "1-based byte offset within each line to start reading from (default: full line). Compatible with the column reported by `grep` in content mode. To see context around a match, subtract a margin (e.g. `column = hit_column - 50`)."
    },
    "length": {
      "type": "integer",
      "description": "Max bytes to read per line from `column` (default: to end of line)."
    }
  },
  "required": [
    "path"
  ],
  "examples": [
    { "path": "src/main.rs" },
    { "path": "src/main.rs", "offset": 120, "limit": 40 },
    { "path": "src/main.rs", "offset": 120, "limit": 1, "column": 30, "length": 120 }
  ]
})__";

constexpr std::string_view kWriteFileDescription =
    R"__(Create a new file or overwrite an existing one in one shot (no append mode); parent directories are created automatically. `path` resolves against the working directory. Returns a one-line confirmation.

- ALWAYS `read_file` an existing file before overwriting it, or you are guessing what you destroy. The overwrite is recoverable only from version control or a backup.
- Prefer `edit_file` for changes to an existing file: it sends only the diff and is much cheaper. Reach here only to create or fully rewrite.

## When NOT to use

- Modify part of an existing file: use `edit_file`.)__";

constexpr std::string_view kWriteFileSchema = R"__({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path to the file to write, relative to the working directory. Parent directories are created automatically."
    },
    "content": {
      "type": "string",
      "description": "Full file content. Replaces any existing content at `path` byte-for-byte."
    }
  },
  "required": [
    "path",
    "content"
  ],
  "examples": [
    { "path": "notes/findings.md", "content": "# Findings\n\nOne per line.\n" }
  ]
})__";

// These counting and uniqueness rules are those of edit_file's match loop: one match by default,
// more only with `replace_all`, and no match is a failure.
constexpr std::string_view kEditFileDescription =
    R"__(Replace one or more occurrences of a string inside an existing file, preserving the rest byte-for-byte. `old_string` must match exactly, including indentation and whitespace. Returns how many occurrences were replaced.

- ALWAYS `read_file` first; otherwise `old_string` is a guess, likely absent or ambiguous.
- Default mode replaces one occurrence and fails if `old_string` is not unique: widen it with surrounding context or set `replace_all`. It also fails when `old_string` is not found at all.
- The overwrite is in place; recovery needs version control or a prior backup. `path` resolves against the working directory.

## When NOT to use

- Create a new file or fully rewrite one: use `write_file`.)__";

constexpr std::string_view kEditFileSchema = R"__({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Path to the file to edit, relative to the working directory."
    },
    "old_string": {
      "type": "string",
      "description": "Exact text to find. Must appear verbatim in the file, including indentation and trailing whitespace."
    },
    "new_string": {
      "type": "string",
      "description": "Replacement text. May be empty to delete the match."
    },
    "replace_all": {
      "type": "boolean",
      "description": "Replace every occurrence (default: false). When false, the tool fails if `old_string` matches more than once."
    }
  },
  "required": [
    "path",
    "old_string",
    "new_string"
  ],
  "examples": [
    {
      "path": "src/config.rs",
      "old_string": "const LIMIT: usize = 10;",
      "new_string": "const LIMIT: usize = 25;"
    },
    {
      "path": "src/config.rs",
      "old_string": "old_name",
      "new_string": "new_name",
      "replace_all": true
    }
  ]
})__";

// list_directory appends the `/`, `@` and size suffixes described here when it formats each Entry.
constexpr std::string_view kListDirectoryDescription =
    R"__(List a directory's entries to survey an unfamiliar layout. Output is one entry per line, sorted alphabetically: a directory ends in `/`, a symlink ends in `@`, a file shows its size as `<name>  <size_bytes> bytes`.

- The suffix marks the type and is not part of the name: listing or reading `foo/` as a path fails.
- In recursive mode `<name>` is relative to `path`. The path resolves against the working directory.

## When NOT to use

- Find files by pattern across the tree: use `glob`.
- Search file contents: use `grep`.
- Read one file: use `read_file`.)__";

constexpr std::string_view kListDirectorySchema = R"__({
  "type": "object",
  "properties": {
    "path": {
      "type": "string",
      "description": "Directory to list (default: `.`)."
    },
    "recursive": {
      "type": "boolean",
      "description": "Walk subdirectories and list every entry beneath `path` (default: false). Use sparingly: on a large tree `glob` with a pattern returns far less."
    }
  },
  "examples": [
    { "path": "src" },
    { "path": "src", "recursive": true }
  ]
})__";

// Builds a registered tool. The schema text is parsed anew on every call, and any failure to parse
// or accept it ends the process rather than returning a tool without a schema.
Tool make(std::string name, std::string_view description, std::string_view schema, bool concurrent,
          ToolHandler handler) {
  Tool t = Tool::named(std::move(name));
  t.with_description(description);
  auto document = parse_json(schema);
  // The schema texts are ours: one that does not compile is a programming error.
  if (!document || !t.with_schema(*document)) std::abort();
  t.with_handler(std::move(handler));
  t.with_concurrent(concurrent);
  return t;
}

// Shared failure for any argument the readers reject. A negative offset, for example, gives
// "`read_file` could not read its arguments: invalid type: integer `-1`, expected u64".
Event unreadable_arguments(std::string_view tool, const Error& error) {
  return failed("`" + std::string(tool) + "` could not read its arguments: " + error.display());
}

// Absent and JSON null both give `fallback`. Any other value goes to read_bool, whose error is
// returned as is.
Result<bool> optional_bool(const Json& args, std::string_view field, bool fallback) {
  if (!args.contains(field) || args.at(field).is_null()) return fallback;
  return read_bool(args, field);
}

// Supplies the words after "it is " in refusals. Callers reach it only after ruling out
// directories and regular files, so the last line covers whatever mode is left.
std::string kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// What the model reads in `{{ error }}` for a refused read.
std::string refusal_text(const ReadRefusal& r) {
  // kNotRegular and kTooLarge carry only a file kind or a size, so they are wrapped in a sentence
  // here. The other kinds already hold OS text and pass through unchanged.
  switch (r.kind) {
    case ReadRefusal::Kind::kNotRegular:
      return "it is " + r.detail + ", not a regular file";
    case ReadRefusal::Kind::kTooLarge:
      return "it is " + r.detail + ", more than the " + format_size(kMaxReadBytes) +
             " a file tool reads";
    default:
      return r.detail;
  }
}

// Combined with the pid, this gives each temporary file in replace_file a distinct name. It is
// atomic because tool calls may run at the same time.
std::atomic<std::uint64_t> g_temp_counter{0};

// ---------------------------------------------------------------------------------------
// read_file

Event read_file(const Json& args, const ToolContext& ctx) {
  // Every argument is parsed before any file is touched, and the first bad one ends the call. The
  // four numeric ones each come back as an error, an empty optional or a value.
  auto path = read_string(args, "path");
  if (!path) return unreadable_arguments("read_file", path.error());
  auto offset = read_optional_u64(args, "offset");
  if (!offset) return unreadable_arguments("read_file", offset.error());
  auto limit = read_optional_u64(args, "limit");
  if (!limit) return unreadable_arguments("read_file", limit.error());
  auto column = read_optional_u64(args, "column");
  if (!column) return unreadable_arguments("read_file", column.error());
  auto length = read_optional_u64(args, "length");
  if (!length) return unreadable_arguments("read_file", length.error());

  fs::path resolved = resolve_path(ctx, *path);
  // check_access yields an event only when the path is refused. The raw argument is passed so the
  // message names what the model wrote, not the resolved path.
  if (auto denied = check_access(ctx, resolved, *path)) return *denied;
  auto content = read_regular_file(resolved);
  if (!content) {
    const ReadRefusal& r = content.error();
    switch (r.kind) {
      case ReadRefusal::Kind::kDirectory:
        // A directory is reported as a failure that lists its entries, so the model can pick one.
        // When the listing itself fails, the template without entries is used.
        if (auto entries = directory_entries(resolved)) {
          return failed(render(ctx, "read_file_path_is_directory_with_entries",
                               {{"path", *path}, {"entries", *entries}}));
        }
        return failed(render(ctx, "read_file_path_is_directory", {{"path", *path}}));
      case ReadRefusal::Kind::kMissing:
        // not_found_hint adds either the parent's entries or a guess under the working directory,
        // as the tests show.
        return failed(render(ctx, "read_file_not_found",
                             {{"path", *path}, {"hint", not_found_hint(ctx, resolved)}}));
      default:
        return failed(
            render(ctx, "read_file_failed", {{"path", *path}, {"error", refusal_text(r)}}));
    }
  }
  const std::string& bytes = *content;
  // A single NUL byte marks the file as binary. This returns a finished event, not a failure,
  // carrying the byte count, so "ab\0cd" reports 5 bytes.
  if (bytes.find('\0') != std::string::npos) {
    return finished(render(ctx, "read_file_is_binary",
                           {{"path", *path}, {"bytes", std::to_string(bytes.size())}}));
  }
  // Lines are cut out of the bytes one at a time, never all held at once: a file of empty
  // lines is as many lines as bytes, and the output stops at kMaxReadOutputBytes whatever
  // the file's shape.
  std::uint64_t first = offset->value_or(1);
  std::uint64_t skip = first == 0 ? 0 : first - 1;
  std::uint64_t wanted = limit->value_or(UINT64_MAX);
  // Moves `at` forward past UTF-8 continuation bytes (10xxxxxx), so a slice never starts or ends
  // inside a character. In "h\xc3\xa9llo", column 3 points at \xa9 and moves on to "llo".
  auto boundary = [](std::string_view line, std::size_t at) {
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
    return at;
  };
  std::string_view rest = bytes;
  std::uint64_t number = 0;  // of the line last cut out
  // Cuts the next line from `rest` and counts it. It returns false only once `rest` is empty, so a
  // final newline does not make an extra empty line ("a\n" is one line). A '\r' is dropped only
  // when it comes before a '\n', so "one\r\n" shows as "one".
  auto next_line = [&](std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    return true;
  };
  std::string_view line;
  // When the file has fewer lines than skip, this loop empties `rest` and nothing is shown: offset
  // 9 on a three-line file gives empty output.
  while (number < skip && next_line(line)) {
  }
  std::string out;
  std::uint64_t shown = 0;
  bool cut = false;  // line `number` is not shown, or not whole
  while (!cut && shown < wanted && next_line(line)) {
    // The bound is checked before a line is started, so output may pass it by at most a separator
    // and a line number. When it trips, `number` is the line just cut out and not shown, and the
    // note names it as the place to read on from.
    if (out.size() >= kMaxReadOutputBytes) {
      cut = true;
      break;
    }
    if (shown++ > 0) out += '\n';
    out += std::to_string(number);
    // One line alone may be longer than the bound: only what can be shown is decoded.
    std::size_t room = kMaxReadOutputBytes - std::min(out.size(), kMaxReadOutputBytes);
    // An absent column and column 0 both start at byte 0. The prefix to decode is the skipped
    // bytes plus the room left plus 4, saturating at SIZE_MAX when the sum would overflow. A 2 MB
    // line with no column therefore decodes only about 1 MB.
    std::uint64_t c = !*column || **column == 0 ? 0 : **column - 1;
    std::size_t decode =
        c > SIZE_MAX - room - 4 ? SIZE_MAX : static_cast<std::size_t>(c) + room + 4;
    std::string text = lossy_prefix(line, decode);
    std::string_view shown_text = text;
    if (*column) {
      // from is clamped to the decoded text, so column 30 on the 10-byte "0123456789" gives from
      // 10, reported as "1:11" with an empty slice. to is from plus length, clamped and moved to a
      // character start. `length` without `column` is never looked at.
      std::size_t from = boundary(
          shown_text, static_cast<std::size_t>(std::min<std::uint64_t>(c, shown_text.size())));
      std::size_t to = shown_text.size();
      if (*length)
        to = boundary(shown_text, static_cast<std::size_t>(
                                      std::min<std::uint64_t>(from + **length, shown_text.size())));
      out += ':' + std::to_string(from + 1);
      shown_text = shown_text.substr(from, to - from);
    }
    out += '\t';
    room = kMaxReadOutputBytes - std::min(out.size(), kMaxReadOutputBytes);
    if (shown_text.size() > room) {
      std::size_t end = room;
      while (end > 0 && (static_cast<unsigned char>(shown_text[end]) & 0xC0) == 0x80) --end;
      shown_text = shown_text.substr(0, end);
      cut = true;
    }
    out += shown_text;
  }
  if (cut) {
    // The note names `number`, the first line not shown whole, as the `offset` to read on from.
    out += render(ctx, "read_file_output_cut",
                  {{"size", format_size(kMaxReadOutputBytes)}, {"next", std::to_string(number)}});
  }
  return finished(std::move(out));
}

// ---------------------------------------------------------------------------------------
// write_file and edit_file

Event write_file(const Json& args, const ToolContext& ctx) {
  auto path = read_string(args, "path");
  if (!path) return unreadable_arguments("write_file", path.error());
  auto content = read_string(args, "content");
  if (!content) return unreadable_arguments("write_file", content.error());
  fs::path resolved = resolve_path(ctx, *path);
  if (auto denied = check_access(ctx, resolved, *path)) return *denied;
  // What was checked is what is made and written: the path with its links followed and its
  // `..` applied, so no folder named before a `..` is made and no link met after one is
  // taken on trust.
  fs::path target = real_target(resolved).value_or(resolved);
  // When real_target gives no value, the resolved path is used as is. Parents are made for the
  // target actually written. If a component is an existing file, create_directories fails (ENOTDIR
  // for "blocker/x.txt") and nothing is written.
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return failed(render(ctx, "write_file_parent_not_created",
                           {{"path", *path}, {"error", os_error(ec.value())}}));
    }
  }
  // replace_file follows a link at the target and keeps the old permission bits. On failure the
  // old content stays, and the error's display text goes into the template.
  if (auto written = replace_file(target, *content); !written) {
    return failed(
        render(ctx, "write_file_failed", {{"path", *path}, {"error", written.error().display()}}));
  }
  return finished("File written: " + *path);
}

Event edit_file(const Json& args, const ToolContext& ctx) {
  auto path = read_string(args, "path");
  if (!path) return unreadable_arguments("edit_file", path.error());
  auto old_string = read_string(args, "old_string");
  if (!old_string) return unreadable_arguments("edit_file", old_string.error());
  auto new_string = read_string(args, "new_string");
  if (!new_string) return unreadable_arguments("edit_file", new_string.error());
  // `replace_all` defaults to false, and null counts as absent.
  auto replace_all = optional_bool(args, "replace_all", false);
  if (!replace_all) return unreadable_arguments("edit_file", replace_all.error());

  fs::path resolved = resolve_path(ctx, *path);
  if (auto denied = check_access(ctx, resolved, *path)) return *denied;
  // Reads through the same guard as read_file, so pipes, devices and files over kMaxReadBytes are
  // refused before any match is tried.
  auto content = read_regular_file(resolved);
  std::string error;
  if (!content) {
    const ReadRefusal& r = content.error();
    // A directory gets the plain EISDIR OS text instead of the listing read_file gives. Other
    // refusals use refusal_text.
    error = r.kind == ReadRefusal::Kind::kDirectory ? os_error(EISDIR) : refusal_text(r);
  } else if (lossy(*content) != *content) {
    error = "stream did not contain valid UTF-8";
  }
  if (!error.empty())
    return failed(render(ctx, "edit_file_read_failed", {{"path", *path}, {"error", error}}));
  const std::string& text = *content;

  // Non-overlapping occurrences, left to right; an empty needle occurs at every character
  // boundary.
  std::vector<std::size_t> at;
  // An empty needle occurs at offset 0 and after every whole character, including the end. An
  // empty file gives one position, and "\xc3\xa9" gives 0 and 2 but not 1.
  if (old_string->empty()) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) at.push_back(i);
    }
  } else {
    // The search resumes after each match, so matches never overlap. "aa" in "aaa" is found once,
    // at 0, which gives "ba" with new_string "b".
    for (std::size_t i = text.find(*old_string); i != std::string::npos;
         i = text.find(*old_string, i + old_string->size())) {
      at.push_back(i);
    }
  }
  // No match fails. Several matches fail with their count unless replace_all is set. A single
  // match passes either way.
  if (at.empty()) return failed(render(ctx, "edit_file_old_string_not_found", {{"path", *path}}));
  if (at.size() > 1 && !*replace_all) {
    return failed(render(ctx, "edit_file_old_string_not_unique",
                         {{"path", *path}, {"count", std::to_string(at.size())}}));
  }
  std::string out;
  // Copies the gap before each match, then new_string, then skips old_string's length. With an
  // empty needle that length is 0, so the text is inserted between characters.
  out.reserve(text.size() + at.size() * new_string->size());
  std::size_t pos = 0;
  for (std::size_t i : at) {
    out.append(text, pos, i - pos);
    out += *new_string;
    pos = i + old_string->size();
  }
  out.append(text, pos, std::string::npos);
  // Writes to the resolved path; replace_file itself follows a link there.
  if (auto written = replace_file(resolved, out); !written) {
    return failed(render(ctx, "edit_file_write_failed",
                         {{"path", *path}, {"error", written.error().display()}}));
  }
  return finished("Edited " + *path + ": replaced " + std::to_string(at.size()) + " occurrence(s)");
}

// ---------------------------------------------------------------------------------------
// list_directory

struct Entry {
  // Relative to the listed directory; in recursive mode, levels are joined with '/'.
  std::string name;
  char kind;  // 'd', 'l' or 'f'
  // Comes from lstat, so for a link it is the link's own size. list_directory prints it only for
  // kind 'f'.
  std::uintmax_t size;
};

// Collects entries below `dir`; returns the first error number.
int collect(const fs::path& dir, const std::string& prefix, bool recursive,
            std::vector<Entry>& out) {
  // Entries are appended in the order the directory yields them, and list_directory sorts them
  // afterwards. Any error at any depth ends the whole walk.
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // For the top directory, a missing path comes back as ENOENT, which list_directory uses to
  // choose the not-found message.
  if (ec) return ec.value();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec.value();
    struct stat st;
    // lstat is used rather than stat, so a link is reported as 'l' and never followed, even in
    // recursive mode. Anything that is neither a directory nor a link, pipes and devices included,
    // counts as 'f'.
    if (::lstat(it->path().c_str(), &st) != 0) return errno;
    std::string name = prefix + lossy(it->path().filename().native());
    char kind = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    out.push_back({name, kind, static_cast<std::uintmax_t>(st.st_size)});
    if (recursive && kind == 'd') {
      if (int err = collect(it->path(), name + "/", true, out)) return err;
    }
  }
  // Returns any error from the final increment, which is what ends the loop.
  return ec ? ec.value() : 0;
}

Event list_directory(const Json& args, const ToolContext& ctx) {
  // An absent or null path lists the working directory.
  std::string path = ".";
  if (args.contains("path") && !args.at("path").is_null()) {
    auto p = read_string(args, "path");
    if (!p) return unreadable_arguments("list_directory", p.error());
    path = *p;
  }
  auto recursive = optional_bool(args, "recursive", false);
  if (!recursive) return unreadable_arguments("list_directory", recursive.error());
  fs::path resolved = resolve_path(ctx, path);
  if (auto denied = check_access(ctx, resolved, path)) return *denied;
  std::error_code ec;
  // fs::exists and fs::is_directory follow links, so a link to a directory is listed. A missing
  // path falls through to collect.
  if (fs::exists(resolved, ec) && !fs::is_directory(resolved, ec)) {
    return failed(render(ctx, "list_directory_path_is_file", {{"path", path}}));
  }
  std::vector<Entry> entries;
  if (int err = collect(resolved, "", *recursive, entries)) {
    // The exists check separates a missing path from an ENOENT met below it; the latter is
    // reported with its OS text.
    if (err == ENOENT && !fs::exists(resolved, ec)) {
      return failed(render(ctx, "list_directory_not_found",
                           {{"path", path}, {"hint", not_found_hint(ctx, resolved)}}));
    }
    return failed(render(ctx, "list_directory_failed", {{"path", path}, {"error", os_error(err)}}));
  }
  // Full relative names are compared byte by byte; the tests expect ".hidden", "A/",
  // "A/inner.txt", "b.txt", "lnk@".
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += e.name;
    if (e.kind == 'd') {
      out += '/';
    } else if (e.kind == 'l') {
      out += '@';
    } else {
      out += "  " + std::to_string(e.size) + " bytes";
    }
  }
  return finished(std::move(out));
}

}  // namespace

std::expected<std::string, ReadRefusal> read_regular_file(const fs::path& path) {
  using K = ReadRefusal::Kind;
  struct stat st;
  // stat follows links, so a link to a file is read. ENOENT becomes kMissing so callers can add a
  // hint, and every other error becomes kOs with its OS text.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return std::unexpected(ReadRefusal{err == ENOENT ? K::kMissing : K::kOs, os_error(err)});
  }
  // Directories and other non-regular files are refused before any open, so a named pipe is never
  // opened in blocking mode.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadRefusal{K::kDirectory, os_error(EISDIR)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadRefusal{K::kNotRegular, kind_of_file(st.st_mode)});
  // O_NONBLOCK: should the path turn into a pipe between the check and the open, the open
  // still returns at once and the check below refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    return std::unexpected(ReadRefusal{err == ENOENT ? K::kMissing : K::kOs, os_error(err)});
  }
  // Closes the descriptor on every return path from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checks the opened descriptor itself, which catches a path that changed between the stat and
  // the open.
  if (::fstat(fd, &st) != 0) return std::unexpected(ReadRefusal{K::kOs, os_error(errno)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadRefusal{K::kNotRegular, kind_of_file(st.st_mode)});
  // A reported size over the bound is refused without reading. refusal_text turns the size into
  // "it is <size>, more than the <bound> a file tool reads".
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadBytes) {
    return std::unexpected(
        ReadRefusal{K::kTooLarge, format_size(static_cast<std::size_t>(st.st_size))});
  }
  std::string out;
  // The buffer starts at the reported size. A size of 0 leaves it empty, so the first pass grows
  // it.
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  // Files that report no size (/proc) or grow while read are read on, up to the bound.
  for (;;) {
    // A full buffer doubles, to at least 65536 bytes. A 10-byte file fills it, it grows to 65536,
    // and the next read returns 0. Growth is refused only when the buffer is already over the
    // bound.
    if (have == out.size()) {
      if (out.size() > kMaxReadBytes) {
        return std::unexpected(
            ReadRefusal{K::kTooLarge, "more than " + format_size(kMaxReadBytes)});
      }
      out.resize(std::max<std::size_t>(out.size() * 2, 65536));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadRefusal{K::kOs, os_error(errno)});
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  // The buffer may have grown past the bound before end of file, so the bytes actually read are
  // checked once more.
  if (out.size() > kMaxReadBytes) {
    return std::unexpected(ReadRefusal{K::kTooLarge, format_size(out.size())});
  }
  return out;
}

Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  std::error_code ec;
  // weakly_canonical resolves every link in the path. The file the link finally points at is
  // replaced and the link itself stays, as the tests check with link.sh.
  if (fs::is_symlink(path, ec)) {
    // Replace what the link points at, not the link itself.
    target = fs::weakly_canonical(path, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
  }
  // A new file is created with 0666 before the umask. For an existing regular file, its permission
  // bits, setuid, setgid and sticky included, are copied to the replacement.
  mode_t mode = 0666;
  bool keep_mode = false;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) {
    // A directory or other non-regular target is refused before any temporary file is made.
    if (S_ISDIR(st.st_mode)) return fail(Error::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode))
      return fail(Error::io("it is " + kind_of_file(st.st_mode) + ", not a regular file"));
    mode = st.st_mode & 07777;
    keep_mode = true;
  }
  fs::path dir = target.parent_path();
  // The temporary file sits beside the target, named ".<name>.tmp.<pid>.<counter>", so the final
  // rename stays within one directory. With no parent it is created relative to the process's
  // working directory.
  std::string temp_name = "." + target.filename().string() + ".tmp." + std::to_string(::getpid()) +
                          "." + std::to_string(g_temp_counter.fetch_add(1));
  fs::path temp = dir.empty() ? fs::path(temp_name) : dir / temp_name;
  // O_EXCL refuses an existing name rather than writing into it. When the old mode is kept, the
  // file starts at 0600 and fchmod then sets the exact bits, which the umask does not affect.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, keep_mode ? 0600 : 0666);
  if (fd < 0) return fail(Error::from_errno(errno));
  Result<void> result;
  // Records only the first failure, with errno as it stands right after the failing call. Later
  // failures leave it unchanged.
  auto check = [&](bool ok) {
    if (!ok && result) result = fail(Error::from_errno(errno));
  };
  if (keep_mode) check(::fchmod(fd, mode) == 0);
  std::string_view rest = bytes;
  // write may take fewer bytes than asked, so the loop continues from where it stopped; EINTR
  // retries.
  while (result && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    check(n >= 0);
    if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // fsync comes before rename, so the new bytes are on disk before the name points at them.
  if (result) check(::fsync(fd) == 0);
  // close runs even after a failure, so the descriptor is never left open.
  check(::close(fd) == 0);
  // rename swaps the name in one step, so readers see the old file or the new one and never a
  // partial one. On any failure the temporary file is removed and the target is untouched.
  if (result) check(::rename(temp.c_str(), target.c_str()) == 0);
  if (!result) ::unlink(temp.c_str());
  return result;
}

Tool read_file_tool() {
  // read_file and list_directory only read and are marked concurrent; write_file and edit_file are
  // not.
  return make("read_file", kReadFileDescription, kReadFileSchema, true, read_file);
}
Tool write_file_tool() {
  return make("write_file", kWriteFileDescription, kWriteFileSchema, false, write_file);
}
Tool edit_file_tool() {
  return make("edit_file", kEditFileDescription, kEditFileSchema, false, edit_file);
}
Tool list_directory_tool() {
  return make("list_directory", kListDirectoryDescription, kListDirectorySchema, true,
              list_directory);
}

}  // namespace taskmill::tools
