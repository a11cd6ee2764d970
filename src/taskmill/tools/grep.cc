/*
 * Implements the `grep` and `glob` tools. grep decodes its JSON arguments, resolves and checks the
 * root, compiles the glob and type filters, and builds a shared Search holding either a regex with
 * an optional required literal or a code pattern. It then runs run_search on a pool thread and
 * waits for that to finish or for cancellation. run_search walks the tree, drops filtered files
 * and passes them to search_in_order, which searches on several threads but delivers each file's
 * FileOut in file order, so offset and head_limit page the same way on every run. glob walks
 * directories itself, matches path segments with match_segments and sorts the hits newest first.
 */
#include "taskmill/tools/grep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "taskmill/base/json.h"
#include "taskmill/base/mutex.h"
#include "taskmill/base/regex.h"
#include "taskmill/base/runtime.h"
#include "taskmill/base/text.h"
#include "taskmill/codegrep/pattern.h"
#include "taskmill/tools/file_types.h"
#include "taskmill/tools/glob_filter.h"
#include "taskmill/tools/paths.h"

namespace taskmill::tools {

namespace fs = std::filesystem;

namespace {

// Text make hands to Tool::with_description for the grep tool.
constexpr std::string_view kGrepDescription =
    R"__(Search file contents under the working directory. `pattern` is a regular expression by default; set `syntax: "code"` to match a call or code shape without escaping. Every file is searched, including hidden and gitignored ones, so narrow with the `path`, `glob`, or `type` arguments.

- Prefer a few narrow parallel searches over one broad one.
- `output_mode`: `files_with_matches` (default) returns file names, `content` returns `path:line:col: text` lines, `count` returns per-file counts.
- Case-sensitive unless `-i`. Results stop at `head_limit` (default 250); page with `offset`.

## Regex vs code

Regex (default), for text that varies:
- `TODO|FIXME`: either marker
- `v\d+\.\d+\.\d+`: a version like `v1.2.3`

Code (`"syntax": "code"`), for a call or code shape. No escaping, whitespace ignored; `...` is any arguments, `$NAME` captures a name, `$...NAME` a multi-token span:
- `console.log(...)`: every call to one method
- `$FN(...)` with `"constraints": [{"metavariable": "FN", "regex": "^(min|max|abs)$"}]`: a family of calls, the capture pinned to a set. A capture shows as `[$FN=value]` in content mode.

In code mode `[a-z]`, `*`, `.`, and `\` are literal, and `<word>` is plain text, not a placeholder. `-A`, `-B`, `-C`, `context`, and `multiline` are regex-only: passing one in code mode has no effect.

## When NOT to use

- Find files by name: use `glob`.
- Read a known file: use `read_file`.)__";

// Parsed by make when the tool is built. Both "-C" and "context" are accepted here, and grep
// decides which one wins.
constexpr std::string_view kGrepSchema = R"__({
  "type": "object",
  "properties": {
    "pattern": {
      "type": "string",
      "minLength": 1,
      "description": "Regular expression over file contents. For a fixed call or code shape, use `syntax: \"code\"` instead of escaping."
    },
    "path": {
      "type": "string",
      "description": "File or directory to search under, relative to the working directory. Omit for the whole tree."
    },
    "glob": {
      "type": "string",
      "description": "Glob filter, e.g. `*.rs` or `*.{ts,tsx}`. A `/` makes it match paths, not just file names."
    },
    "output_mode": {
      "type": "string",
      "enum": ["content", "files_with_matches", "count"],
      "description": "`files_with_matches` (default), `content` (lines with path/line/column), or `count` (per-file counts)."
    },
    "-A": {
      "type": "integer",
      "description": "Context lines after each match (content mode)."
    },
    "-B": {
      "type": "integer",
      "description": "Context lines before each match (content mode)."
    },
    "-C": {
      "type": "integer",
      "description": "Context lines before and after each match (content mode). Alias for `context`."
    },
    "context": {
      "type": "integer",
      "description": "Context lines before and after each match (content mode)."
    },
    "-n": {
      "type": "boolean",
      "description": "Show line numbers in content mode (default true)."
    },
    "-i": {
      "type": "boolean",
      "description": "Case-insensitive (default false)."
    },
    "type": {
      "type": "string",
      "description": "File-type filter, e.g. `rust`, `py`, `js`."
    },
    "head_limit": {
      "type": "integer",
      "description": "Max results (default 250; `0` means unlimited)."
    },
    "offset": {
      "type": "integer",
      "description": "Skip the first N results (default 0), to page through more."
    },
    "multiline": {
      "type": "boolean",
      "description": "Let `.` match newlines (default false). Regex mode only."
    },
    "syntax": {
      "type": "string",
      "enum": ["regex", "code"],
      "description": "`regex` (default), or `code` for code-shape matching with `$NAME`, `$...NAME`, and `...` metavariables."
    },
    "constraints": {
      "type": "array",
      "description": "Code mode only: keep a match only when each named capture matches its regex.",
      "items": {
        "type": "object",
        "properties": {
          "metavariable": {
            "type": "string",
            "description": "Capture name to test, e.g. `FUNC` (leading `$` optional)."
          },
          "regex": {
            "type": "string",
            "description": "Regex the capture must match. Anchor with `^...$`."
          }
        },
        "required": ["metavariable", "regex"]
      }
    }
  },
  "required": [
    "pattern"
  ],
  "examples": [
    { "pattern": "TODO|FIXME" },
    { "pattern": "fn connect", "glob": "*.rs", "output_mode": "content", "-C": 3 },
    { "pattern": "import requests", "type": "py", "output_mode": "count" },
    {
      "pattern": "$FN(...)",
      "syntax": "code",
      "constraints": [{ "metavariable": "FN", "regex": "^(open|read)$" }]
    }
  ]
})__";

// print_line considers cutting only lines longer than this many bytes, and then cuts them at this
// many grapheme clusters.
constexpr std::size_t kLongLine = 250;
// The number of code points summary keeps of a code match or capture, counted after escaping.
constexpr std::size_t kSummaryChars = 250;

// Every tool built here is marked as able to run concurrently with other calls.
Tool make(std::string name, std::string_view description, std::string_view schema,
          ToolHandler handler) {
  Tool t = Tool::named(std::move(name));
  t.with_description(description);
  auto document = parse_json(schema);
  // The schema texts are ours: one that does not compile is a programming error.
  if (!document || !t.with_schema(*document)) std::abort();
  t.with_handler(std::move(handler));
  t.with_concurrent(true);
  return t;
}

// Regex searches read a file in windows of whole lines, so what a search holds does not grow
// with the file. A line longer than a window is searched (and shown) in its first window's
// worth of bytes; the rest of it is skipped. With `multiline`, a match cannot span two
// windows, so those are larger. Code searches and UTF-16 files are read whole, up to
// kWholeBytes: the rest of a larger file is not searched.
constexpr std::size_t kWindowBytes = 1u << 20;
// The read cap for code searches, multiline windows and UTF-16 files.
constexpr std::size_t kWholeBytes = 16u << 20;
// What one call keeps of matching lines, in all; the answer says when it stopped there.
constexpr std::size_t kMaxAnswerBytes = 1u << 20;
// A shown line is cut at kLongLine grapheme clusters and never longer than this.
constexpr std::size_t kMaxShownLineBytes = 4 * kLongLine;

// Owns a read-only descriptor to a regular file. O_NONBLOCK keeps open() from waiting on a FIFO or
// a device before fstat turns the descriptor away. Reads keep two sticky flags, end_ and failed_;
// once either is set, no more reads happen.
class FileReader {
 public:
  explicit FileReader(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st;
    // Anything that is not a regular file is closed at once, so directories, FIFOs and devices are
    // never read.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Turns false after a read error, while the bytes gathered before the error stay in the caller's
  // buffer.
  bool ok() const { return fd_ >= 0 && !failed_; }
  bool at_end() const { return end_; }

  // Appends up to `n` bytes to `buf`; fewer only at the end of the file.
  void append(std::string& buf, std::size_t n) {
    // buf is grown by n first and read into directly, then shrunk to what actually arrived. For
    // example, n = 10 with 4 bytes left in the file leaves buf 4 bytes longer and sets end_.
    std::size_t have = buf.size();
    buf.resize(have + n);
    while (n > 0 && !end_ && !failed_) {
      ssize_t r = ::read(fd_, buf.data() + have, n);
      // An interrupted read is retried, not treated as an error.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failed_ = true;
      } else if (r == 0) {
        end_ = true;
      } else {
        have += static_cast<std::size_t>(r);
        n -= static_cast<std::size_t>(r);
      }
    }
    buf.resize(have);
  }

  // Skips to just past the next line feed; false at the end of the file.
  bool skip_line(std::string& scratch) {
    while (!end_ && !failed_) {
      scratch.clear();
      append(scratch, 65536);
      if (auto nl = scratch.find('\n'); nl != std::string::npos) {
        // The bytes after the line feed start the next line, so they are kept in pending_ rather
        // than lost with the chunk.
        pending_.assign(scratch, nl + 1);
        return true;
      }
    }
    return false;
  }
  // Bytes read past a skipped line, handed out before any new read.
  std::string take_pending() { return std::exchange(pending_, {}); }

 private:
  int fd_;
  bool end_ = false, failed_ = false;
  std::string pending_;
};

// The first `limit` bytes of a regular file, cut after its last line feed when the file goes
// on; false when it cannot be opened or read.
bool read_prefix(const std::string& path, std::size_t limit, std::string& out) {
  FileReader reader(path);
  out.clear();
  if (!reader.ok()) return false;
  reader.append(out, limit);
  if (!reader.ok()) return false;
  // at_end only turns true after a read returns 0, so a file of exactly `limit` bytes is not yet
  // known to end here. The one-byte probe tells that file, kept whole, apart from a longer one.
  if (!reader.at_end()) {
    std::string probe;
    reader.append(probe, 1);
    if (!probe.empty()) {
      auto nl = out.rfind('\n');
      out.resize(nl == std::string::npos ? out.size() : nl + 1);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Arguments

enum class Mode { kContent, kFiles, kCount };

// Holds the decoded tool arguments. The context flags stay separate because grep gives -A and -B
// priority over -C, and -C over context.
struct GrepArgs {
  std::string pattern;
  std::optional<std::string> path, glob, type;
  Mode mode = Mode::kFiles;
  std::optional<std::uint64_t> after_flag, before_flag, context_flag, context;
  bool line_numbers = true, case_insensitive = false, multiline = false, code = false;
  std::uint64_t head_limit = 250, offset = 0;
  Json constraints;  // checked in code mode
};

// A field that is present but null counts as absent and gets the fallback.
Result<bool> optional_bool(const Json& args, std::string_view field, bool fallback) {
  if (!args.contains(field) || args.at(field).is_null()) return fallback;
  return read_bool(args, field);
}

// Fields are read one by one, and the first failing field's error is returned. A missing
// output_mode keeps kFiles, and a missing syntax keeps regex.
Result<GrepArgs> decode(const Json& args) {
  if (!args.is_object())
    return fail(Error::message(invalid_type(json_kind(args), "struct GrepArgs")));
  GrepArgs a;
  // Moves a successful read into its field, or forwards the read's error without touching the
  // field.
  auto take = [](auto result, auto& into) -> Result<void> {
    if (!result) return fail(result.error());
    into = std::move(*result);
    return {};
  };
  Result<void> r;
  if (!(r = take(read_string(args, "pattern"), a.pattern))) return fail(r.error());
  if (!(r = take(read_optional_string(args, "path"), a.path))) return fail(r.error());
  if (!(r = take(read_optional_string(args, "glob"), a.glob))) return fail(r.error());
  if (!(r = take(read_optional_string(args, "type"), a.type))) return fail(r.error());
  std::optional<std::string> mode, syntax;
  if (!(r = take(read_optional_string(args, "output_mode"), mode))) return fail(r.error());
  if (mode) {
    if (*mode == "content")
      a.mode = Mode::kContent;
    else if (*mode == "count")
      a.mode = Mode::kCount;
    else if (*mode != "files_with_matches") {
      return fail(
          Error::message(unknown_variant(*mode, {"content", "files_with_matches", "count"})));
    }
  }
  if (!(r = take(read_optional_string(args, "syntax"), syntax))) return fail(r.error());
  if (syntax) {
    if (*syntax == "code")
      a.code = true;
    else if (*syntax != "regex")
      return fail(Error::message(unknown_variant(*syntax, {"regex", "code"})));
  }
  if (!(r = take(read_optional_u64(args, "-A"), a.after_flag))) return fail(r.error());
  if (!(r = take(read_optional_u64(args, "-B"), a.before_flag))) return fail(r.error());
  if (!(r = take(read_optional_u64(args, "-C"), a.context_flag))) return fail(r.error());
  if (!(r = take(read_optional_u64(args, "context"), a.context))) return fail(r.error());
  if (!(r = take(optional_bool(args, "-n", true), a.line_numbers))) return fail(r.error());
  if (!(r = take(optional_bool(args, "-i", false), a.case_insensitive))) return fail(r.error());
  if (!(r = take(optional_bool(args, "multiline", false), a.multiline))) return fail(r.error());
  std::optional<std::uint64_t> limit, offset;
  if (!(r = take(read_optional_u64(args, "head_limit"), limit))) return fail(r.error());
  if (!(r = take(read_optional_u64(args, "offset"), offset))) return fail(r.error());
  // 0 stays 0 here; everywhere later it means no limit.
  a.head_limit = limit.value_or(250);
  a.offset = offset.value_or(0);
  // Only the array shape is checked here. Each entry is checked in grep, and only in code mode; a
  // regex search ignores constraints.
  if (args.contains("constraints") && !args.at("constraints").is_null()) {
    if (!args.at("constraints").is_array()) {
      return fail(Error::message(invalid_type(json_kind(args.at("constraints")), "a sequence")));
    }
    a.constraints = args.at("constraints");
  }
  return a;
}

// ---------------------------------------------------------------------------------------
// What one file contributed

struct FileOut {
  // Set when the file had at least one kept match.
  bool matched = false;
  // Matching lines in regex mode; kept matches in code mode.
  std::uint64_t count = 0;
  std::vector<std::string> lines;  // content mode
  // Each line adds its size plus one for the newline that joins the answer, matching how
  // run_search measures kept bytes.
  std::size_t bytes = 0;           // of `lines`
  bool cut = false;                // stopped at kMaxAnswerBytes

  void add(std::string line) {
    bytes += line.size() + 1;
    lines.push_back(std::move(line));
  }
};

// The settings every file of one call shares; read-only while files are searched.
struct Search {
  // Built once in grep and shared read-only by every search thread of the call.
  Mode mode;
  bool line_numbers;
  std::size_t before = 0, after = 0;
  bool with_context = false;
  bool multiline = false;
  std::optional<Regex> regex;
  std::string literal;          // see required_literal
  bool literal_folded = false;  // `literal` is lower case and matched ignoring ASCII case
  std::optional<codegrep::Pattern> code;
  std::vector<std::pair<std::string, Regex>> constraints;
  // Must be set before searching. each_matching_line and search_regex load it without a null
  // check.
  const std::atomic<bool>* stop = nullptr;
  // grep sets this to offset + head_limit + 1: a file that has produced that many content lines
  // has already filled the page.
  std::uint64_t max_lines = UINT64_MAX;  // content lines a file need not go past
};

// A matching line: its byte range (without the line feed), its number and the byte column
// of its first match.
struct Hit {
  // start and end are byte offsets of the line without its line feed. column is the 1-based byte
  // column.
  std::size_t start, end;
  std::uint64_t number;
  std::size_t column;
};

// Counts line feeds forward; the cursor only ever moves forward.
struct LineCursor {
  std::string_view buf;
  std::size_t pos = 0;
  std::uint64_t number = 1;
  std::uint64_t at(std::size_t offset) {
    number += static_cast<std::uint64_t>(
        std::count(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                   buf.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    pos = offset;
    return number;
  }
};

// Finds the start of the line holding `at`, looking back no further than floor. Callers pass a
// floor that is itself a line start. For example, on "ab\ncd" with at = 4 and floor = 0, the '\n'
// at 2 gives 3.
std::size_t line_start(std::string_view buf, std::size_t at, std::size_t floor) {
  if (at == floor) return at;
  const void* p = ::memrchr(buf.data() + floor, '\n', at - floor);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - buf.data()) + 1 : floor;
}
// Offset of the first line feed at or after `at`, or the buffer size when the last line has none.
std::size_t line_end(std::string_view buf, std::size_t at) {
  const void* p = std::memchr(buf.data() + at, '\n', buf.size() - at);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - buf.data()) : buf.size();
}

// A run of bytes every match of `pattern` must contain, or "" when none is evident: the
// longest literal run outside groups and classes, in a pattern without alternation or
// flags. Searching for it first skips the lines that cannot match. Under case folding the
// run is returned in lower case, and only when ASCII case is all that can vary: letters
// with a non-ASCII fold partner (k: KELVIN SIGN, s: LONG S) and non-ASCII bytes give "".
std::string required_literal(std::string_view p, bool case_insensitive) {
  // The run is found case-sensitively, then lowered. For example, "Error" gives "error", while
  // "Mask" gives "" because of its 's'.
  if (case_insensitive) {
    std::string run = required_literal(p, false);
    for (char& c : run) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c == 'k' || c == 's' || static_cast<unsigned char>(c) >= 0x80) return "";
    }
    return run;
  }
  // Alternation means no single run is required. "(?" may change flags, and "[:" starts a named
  // class that the class skipper below does not handle.
  if (p.find('|') != std::string_view::npos || p.find("(?") != std::string_view::npos ||
      p.find("[:") != std::string_view::npos) {
    return "";
  }
  std::string best, run;
  int depth = 0;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    char next = i + 1 < p.size() ? p[i + 1] : '\0';
    // A character followed by a quantifier may repeat or vanish, so it cannot belong to a required
    // run. For example, "foo?bar" keeps "fo", drops the second 'o', then keeps "bar", the longer
    // run.
    bool quantified = next == '*' || next == '?' || next == '+' || next == '{';
    // Text inside groups is never collected, because a group may be optional or repeated; depth
    // tracks nesting.
    if (c == '(') {
      end_run();
      ++depth;
    } else if (c == ')') {
      --depth;
      end_run();
    } else if (c == '[') {
      end_run();
      // Skip the class: a leading ']' or '^]' is part of it.
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return "";
      char e = p[++i];
      bool literal = std::string_view("\\.+*?()|[]{}^$#&-~/ ").find(e) != std::string_view::npos;
      if (!literal) {
        end_run();
        // After one of these forms the scan stops, returning the best run found before it.
        if (e == 'p' || e == 'P' || e == 'x' || e == 'u' || e == 'U')
          return best;  // multi-byte forms
        continue;
      }
      next = i + 1 < p.size() ? p[i + 1] : '\0';
      quantified = next == '*' || next == '?' || next == '+' || next == '{';
      // The escaped character joins the run under the same rules as a plain one: outside groups
      // and not quantified.
      if (depth == 0 && !quantified) {
        run += e;
      } else {
        end_run();
      }
    } else if (c == '{') {
      end_run();
      while (i < p.size() && p[i] != '}') ++i;  // a counted repetition
    } else if (std::string_view(".^$*?+}").find(c) != std::string_view::npos) {
      end_run();
    } else if (depth == 0 && !quantified) {
      run += c;
    } else {
      end_run();
    }
  }
  // Closes a run that reaches the end of the pattern.
  end_run();
  return best;
}

// Finds a lower-case literal ignoring ASCII case: the text is folded a block at a time into
// a window that later calls reuse, so many hits in one file cost one pass, not one per hit.
class FoldedWindow {
 public:
  // Returns the offset in buf of the first case-folded match at or after pos, or npos. The window
  // holds kBlock + literal.size() - 1 bytes, so a match starting anywhere in its first kBlock
  // bytes fits inside it. The window is refolded only when pos lies before it or a match at pos
  // would run past its end.
  std::size_t find(std::string_view buf, std::size_t pos, std::string_view literal) {
    constexpr std::size_t kBlock = 1 << 16;
    while (pos + literal.size() <= buf.size()) {
      if (pos < start_ || pos + literal.size() > start_ + folded_.size()) {
        start_ = pos;
        std::size_t n = std::min(buf.size() - pos, kBlock + literal.size() - 1);
        folded_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          unsigned char c = static_cast<unsigned char>(buf[pos + i]);
          // Only ASCII A–Z are lowered, which matches required_literal handing over only literals
          // where ASCII case alone can vary.
          folded_[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        }
      }
      // Searching resumes at pos inside the reused window, so hits later in the same block cost no
      // new fold.
      std::size_t from = pos - start_;
      const void* at =
          ::memmem(folded_.data() + from, folded_.size() - from, literal.data(), literal.size());
      if (at)
        return start_ + static_cast<std::size_t>(static_cast<const char*>(at) - folded_.data());
      // Not in this window: the next one starts where a match could still begin.
      pos = start_ + folded_.size() - literal.size() + 1;
    }
    return std::string_view::npos;
  }

 private:
  std::size_t start_ = 0;
  std::string folded_;
};

// Finds matching lines in order. `visit` returns false to stop.
template <class Visit>
void each_matching_line(const Search& s, std::string_view buf, Visit&& visit) {
  const Regex& re = *s.regex;
  // Computed once for the whole buffer and passed to every find_in, whether the scan uses the
  // literal or the plain loop.
  bool wide = re.has_word_boundaries() && has_non_ascii_word(buf);
  LineCursor cursor{buf};
  std::size_t pos = 0;
  // Used only when no match can cross a line and the literal has at least 3 bytes.
  if (!s.multiline && s.literal.size() >= 3) {
    // Every match holds the literal and stays within its line, so only lines that hold it
    // are searched, each on its own.
    FoldedWindow folded;
    while (pos < buf.size()) {
      std::size_t hit;
      if (s.literal_folded) {
        hit = folded.find(buf, pos, s.literal);
        if (hit == std::string_view::npos) return;
      } else {
        const void* at =
            ::memmem(buf.data() + pos, buf.size() - pos, s.literal.data(), s.literal.size());
        if (!at) return;
        hit = static_cast<std::size_t>(static_cast<const char*>(at) - buf.data());
      }
      // pos is always 0 or just past a line feed, so using it as the floor never cuts the hit's
      // line short.
      std::size_t ls = line_start(buf, hit, pos), le = line_end(buf, hit);
      // The regex runs on that line alone. The column comes from the regex's own match, not from
      // where the literal was found.
      if (auto own = re.find_in(buf.substr(ls, le - ls), 0, wide)) {
        if (!visit(Hit{ls, le, cursor.at(ls), own->begin + 1})) return;
      }
      // The stop flag is checked after each candidate line, so a long file stops soon after the
      // flag is set.
      if (s.stop->load(std::memory_order_relaxed)) return;
      // Jumping past the line reports each line at most once, however many times the literal
      // occurs in it.
      pos = le + 1;
    }
    return;
  }
  // The position after a final line feed starts no line.
  auto past_last = [&](std::size_t at) {
    return at == buf.size() && (buf.empty() || buf.back() == '\n');
  };
  std::uint64_t steps = 0;
  while (pos <= buf.size()) {
    // The flag is checked once every 256 regex calls rather than on every one.
    if ((++steps & 0xFF) == 0 && s.stop->load(std::memory_order_relaxed)) return;
    // grep compiles with multi_line, so '^' and '$' match at every line inside the buffer, not
    // just at its ends.
    auto m = re.find_in(buf, pos, wide);
    if (!m || past_last(m->begin)) return;
    std::size_t ls = line_start(buf, m->begin, pos), le = line_end(buf, m->begin);
    if (s.multiline) {
      // Every line the match touches is a matching line; the first shows the column.
      std::size_t last = m->end > m->begin ? m->end - 1 : m->begin;
      std::size_t col = m->begin - ls + 1;
      while (true) {
        if (!visit(Hit{ls, le, cursor.at(ls), col})) return;
        if (le >= last || le >= buf.size()) break;
        ls = le + 1;
        if (past_last(ls)) break;
        le = line_end(buf, ls);
        col = 1;
      }
      // Scanning resumes after the last line the match touched, so no line is reported twice.
      pos = le + 1;
      continue;
    }
    // A match that ends within its line is already a line match, and the column is measured from
    // the line's start.
    if (m->end <= le) {
      if (!visit(Hit{ls, le, cursor.at(ls), m->begin - ls + 1})) return;
    } else {
      // The match ran over the line's end: the line matches only if it does on its own.
      std::string_view line = buf.substr(ls, le - ls);
      if (auto own = re.find_in(line, 0, wide)) {
        if (!visit(Hit{ls, le, cursor.at(ls), own->begin + 1})) return;
      }
    }
    // Moves to the next line whether or not this one matched, so each line is reported at most
    // once.
    pos = le + 1;
  }
}

bool is_extend(char32_t c) {
  // Code points in these ranges, and U+200D, are counted by grapheme_prefix as extending the
  // cluster before them.
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F) || c == 0x200D ||
         (c >= 0x0483 && c <= 0x0489) || (c >= 0x0591 && c <= 0x05BD) ||
         (c >= 0x0610 && c <= 0x061A) || (c >= 0x064B && c <= 0x065F) ||
         (c >= 0x0900 && c <= 0x0903) || (c >= 0x093A && c <= 0x094F) ||
         (c >= 0x0E31 && c <= 0x0E3A && c != 0x0E32 && c != 0x0E33) || (c >= 0x0E47 && c <= 0x0E4E);
}

// Prints one line of content output.
void print_line(const Search& s, FileOut& out, const std::string& name, std::string_view text,
                std::uint64_t number, std::optional<std::size_t> column) {
  // A hit line looks like "path:12:5:text" and a context line like "path-11-text". With line
  // numbers off they are "path:5:text" and "path-text".
  bool hit = column.has_value();
  char sep = hit ? ':' : '-';
  std::string line = name;
  if (s.line_numbers) {
    line += sep;
    line += std::to_string(number);
  }
  if (hit) {
    line += ':';
    line += std::to_string(*column);
  }
  line += sep;
  // Drops one trailing CR so CRLF files print like LF files.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Only lines longer than kLongLine bytes are considered. The cut then falls after kLongLine
  // clusters, or at the line's end if it has fewer clusters.
  if (text.size() > kLongLine) {
    std::size_t cut = grapheme_prefix(text, kLongLine);
    // Caps the shown bytes at kMaxShownLineBytes, then backs up over continuation bytes so the cut
    // lands on the start of a UTF-8 character.
    if (cut > kMaxShownLineBytes) {
      cut = kMaxShownLineBytes;  // clusters of many marks
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    line += text.substr(0, cut);
    if (hit) {
      std::size_t later = 0;
      bool wide = s.regex->has_word_boundaries() && has_non_ascii_word(text);
      // Counts the matches that begin at or after the cut. An empty match advances by one byte so
      // the loop cannot stand still.
      for (std::size_t p = 0; p <= text.size();) {
        auto m = s.regex->find_in(text, p, wide);
        if (!m) break;
        if (m->begin >= cut) ++later;
        p = m->end > m->begin ? m->end : m->begin + 1;
      }
      line +=
          " [... " + std::to_string(later) + " more " + (later == 1 ? "match" : "matches") + "]";
    } else {
      line += " [... omitted end of long line]";
    }
  } else {
    line += text;
  }
  // Passed through lossy before storing, since the file's bytes need not be valid UTF-8.
  out.add(lossy(line));
}

// What a content search with context has printed of one file so far, across windows.
struct ContextState {
  // 0 means nothing has been printed yet, because line numbers start at 1; that keeps "--" from
  // being printed before the first group.
  std::uint64_t printed_to = 0;  // last line printed
  std::uint64_t until = 0;       // after-context runs through this line
};

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  // Adds without wrapping: for example, plus(UINT64_MAX - 1, 5) is UINT64_MAX.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Prints the lines of `view` (whole lines, the first numbered `first`) that are hits or
// context of hits; `hits` hold offsets into `view`.
void print_with_context(const Search& s, const WalkedFile& file, std::string_view view,
                        std::uint64_t first, const std::vector<Hit>& hits, ContextState& st,
                        FileOut& out) {
  // Walks view line by line from line `first`. next indexes the first hit not yet passed, and hits
  // must be in line order, at most one per line.
  std::size_t pos = 0, next = 0;
  for (std::uint64_t n = first; pos < view.size(); ++n) {
    // Stops once every hit is behind and the after-context has run out, rather than scanning the
    // rest of the window.
    if (next == hits.size() && n > st.until) break;
    std::size_t le = line_end(view, pos);
    bool is_hit = next < hits.size() && hits[next].number == n;
    bool wanted =
        is_hit || n <= st.until || (next < hits.size() && hits[next].number <= plus(n, s.before));
    // Kept lines from the previous window that were already printed are not printed again.
    if (wanted && n > st.printed_to) {
      // A jump in line numbers between printed lines is marked by a separator.
      if (st.printed_to != 0 && n > st.printed_to + 1) out.add("--");
      print_line(s, out, file.display, view.substr(pos, le - pos), n,
                 is_hit ? std::optional<std::size_t>(hits[next].column) : std::nullopt);
      st.printed_to = n;
    }
    if (is_hit) {
      st.until = std::max(st.until, plus(n, s.after));
      ++next;
    }
    pos = le + 1;
  }
}

// Searches one file in windows of whole lines and carries context and numbering from each window
// to the next. buf is the calling thread's reusable buffer.
FileOut search_regex(const Search& s, const WalkedFile& file, std::string& buf) {
  FileOut out;
  FileReader reader(file.path);
  if (!reader.ok()) return out;
  buf.clear();
  reader.append(buf, 2);
  bool whole = false;
  // A file that starts with one of the two byte-order marks transcode_utf16 accepts is read whole,
  // up to kWholeBytes, and converted to UTF-8 before any search.
  if (buf.size() == 2 && (buf == "\xff\xfe" || buf == "\xfe\xff")) {
    reader.append(buf, kWholeBytes - 2);
    transcode_utf16(buf);
    whole = true;
  }
  const std::size_t window = s.multiline ? kWholeBytes : kWindowBytes;
  const bool context = s.mode == Mode::kContent && s.with_context;
  ContextState st;
  // Each window after the first starts with kept lines, which are already searched and are only
  // there to show as before-context.
  std::size_t keep = 0;          // bytes at the front of `buf`: context lines already searched
  std::uint64_t keep_first = 1;  // the number of the first of them
  std::uint64_t number = 1;      // the number of the first line after them
  std::string scratch;
  for (;;) {
    // Tops buf up until it holds a window's worth of bytes beyond the kept lines. Bytes already
    // there, such as the partial line left by the last window, count toward that amount.
    if (!whole) reader.append(buf, window - std::min(window, buf.size() - keep));
    // A read error ends the file, but lines added in earlier windows are still returned.
    if (!reader.ok()) return out;
    // The window: the kept lines and every whole line read; a line that does not end
    // within a window is cut there and the rest of it skipped.
    std::size_t end = buf.size();
    bool cut_line = false;
    if (!whole && !reader.at_end()) {
      // The window ends after the last line feed among the fresh bytes. The partial line after it
      // stays in buf and begins the next window.
      auto nl = std::string_view(buf).substr(keep).rfind('\n');
      if (nl != std::string_view::npos) {
        end = keep + nl + 1;
      } else {
        // No line feed in a whole window: the line is searched in this window's bytes only and the
        // rest of it is skipped below.
        cut_line = true;
      }
    }
    // view includes the kept lines so that context printing can show them. fresh excludes them so
    // they are not searched twice.
    std::string_view view(buf.data(), end);
    std::string_view fresh = view.substr(keep);
    std::vector<Hit> hits;
    bool go_on = true;
    each_matching_line(s, fresh, [&](const Hit& h) {
      // each_matching_line counts offsets and line numbers from fresh, so both are shifted by the
      // kept bytes and the lines already passed.
      Hit at{h.start + keep, h.end + keep, h.number + number - 1, h.column};
      if (s.mode != Mode::kContent) {
        // A matched line that is not UTF-8 ends the search of the file there.
        if (!text::valid_utf8(view.substr(at.start, at.end - at.start))) return go_on = false;
        out.matched = true;
        ++out.count;
        // Files mode needs one hit, so it stops here; count mode goes on counting.
        return go_on = s.mode == Mode::kCount;
      }
      hits.push_back(at);
      return true;
    });
    if (!hits.empty()) {
      out.matched = true;
      out.count += hits.size();
      if (context) {
        print_with_context(s, file, view, keep_first, hits, st, out);
      } else {
        for (const Hit& h : hits) {
          // Without context, lines are printed until the file's output reaches kMaxAnswerBytes.
          if (out.bytes >= kMaxAnswerBytes) break;
          print_line(s, out, file.display, view.substr(h.start, h.end - h.start), h.number,
                     h.column);
        }
      }
    } else if (context && st.until >= number) {
      print_with_context(s, file, view, keep_first, hits, st, out);
    }
    if (out.bytes >= kMaxAnswerBytes) out.cut = true;
    // Lines in this window, used to number the next one. A cut line or an unterminated last line
    // adds one.
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(fresh.begin(), fresh.end(), '\n'));
    if (cut_line || (!fresh.empty() && fresh.back() != '\n')) ++lines;
    // The file stops on early stop from files mode, the byte cap, a full page, a whole-file read,
    // the end of the file, or the shared stop flag.
    if (!go_on || out.cut || out.lines.size() >= s.max_lines || whole ||
        (end == buf.size() && reader.at_end()) || s.stop->load(std::memory_order_relaxed)) {
      return out;
    }
    // Keep the lines a later hit may show as context before it (at most a window's worth),
    // then the start of the next line.
    std::size_t from = end;
    std::uint64_t kept = 0;
    // Steps back up to `before` whole lines from the window's end, but no more than a window of
    // bytes, so that hits in the next window can show before-context. After a cut line the kept
    // lines would not be adjacent, so none are kept.
    if (context && !cut_line) {
      while (kept < s.before && from > 0 && end - from < window) {
        std::size_t ls = line_start(view, from - 1, 0);
        if (end - ls > window) break;
        from = ls;
        ++kept;
      }
    }
    number = plus(number, lines);
    // The number of the first kept line, which print_with_context needs in order to number the
    // view.
    keep_first = number - kept;
    // Drops everything before the kept lines. Bytes past `end` stay at the back of buf.
    buf.erase(0, from);
    keep = end - from;
    if (cut_line) {
      // Skips the remainder of the cut line. If it never ends, the file is done; otherwise the
      // bytes read past it become the start of the next window.
      if (!reader.skip_line(scratch)) return out;
      buf += reader.take_pending();
    }
  }
}

// Escapes tab, LF and CR so a match spanning lines fits on one output row. For example, a
// 300-code-point result keeps its first 250 followed by "...".
std::string summary(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\t')
      escaped += "\\t";
    else if (c == '\n')
      escaped += "\\n";
    else if (c == '\r')
      escaped += "\\r";
    else
      escaped += c;
  }
  if (text::char_count(escaped) <= kSummaryChars) return escaped;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < kSummaryChars; ++k) text::next_char(escaped, pos);
  return escaped.substr(0, pos) + "...";
}

FileOut search_code(const Search& s, const WalkedFile& file, std::string& buf) {
  FileOut out;
  // Code search reads up to kWholeBytes, cut after the last line feed. A file that is not valid
  // UTF-8 is skipped entirely.
  if (!read_prefix(file.path, kWholeBytes, buf) || !text::valid_utf8(buf)) return out;
  auto matches = codegrep::search(*s.code, buf, s.stop);
  LineCursor cursor{buf};
  for (const auto& m : matches) {
    bool kept = true;
    // Every constraint must name a capture that this match has, and the capture must satisfy that
    // constraint's regex; otherwise the match is dropped. is_match is unanchored, hence the
    // schema's advice to anchor.
    for (const auto& [name, regex] : s.constraints) {
      auto it = std::find_if(m.captures.begin(), m.captures.end(),
                             [&](const auto& c) { return c.first == name; });
      if (it == m.captures.end() || !regex.is_match(it->second)) {
        kept = false;
        break;
      }
    }
    if (!kept) continue;
    out.matched = true;
    ++out.count;
    // Files mode needs only one kept match; count mode counts them all without building rows.
    if (s.mode == Mode::kFiles) break;
    if (s.mode != Mode::kContent) continue;
    // LineCursor only moves forward, so this expects matches in ascending start order.
    std::uint64_t line = cursor.at(m.start);
    std::size_t ls = line_start(buf, m.start, 0);
    // For example: "src/a.c:12:5: open(path) [$FN=open]".
    std::string row = file.display + ":" + std::to_string(line) + ":" +
                      std::to_string(m.start - ls + 1) + ": " + summary(m.text);
    if (!m.captures.empty()) {
      row += " [";
      for (std::size_t i = 0; i < m.captures.size(); ++i) {
        if (i) row += ", ";
        row += "$" + m.captures[i].first + "=" + summary(m.captures[i].second);
      }
      row += "]";
    }
    out.add(std::move(row));
    // Reaching the page's line count stops the file without a note. Only the byte cap sets cut.
    if (out.bytes >= kMaxAnswerBytes || out.lines.size() >= s.max_lines) {
      out.cut = out.bytes >= kMaxAnswerBytes;
      break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Running over the files

// Searches files on several pool threads and hands each result to `consume` in file order;
// `consume` returns false once it has enough. False when a search failed. The calling
// thread searches too whenever the next result is not ready, so the call makes progress
// even when the pool has no thread to spare.
bool search_in_order(const std::vector<WalkedFile>& files, const std::shared_ptr<Search>& search,
                     const std::shared_ptr<std::atomic<bool>>& stop,
                     const std::function<bool(std::size_t, FileOut&&)>& consume) {
  // Shared through a shared_ptr because helper tasks may still run after this function returns
  // early. The file list is copied in for the same reason.
  struct State {
    explicit State(std::vector<WalkedFile> f) : files(std::move(f)), slots(files.size()) {}
    const std::vector<WalkedFile> files;
    Mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::optional<FileOut>> slots GUARDED_BY(mutex);
    bool failed GUARDED_BY(mutex) = false;
    // Hands out file indices; each index is claimed by exactly one thread.
    std::atomic<std::size_t> next{0};
  };
  auto state = std::make_shared<State>(files);
  // Claims and searches one file; false when none is left or the search is stopping.
  auto work_one = [](State& st, const Search& s, const std::atomic<bool>& halt, std::string& buf) {
    // Checked before claiming, so after a stop no new file is started.
    if (halt.load()) return false;
    std::size_t i = st.next.fetch_add(1);
    if (i >= st.files.size()) return false;
    FileOut out;
    bool ok = true;
    // An exception from a search marks the whole call failed rather than escaping a pool thread.
    try {
      out = s.code ? search_code(s, st.files[i], buf) : search_regex(s, st.files[i], buf);
    } catch (...) {
      ok = false;
    }
    // Releases a buffer that grew past 16 MiB, so one large file does not keep that memory held by
    // the thread.
    if (buf.capacity() > (16u << 20)) std::string().swap(buf);
    MutexLock lock(st.mutex);
    if (!ok) st.failed = true;
    // The slot is filled even on failure, with an empty FileOut, so a waiter always wakes.
    st.slots[i] = std::move(out);
    st.cv.notify_all();
    return true;
  };
  // Hardware threads clamped to 1–8, minus one for the calling thread, and at most half the file
  // count. For example, 16 cores and 3 files give one helper; a hardware count of 0 gives none.
  std::size_t helpers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) - 1;
  helpers = std::min(helpers, files.size() / 2);
  for (std::size_t w = 0; w < helpers; ++w) {
    runtime::Runtime::get().post([state, search, stop, work_one] {
      std::string buf;
      while (work_one(*state, *search, *stop, buf)) {
      }
    });
  }
  std::string buf;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Locked by hand: the lock is let go to search a file, which a scoped lock cannot show.
    state->mutex.lock();
    // While file i is not ready, the caller searches the next unclaimed file itself. It waits on
    // the condition variable only when nothing is left to claim.
    while (!state->slots[i] && !state->failed && !stop->load()) {
      state->mutex.unlock();
      bool worked = work_one(*state, *search, *stop, buf);
      state->mutex.lock();
      if (!worked) {
        state->cv.wait(state->mutex, [&] {
          state->mutex.assert_held();
          return state->slots[i].has_value() || state->failed || stop->load();
        });
      }
    }
    // The slot can be empty here only because of a stop, which counts as success with the results
    // consumed so far.
    if (state->failed || !state->slots[i]) {  // failed, or stopped
      const bool failed = state->failed;
      state->mutex.unlock();
      return !failed;
    }
    FileOut out = std::move(*state->slots[i]);
    // Resetting the slot frees the moved-from result's storage while later files are still
    // searched.
    state->slots[i].reset();
    state->mutex.unlock();
    if (!consume(i, std::move(out))) {
      // Tells the helpers to stop claiming files; files already being searched also see the flag.
      stop->store(true);
      return true;
    }
  }
  return true;
}

// `results` start at the page (those before `offset` are not kept); `cut` is the note of a
// search that stopped at kMaxAnswerBytes, or empty.
std::string render_answer(Mode mode, const std::vector<std::string>& results,
                          const std::vector<std::uint64_t>& counts, std::uint64_t offset,
                          std::uint64_t head_limit, const std::string& cut) {
  // from is always 0 because run_search keeps only results from the page onward.
  std::size_t from = 0;
  std::size_t to =
      head_limit == 0
          ? results.size()
          : static_cast<std::size_t>(std::min<std::uint64_t>(from + head_limit, results.size()));
  Json answer = Json::object();
  // run_search keeps one result past the page, so more results than head_limit means the limit cut
  // something. For example, limit 2 with 3 kept results shows 2 and sets appliedLimit.
  if (head_limit != 0 && results.size() - from > head_limit) answer["appliedLimit"] = head_limit;
  if (offset != 0) answer["appliedOffset"] = offset;
  Json names = Json::array();
  std::string content;
  std::uint64_t matches = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (mode == Mode::kFiles) {
      names.push_back(results[i]);
    } else {
      if (i > from) content += '\n';
      content += results[i];
      if (mode == Mode::kCount) matches += counts[i];
    }
  }
  std::size_t page = to - from;
  answer["filenames"] = std::move(names);
  answer["mode"] = mode == Mode::kContent ? "content"
                   : mode == Mode::kCount ? "count"
                                          : "files_with_matches";
  // In content mode the results are lines, not files, so numFiles is 0 and numLines carries the
  // count.
  answer["numFiles"] = mode == Mode::kContent ? 0 : page;
  if (mode != Mode::kFiles) answer["content"] = content;
  if (mode == Mode::kContent) answer["numLines"] = page;
  if (mode == Mode::kCount) answer["numMatches"] = matches;
  if (!cut.empty()) answer["note"] = cut;
  return to_compact(answer);
}

// The filters a call selects files by.
struct Filters {
  // Either filter may be absent. When both are set, a file must pass both.
  std::optional<GlobFilter> glob;
  const std::vector<std::string>* type_globs = nullptr;
};

Event run_search(const GrepArgs& a, const ToolContext& ctx, const fs::path& root,
                 const Filters& filters, const std::shared_ptr<Search>& search,
                 const std::shared_ptr<std::atomic<bool>>& stop) {
  const auto& filter = filters.glob;
  const auto* type_globs = filters.type_globs;
  // The walk itself checks the stop flag, so a cancelled call stops listing too.
  std::vector<WalkedFile> files = walk_files(root, ctx.dir, *stop);
  if (filter || type_globs) {
    std::erase_if(files, [&](const WalkedFile& f) {
      // The bare name after the last '/' is what type globs and slash-free glob filters test.
      std::string_view name = f.relative;
      if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
      if (filter && !filter->admits(f.relative, name)) return true;
      return type_globs && !matches_any(*type_globs, name);
    });
  }
  std::vector<std::string> results;
  std::vector<std::uint64_t> counts;
  // One result past the page is enough: for example, offset 10 and head_limit 5 give 16.
  std::uint64_t enough = a.head_limit == 0 ? UINT64_MAX : plus(plus(a.offset, a.head_limit), 1);
  std::uint64_t seen = 0;  // results met, those before the page too
  std::size_t kept_bytes = 0;
  bool cut = false;
  // The first `offset` results are counted but not kept. Once a result would push the kept bytes
  // over kMaxAnswerBytes, cut is set and later results are dropped.
  auto keep = [&](std::string result, std::uint64_t count) {
    if (seen++ < a.offset) return;
    if (kept_bytes + result.size() + 1 > kMaxAnswerBytes) {
      cut = true;
      return;
    }
    kept_bytes += result.size() + 1;
    results.push_back(std::move(result));
    if (a.mode == Mode::kCount) counts.push_back(count);
  };
  bool any_lines = false;
  bool ok = search_in_order(files, search, stop, [&](std::size_t i, FileOut&& out) {
    if (!out.matched) return true;
    if (a.mode == Mode::kFiles) {
      keep(files[i].display, 0);
    } else if (a.mode == Mode::kCount) {
      keep(files[i].display + ":" + std::to_string(out.count), out.count);
    } else {
      // Groups that are not adjacent are separated, across files too.
      if (search->with_context && any_lines) keep("--", 0);
      for (auto& line : out.lines) keep(std::move(line), 0);
      any_lines = true;
    }
    cut = cut || out.cut;
    // Returning false stops search_in_order once the page plus one is seen or the byte cap is hit.
    return seen < enough && !cut;
  });
  // A failed file search, such as one that threw, fails the whole call.
  if (!ok) return failed(render(ctx, "grep_failed", {}));
  std::string note =
      cut ? render(ctx, "grep_results_cut", {{"size", format_size(kMaxAnswerBytes)}}) : "";
  return finished(render_answer(a.mode, results, counts, a.offset, a.head_limit, note));
}

constexpr std::string_view kGlobDescription =
    R"__(Find files in the working directory tree by glob pattern. Returns paths relative to the base, one per line, newest-modified first, capped at 200.

- Narrow the pattern rather than paginating: results past the 200th are dropped, not queued.
- An absolute path in `path` escapes the working directory.

## When NOT to use

- Search file contents: use `grep`.
- List one directory non-recursively: use `list_directory`.)__";

constexpr std::string_view kGlobSchema = R"__({
  "type": "object",
  "properties": {
    "pattern": {
      "type": "string",
      "description": "Glob pattern, evaluated relative to `path` (e.g. `**/*.rs`, `src/*.toml`). Required."
    },
    "path": {
      "type": "string",
      "description": "Base directory to search under (default: `.`, i.e. the agent's working directory)."
    }
  },
  "required": [
    "pattern"
  ],
  "examples": [
    { "pattern": "**/*.rs" },
    { "pattern": "*.toml", "path": "crates/core" }
  ]
})__";

// The handler for `grep`. Bad arguments, filters or patterns fail before any file is read.
Event grep(const Json& raw, const ToolContext& ctx) {
  auto decoded = decode(raw);
  if (!decoded) return failed("`grep` could not read its arguments: " + decoded.error().display());
  const GrepArgs& a = *decoded;

  fs::path root = a.path ? resolve_path(ctx, *a.path) : ctx.dir;
  // Access is checked on the resolved root before anything is walked.
  if (auto denied = check_access(ctx, root, a.path.value_or("."))) return *denied;
  Filters filters;
  if (a.glob) {
    auto f = GlobFilter::compile(*a.glob);
    if (!f) return failed(render(ctx, "grep_glob_rejected", {{"error", f.error().display()}}));
    filters.glob = std::move(*f);
  }
  if (a.type) {
    auto globs = file_type_globs(*a.type);
    if (!globs) {
      return failed(render(ctx, "grep_file_type_unknown",
                           {{"file_type", *a.type}, {"error", globs.error().display()}}));
    }
    filters.type_globs = *globs;
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto search = std::make_shared<Search>();
  search->mode = a.mode;
  search->line_numbers = a.line_numbers;
  search->stop = stop.get();
  // Left at UINT64_MAX when head_limit is 0, so no file stops early for the page.
  if (a.head_limit != 0) search->max_lines = plus(plus(a.offset, a.head_limit), 1);
  if (a.code) {
    auto pattern = codegrep::Pattern::parse(a.pattern, codegrep::Conf{a.case_insensitive});
    if (!pattern)
      return failed(render(ctx, "code_pattern_rejected", {{"error", pattern.error().display()}}));
    std::set<std::string> declared = pattern->metavariable_names();
    // Each constraint needs string metavariable and regex fields, and must name a metavariable the
    // pattern declares; a leading '$' is dropped first.
    for (const Json& entry : a.constraints) {
      if (!entry.is_object() || !entry.contains("metavariable") ||
          !entry["metavariable"].is_string() || !entry.contains("regex") ||
          !entry["regex"].is_string()) {
        return failed(render(ctx, "code_constraint_incomplete", {}));
      }
      std::string name = entry["metavariable"].get<std::string>();
      if (name.starts_with("$")) name.erase(0, 1);
      if (!declared.contains(name)) {
        return failed(render(ctx, "code_constraint_metavariable_unknown", {{"name", name}}));
      }
      auto regex = Regex::compile(entry["regex"].get<std::string>());
      if (!regex) {
        return failed(render(ctx, "code_constraint_regex_rejected",
                             {{"name", name}, {"error", regex.error().display()}}));
      }
      search->constraints.emplace_back(name, std::move(*regex));
    }
    search->code = std::move(*pattern);
  } else {
    // multi_line makes '^' and '$' work per line inside a window. multiline only lets '.' cross
    // line feeds.
    auto regex = Regex::compile(a.pattern, RegexOptions{.case_insensitive = a.case_insensitive,
                                                        .multi_line = true,
                                                        .dot_matches_newline = a.multiline});
    if (!regex)
      return failed(render(ctx, "grep_pattern_rejected", {{"error", regex.error().display()}}));
    search->regex = std::move(*regex);
    search->multiline = a.multiline;
    // The literal is computed from the pattern as written. When it is shorter than 3 bytes,
    // each_matching_line does not use it.
    search->literal = required_literal(a.pattern, a.case_insensitive);
    search->literal_folded = a.case_insensitive;
    if (a.mode == Mode::kContent) {
      // The first option that is set wins, and an explicit 0 counts as set. For example, "-B": 1
      // with "-C": 3 gives before 1 and after 3.
      auto pick = [](std::initializer_list<std::optional<std::uint64_t>> options) -> std::size_t {
        for (const auto& o : options) {
          if (o) return static_cast<std::size_t>(*o);
        }
        return 0;
      };
      search->before = pick({a.before_flag, a.context_flag, a.context});
      search->after = pick({a.after_flag, a.context_flag, a.context});
      search->with_context = search->before > 0 || search->after > 0;
    }
  }

  // The search runs on a pool worker while this call waits for it or for the run's end.
  struct Slot {
    // The worker stores its event under the mutex, then sets done; the waiter reads it under the
    // same mutex.
    Mutex mutex;
    std::optional<Event> event GUARDED_BY(mutex);
    runtime::Event done;
  };
  auto slot = std::make_shared<Slot>();
  // Everything is captured by value or shared pointer, so a worker that finishes after a cancelled
  // call still writes into live memory.
  runtime::Runtime::get().post([slot, a, ctx, root, filters, search, stop] {
    std::optional<Event> event;
    try {
      event = run_search(a, ctx, root, filters, search, stop);
    } catch (...) {
      // Leaves no event: reported as a search that did not run.
    }
    {
      MutexLock lock(slot->mutex);
      slot->event = std::move(event);
    }
    slot->done.set();
  });
  // wait returns false when ctx.stop fires first. The stop flag winds the search down, and its
  // result is never read.
  if (!slot->done.wait(ctx.stop)) {
    stop->store(true);
    return failed(render(ctx, "grep_cancelled", {}));
  }
  MutexLock lock(slot->mutex);
  // No event means run_search threw.
  if (!slot->event) return failed(render(ctx, "grep_failed", {}));
  return std::move(*slot->event);
}

// ---------------------------------------------------------------------------------------
// glob

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Segments against components: "**" takes zero or more whole components, any other segment
// exactly one. A table over (segment, component) keeps it polynomial.
bool match_segments(const std::vector<std::string_view>& segs,
                    const std::vector<std::string>& comps) {
  // at(s, c) is true when segments s.. match components c.. exactly. The table is filled from the
  // end backwards. For example, segments {"**", "*.rs"} against {"a", "b.rs"}: at(1,1) holds, so
  // at(0,1) holds, and then at(0,0) holds.
  const std::size_t S = segs.size(), C = comps.size();
  std::vector<char> ok((S + 1) * (C + 1), 0);
  auto at = [&](std::size_t s, std::size_t c) -> char& { return ok[s * (C + 1) + c]; };
  at(S, C) = 1;
  for (std::size_t s = S; s-- > 0;) {
    for (std::size_t c = C + 1; c-- > 0;) {
      if (segs[s] == "**") {
        // "**" either matches nothing and moves on, or takes component c and stays on the same
        // segment.
        at(s, c) = at(s + 1, c) || (c < C && at(s, c + 1));
      } else {
        // Any other segment must match exactly one component with the byte matcher.
        at(s, c) = c < C && glob_match_bytes(segs[s], comps[c]) && at(s + 1, c + 1);
      }
    }
  }
  return at(0, 0);
}

// Recursive directory walk for `glob`. comps holds the current path relative to the base, and each
// non-directory is matched on its full relative path.
struct GlobWalk {
  const std::vector<std::string_view>& segs;
  // False for a single segment without "**", so only the base directory's own entries are tested.
  bool descend;
  std::size_t max_depth;  // components a match can have; unbounded with "**"
  const ToolContext& ctx;
  fs::path confine_root;  // set when confined
  // Device and inode of every directory on the current path, used to refuse entering a directory
  // that is already open above.
  std::vector<std::pair<dev_t, ino_t>> ancestors;
  std::vector<std::string> comps;
  struct Found {
    std::string path;
    struct timespec mtime;
  };
  std::vector<Found> found;

  void walk(const std::string& dir) {
    if (ctx.stop.stop_requested()) return;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = dir + "/" + std::string(name);
      struct stat st;
      // stat follows symlinks, so a link to a directory is entered and a link to a file can match.
      // An entry that cannot be stat'ed is treated as a file with mtime 0.
      bool known = ::stat(full.c_str(), &st) == 0;
      bool is_dir = known && S_ISDIR(st.st_mode);
      comps.emplace_back(name);
      // Only non-directories are reported.
      if (!is_dir && match_segments(segs, comps)) {
        std::string rel;
        for (std::size_t i = 0; i < comps.size(); ++i) rel += (i ? "/" : "") + comps[i];
        found.push_back({lossy(rel), known ? st.st_mtim : timespec{0, 0}});
      }
      // Directories are not entered once comps holds max_depth components, since no deeper path
      // could match a pattern without "**".
      if (is_dir && descend && comps.size() < max_depth) enter(full, st);
      comps.pop_back();
    }
    ::closedir(d);
  }

  void enter(const std::string& full, const struct stat& st) {
    // A link back to a directory on the current path would loop forever.
    auto id = std::make_pair(st.st_dev, st.st_ino);
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return;
    if (!confine_root.empty()) {
      std::error_code ec;
      // When confined, the target's canonical path must stay inside the working directory, so a
      // symlink leading out is not entered. A resolution error also skips the entry.
      if (!inside(confine_root, fs::weakly_canonical(full, ec)) || ec) return;
    }
    ancestors.push_back(id);
    walk(full);
    ancestors.pop_back();
  }
};

Event glob(const Json& args, const ToolContext& ctx) {
  auto pattern = read_string(args, "pattern");
  if (!pattern) return failed("`glob` could not read its arguments: " + pattern.error().display());
  auto path = read_optional_string(args, "path");
  if (!path) return failed("`glob` could not read its arguments: " + path.error().display());
  std::string base_arg = path->value_or(".");
  fs::path base = resolve_path(ctx, base_arg);
  if (auto denied = check_access(ctx, base, base_arg)) return *denied;

  std::vector<std::string_view> segs = split(*pattern, '/');
  // "**" lifts the depth limit and forces descent.
  bool globstar = std::find(segs.begin(), segs.end(), "**") != segs.end();
  GlobWalk w{segs, globstar || segs.size() > 1, globstar ? SIZE_MAX : segs.size(), ctx, {}, {}, {},
             {}};
  if (ctx.file_access == FileAccess::kWorkingDirectory) {
    std::error_code ec;
    w.confine_root = fs::weakly_canonical(ctx.dir, ec);
  }
  struct stat st;
  // A base that is missing or is not a directory yields an empty answer.
  if (::stat(base.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    w.ancestors.emplace_back(st.st_dev, st.st_ino);
    std::string dir = base.string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    w.walk(dir);
  }
  // Newest first; stable_sort keeps walk order among equal times, such as the mtime-0 entries.
  std::stable_sort(w.found.begin(), w.found.end(), [](const auto& x, const auto& y) {
    return std::tie(x.mtime.tv_sec, x.mtime.tv_nsec) > std::tie(y.mtime.tv_sec, y.mtime.tv_nsec);
  });
  // The cap is applied after sorting, so the 200 newest survive.
  if (w.found.size() > 200) w.found.resize(200);
  std::string out;
  for (const auto& f : w.found) {
    if (!out.empty()) out += '\n';
    out += f.path;
  }
  return finished(std::move(out));
}

// Appends the regular files below `dir` in walk order.
void walk_dir(const std::string& dir, const std::string& display, const std::string& relative,
              const std::atomic<bool>& stop, std::vector<WalkedFile>& out) {
  // Uses d_type, falling back to lstat when it is DT_UNKNOWN. Symlinks, and any other type that is
  // neither a directory nor a regular file, are skipped, so links are never followed here.
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = ::readdir(d)) {
    if (stop.load(std::memory_order_relaxed)) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    std::string full = dir + "/" + std::string(name);
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat(full.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    // shown is the path as reported, and rel the path relative to the search root. Both go through
    // lossy for names that are not UTF-8.
    std::string shown = display + lossy(name);
    std::string rel = relative + lossy(name);
    if (type == DT_DIR) {
      walk_dir(full, shown + "/", rel + "/", stop, out);
    } else if (type == DT_REG) {
      out.push_back({std::move(full), std::move(shown), std::move(rel)});
    }
  }
  ::closedir(d);
}

}  // namespace

// Lists the regular files under root in readdir order. Paths are shown relative to the working
// directory when root lies inside it, and as given otherwise. For example, root /w/src with
// working directory /w shows "src/a.c"; root /w itself shows "a.c".
std::vector<WalkedFile> walk_files(const fs::path& root, const fs::path& working_dir,
                                   const std::atomic<bool>& stop) {
  std::vector<WalkedFile> out;
  struct stat st;
  // stat follows a symlinked root. A root that does not exist gives no files.
  if (::stat(root.c_str(), &st) != 0) return out;
  fs::path normal = root.lexically_normal();
  fs::path wd = working_dir.lexically_normal();
  std::string shown;
  if (inside(wd, normal)) {
    shown = normal.lexically_relative(wd).string();
    if (shown == ".") shown.clear();
  } else {
    shown = root.string();
  }
  while (!shown.empty() && shown.back() == '/' && shown.size() > 1) shown.pop_back();
  std::string dir = root.string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (S_ISREG(st.st_mode)) {
    // For a single file, the relative path is its own name, so a glob without '/' still matches
    // it.
    out.push_back({dir, lossy(shown), lossy(root.filename().native())});
  } else if (S_ISDIR(st.st_mode)) {
    // An empty display gets no prefix; otherwise a '/' is added so entries read "src/a.c".
    walk_dir(dir, shown.empty() || shown == "/" ? lossy(shown) : lossy(shown) + "/", "", stop, out);
  }
  return out;
}

// Converts a buffer that starts with a UTF-16 byte-order mark to UTF-8 in place, dropping the
// mark. Returns false and leaves buf alone when there is no mark.
bool transcode_utf16(std::string& buf) {
  if (buf.size() < 2) return false;
  auto b0 = static_cast<unsigned char>(buf[0]), b1 = static_cast<unsigned char>(buf[1]);
  bool little = b0 == 0xFF && b1 == 0xFE, big = b0 == 0xFE && b1 == 0xFF;
  if (!little && !big) return false;
  auto unit = [&](std::size_t i) -> char32_t {
    auto x = static_cast<unsigned char>(buf[i]), y = static_cast<unsigned char>(buf[i + 1]);
    return little ? (y << 8 | x) : (x << 8 | y);
  };
  std::string out;
  out.reserve(buf.size());
  std::size_t i = 2;
  for (; i + 1 < buf.size(); i += 2) {
    char32_t u = unit(i);
    // A high surrogate followed by a low one is combined: for example, 0xD800 then 0xDC00 gives
    // 0x10000.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < buf.size()) {
      char32_t v = unit(i + 2);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A surrogate that is not part of a pair becomes U+FFFD.
    text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  if (i < buf.size()) text::append_utf8(out, 0xFFFD);  // an odd trailing byte
  buf = std::move(out);
  return true;
}

// Returns the byte offset where cluster number clusters + 1 begins, or the line's size when it has
// no more clusters than that. For example, "ab" with clusters = 1 gives 1.
std::size_t grapheme_prefix(std::string_view line, std::size_t clusters) {
  std::size_t pos = 0, count = 0;
  char32_t prev = 0;
  while (pos < line.size()) {
    std::size_t at = pos;
    char32_t c = text::next_char(line, pos);
    // A character joins the previous cluster when it is in is_extend's ranges, follows a U+200D,
    // or is an LF after a CR. The first character always starts a cluster.
    bool joins = at > 0 && (is_extend(c) || prev == 0x200D || (prev == '\r' && c == '\n'));
    if (!joins) {
      if (count == clusters) return at;
      ++count;
    }
    prev = c;
  }
  return line.size();
}

// Both tools go through make, so both are marked concurrent and both abort at construction if
// their schema fails to load.
Tool glob_tool() { return make("glob", kGlobDescription, kGlobSchema, glob); }
Tool grep_tool() { return make("grep", kGrepDescription, kGrepSchema, grep); }

}  // namespace taskmill::tools
