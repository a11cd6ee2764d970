/*
 * Keeps a knowledge store: a directory D of Markdown pages with front matter, an index.md that
 * links them, and an in-memory index of slug, description and relative path. open creates D/pages,
 * then, under an inter-process lock on D, either migrates a legacy memory.jsonl into one page or
 * rebuilds the index by walking D. save, remove and clear take write_mutex_ and then the directory
 * lock, write page files and index.md, and only then swap the in-memory index under index_mutex_.
 * Readers hold index_mutex_ only to copy or render the index, and read page files outside it.
 */
#include "taskmill/knowledge/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "taskmill/base/clock.h"
#include "taskmill/base/fs.h"
#include "taskmill/base/json.h"
#include "taskmill/base/text.h"
#include "taskmill/prompts/builtin.h"
#include "taskmill/prompts/template.h"

namespace taskmill::knowledge {

namespace fsys = std::filesystem;

// ---------------------------------------------------------------------------------------
// Errors

KnowledgeError KnowledgeError::invalid_input(std::string message) {
  return KnowledgeError(Kind::kInvalidInput, std::move(message), ErrorCode::kInvalidArgument);
}

KnowledgeError KnowledgeError::page_not_found(std::string_view slug) {
  return KnowledgeError(Kind::kPageNotFound, "Page `" + std::string(slug) + "` not found",
                        ErrorCode::kNotFound);
}

// Keeps the underlying error's code and errno, so callers can still tell not-found from permission
// failures; the context, when given, is prefixed with ": ".
KnowledgeError KnowledgeError::io(std::string_view context, const Error& io_error) {
  std::string text =
      context.empty() ? io_error.display() : std::string(context) + ": " + io_error.display();
  return KnowledgeError(Kind::kIo, std::move(text), io_error.code(), io_error.os_errno());
}

std::string_view KnowledgeError::reason() const {
  switch (kind_) {
    case Kind::kInvalidInput:
      return "invalid_input";
    case Kind::kPageNotFound:
      return "page_not_found";
    case Kind::kIo:
      return "io";
  }
  // Reached only for a kind_ value outside the three enumerators.
  return "io";
}

namespace {

std::unexpected<KnowledgeError> refuse(std::string message) {
  return std::unexpected(KnowledgeError::invalid_input(std::move(message)));
}

std::unexpected<KnowledgeError> io_failure(std::string_view context, const Error& error) {
  return std::unexpected(KnowledgeError::io(context, error));
}

// Treats the error_code's numeric value as an errno.
Error error_of(const std::error_code& ec) { return Error::from_errno(ec.value()); }

// Line feed, carriage return, vertical tab, form feed, NEL, and the Unicode line and
// paragraph separators: anything a reader may take for the end of a line.
bool has_line_break(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // next_char advances pos past one whole character, so multi-byte separators such as U+2028 are
    // matched as code points.
    char32_t cp = text::next_char(s, pos);
    if (cp == U'\n' || cp == U'\r' || cp == U'\v' || cp == U'\f' || cp == 0x85 || cp == 0x2028 ||
        cp == 0x2029) {
      return true;
    }
  }
  return false;
}

// Separator only between parts: {"a","b"} with ", " gives "a, b"; an empty vector gives "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// An advisory lock on the store directory that serialises file changes between processes
// (threads of one process are already serialised by the write lock). Best effort: when the
// directory cannot be opened the change goes ahead and its own writes report the problem.
class DirectoryLock {
 public:
  // If the open fails, fd_ stays -1, no lock is held, and the destructor does nothing.
  explicit DirectoryLock(const fsys::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Retries only when a signal interrupts the wait; any other flock error leaves the directory
    // unlocked.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the epoch to 0000-03-01 so the leap day ends the year; eras are 400-year cycles of
  // 146097 days. Trace for z=0: z=719468, era=4, doe=135080, yoe=369, y=1969, doy=306, mp=10, d=1,
  // m=1, then y becomes 1970.
  z += 719468;
  // Floors the division for negative day counts, so dates before year 0 land in the right era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// ---------------------------------------------------------------------------------------
// Collecting pages

// The slug a file under D stands for, from its path relative to D without ".md".
std::optional<std::string> slug_of_relative(std::string relative_stem) {
  // A backslash-separated path gives the same slug as a slash-separated one.
  std::replace(relative_stem.begin(), relative_stem.end(), '\\', '/');
  std::string_view rest = relative_stem;
  // Only one leading "pages/" is dropped, so D/foo.md and D/pages/foo.md claim the same slug
  // "foo".
  if (rest.starts_with("pages/")) rest.remove_prefix(6);
  // "/" is not alphanumeric, so "Notes/Setup Guide" becomes "notes-setup-guide".
  auto slug = normalize_slug(rest);
  if (!slug) return std::nullopt;
  return std::move(*slug);
}

// Walks D depth-first, names sorted in byte order within each directory so that the file
// that wins a slug does not depend on the file system. Symbolic links to directories are not
// followed, which also rules out cycles; the walk keeps its own stack, so depth costs no
// native stack. A page file or subfolder that cannot be read is left out: one bad file must
// not make the whole store (and every agent using it) unusable.
KnowledgeResult<std::vector<IndexEntry>> collect_pages(const fsys::path& dir) {
  std::vector<IndexEntry> out;
  std::set<std::string, std::less<>> seen;
  std::error_code ec;
  // A missing D yields an empty list, not an error.
  if (!fsys::exists(dir, ec)) return out;

  struct Level {
    std::string relative;  // "" for D itself, else "a/b"
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  // Returns one directory's names, sorted. An error at D itself fails the collection; an error in
  // a subfolder only skips that subfolder.
  auto list = [&](const std::string& relative) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    std::error_code lec;
    fsys::path full = relative.empty() ? dir : dir / relative;
    fsys::directory_iterator it(full, lec);
    if (lec) return fail(error_of(lec));
    for (fsys::directory_iterator end; it != end; it.increment(lec)) {
      if (lec) return fail(error_of(lec));
      names.push_back(it->path().filename().string());
    }
    if (lec) return fail(error_of(lec));
    std::sort(names.begin(), names.end());
    return names;
  };

  auto top = list("");
  if (!top) return io_failure("", top.error());
  std::vector<Level> stack;
  stack.push_back(Level{"", std::move(*top), 0});
  while (!stack.empty()) {
    // The reference is not used after the push_back below, which may reallocate the stack.
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    std::string name = level.names[level.next++];
    std::string relative = level.relative.empty() ? name : level.relative + "/" + name;
    fsys::path full = dir / relative;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is neither walked nor,
    // failing the checks below, read as a page.
    auto link_status = fsys::symlink_status(full, sec);
    if (sec) continue;
    if (fsys::is_directory(link_status)) {
      auto names = list(relative);
      if (names) stack.push_back(Level{relative, std::move(*names), 0});
      continue;
    }
    // status follows links, so a link to a regular .md file does count as a page.
    if (!fsys::is_regular_file(fsys::status(full, sec)) || sec) continue;
    // A file named just ".md" is skipped, as are index.md and log.md at any depth.
    if (!name.ends_with(".md") || name.size() <= 3 || name == "index.md" || name == "log.md")
      continue;
    auto slug = slug_of_relative(relative.substr(0, relative.size() - 3));
    // The first file in walk order wins a slug. At D's top level "foo.md" sorts before "pages", so
    // D/foo.md beats D/pages/foo.md.
    if (!slug || seen.contains(*slug)) continue;
    auto text = fs::read_file(full);
    // An unreadable file or one that is not valid UTF-8 is skipped silently.
    if (!text || !text::valid_utf8(*text)) continue;
    ParsedPage parsed = parse_page(*text);
    std::string description =
        parsed.description.empty() ? extract_h1_summary(parsed.content) : parsed.description;
    // The slug is recorded only after the file reads, so a later file with the same slug can still
    // take it.
    seen.insert(*slug);
    out.push_back(IndexEntry{std::move(*slug), std::move(description), std::move(relative)});
  }
  return out;
}

KnowledgeResult<std::vector<IndexEntry>> rebuild_index_from_pages(const fsys::path& dir) {
  auto entries = collect_pages(dir);
  if (!entries) return entries;
  std::stable_sort(entries->begin(), entries->end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.slug < b.slug; });
  // With no pages found, index.md is not written and any existing one stays as it is.
  if (!entries->empty()) {
    if (auto w = fs::write_atomic(dir / "index.md", render_index_file(*entries)); !w) {
      return io_failure("", w.error());
    }
  }
  return entries;
}

// Turns the legacy notes file into one page and moves it aside. Neither an existing page nor
// an earlier moved-aside file is ever overwritten: each takes the first free name.
KnowledgeResult<std::vector<IndexEntry>> migrate_memory_jsonl(const fsys::path& dir) {
  const fsys::path legacy = dir / "memory.jsonl";
  auto text = fs::read_file(legacy);
  if (!text) return io_failure("", text.error());
  std::vector<std::string> notes;
  // A line counts only if it is a JSON object with a non-empty string "content" and an unsigned
  // "added_at". added_at is checked but not kept; other lines are dropped silently.
  fs::for_each_line(*text, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (line.empty()) return;
    auto value = parse_json(line);
    if (!value || !value->is_object()) return;
    auto content = read_string(*value, "content");
    auto added_at = read_u64(*value, "added_at");
    if (!content || !added_at || content->empty()) return;
    notes.push_back(std::move(*content));
  });

  std::vector<IndexEntry> index;
  if (!notes.empty()) {
    // If this walk fails, taken stays empty and only the file-exists check below guards against a
    // clash.
    auto existing = collect_pages(dir);
    std::set<std::string, std::less<>> taken;
    if (existing) {
      for (const auto& e : *existing) taken.insert(e.slug);
    }
    std::string slug = "legacy-notes";
    std::error_code ec;
    // Tries "legacy-notes", then "legacy-notes-2", "-3" and so on. It checks both slugs already
    // claimed anywhere under D and a file at pages/<slug>.md.
    for (int n = 2; taken.contains(slug) || fsys::exists(page_path(dir, slug), ec); ++n) {
      slug = "legacy-notes-" + std::to_string(n);
    }
    std::vector<std::string> lines;
    for (const auto& note : notes) lines.push_back("- " + note);
    Page page;
    page.slug = slug;
    page.kind = std::string(kDefaultKind);
    page.description = "Migrated from memory.jsonl (" + std::to_string(notes.size()) + " entries)";
    page.content = "# Legacy Notes\n\n" + join(lines, "\n");
    if (auto w = fs::write_atomic(page_path(dir, slug), render_page(page, now_millis())); !w) {
      return io_failure("", w.error());
    }
    // The returned index and the index.md written below list only this migrated page; with no
    // usable notes, both are empty.
    index.push_back(IndexEntry{slug, page.description, "pages/" + slug + ".md"});
  }
  if (auto w = fs::write_atomic(dir / "index.md", render_index_file(index)); !w) {
    return io_failure("", w.error());
  }
  fsys::path target = dir / "memory.jsonl.migrated";
  std::error_code ec;
  // symlink_status makes even a dangling link occupy a name.
  for (int n = 2; fsys::exists(fsys::symlink_status(target, ec)); ++n) {
    target = dir / ("memory.jsonl.migrated." + std::to_string(n));
  }
  // Renamed only after the page and index are written, so an earlier failure leaves memory.jsonl
  // in place for a later open to migrate.
  if (::rename(legacy.c_str(), target.c_str()) != 0) {
    return io_failure("", Error::from_errno(errno));
  }
  return index;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Texts

KnowledgeResult<std::string> normalize_slug(std::string_view input) {
  // ASCII letters are lowercased and digits kept; every other byte becomes a hyphen, runs of
  // hyphens collapse, and leading and trailing hyphens go. For example, "  Hello, World!" becomes
  // "hello-world".
  std::string out;
  out.reserve(input.size());
  for (char raw : input) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    // Every byte of a non-ASCII character becomes "-"; the runs collapse below, so the
    // result is the same as mapping each character.
    char mapped = keep ? c : '-';
    // Dropping a hyphen while out is empty removes leading hyphens.
    if (mapped == '-' && (out.empty() || out.back() == '-')) continue;
    out.push_back(mapped);
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return refuse("Slug must not be empty");
  // Cuts at the last hyphen at or before index kMaxSlugLength-1, so no word is split. With no
  // hyphen in range, it cuts hard at kMaxSlugLength.
  if (out.size() > kMaxSlugLength) {
    auto cut = out.rfind('-', kMaxSlugLength - 1);
    out.resize(cut == std::string::npos ? kMaxSlugLength : cut);
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.empty()) return refuse("Slug must not be empty");
  }
  return out;
}

// Front matter is recognized only when the text, after leading whitespace, starts with "---" and a
// later line starts with "---". Otherwise the whole untrimmed text becomes content, with the
// default kind.
ParsedPage parse_page(std::string_view text) {
  ParsedPage page;
  page.kind = std::string(kDefaultKind);
  std::string_view rest = text::trim_start(text);
  std::size_t close = std::string_view::npos;
  if (rest.starts_with("---")) close = rest.find("\n---", 3);
  if (close == std::string_view::npos) {
    page.content = std::string(text);
    return page;
  }
  std::string_view front = rest.substr(3, close - 3);
  // Skips the four characters "\n---" and then one newline, so content starts on the line after
  // the closing marker.
  std::string_view content = rest.substr(close + 4);
  if (content.starts_with('\n')) content.remove_prefix(1);
  page.content = std::string(content);

  std::string kind;
  // Keys are matched by prefix on trimmed lines, and a later line overrides an earlier one.
  // "summary:" sets the same field as "description:". Other keys, such as timestamp, are ignored.
  fs::for_each_line(front, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    auto value_after = [&](std::string_view key) -> std::optional<std::string_view> {
      if (!line.starts_with(key)) return std::nullopt;
      return text::trim(line.substr(key.size()));
    };
    if (auto v = value_after("type:")) {
      kind = std::string(*v);
    } else if (auto d = value_after("description:")) {
      page.description = std::string(*d);
    } else if (auto s = value_after("summary:")) {
      page.description = std::string(*s);
    } else if (auto t = value_after("tags:")) {
      // Brackets are stripped, then the list is split on commas and trimmed, with empty pieces
      // dropped: "[a, b,,c]" gives a, b, c. A second tags line replaces the first.
      std::string_view list = *t;
      while (list.starts_with('[')) list.remove_prefix(1);
      while (list.ends_with(']')) list.remove_suffix(1);
      page.tags.clear();
      std::size_t pos = 0;
      for (;;) {
        auto comma = list.find(',', pos);
        std::string_view piece = text::trim(list.substr(
            pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (!piece.empty()) page.tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    }
  });
  // An empty or absent type falls back to the default kind.
  page.kind = kind.empty() ? std::string(kDefaultKind) : kind;
  return page;
}

// Milliseconds are truncated to whole seconds and printed as UTC ISO-8601, so 86400000 gives
// "1970-01-02T00:00:00Z".
std::string format_timestamp(std::uint64_t millis) {
  std::uint64_t seconds = millis / 1000;
  std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  std::uint64_t rem = seconds % 86400;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year),
                month, day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                static_cast<unsigned>(rem % 60));
  return buf;
}

// Writes the keys that parse_page reads back, plus a timestamp that parse_page ignores. The tags
// line is written only when there are tags.
std::string render_page(const Page& page, std::uint64_t now) {
  std::string out = "---\ntype: " + page.kind + "\ndescription: " + page.description +
                    "\ntimestamp: " + format_timestamp(now);
  if (!page.tags.empty()) out += "\ntags: [" + join(page.tags, ", ") + "]";
  out += "\n---\n";
  out += page.content;
  out += "\n";
  return out;
}

// Builds the prompt form of the index: one "- **slug**: description" line per entry, with no
// trailing newline. get_index's budget below counts lines of exactly this shape.
std::string render_index(const std::vector<IndexEntry>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += "\n";
    out += "- **" + entries[i].slug + "**: " + entries[i].description;
  }
  return out;
}

// Builds the index.md form: each entry is a Markdown link to its path relative to D, and every
// line ends with a newline.
std::string render_index_file(const std::vector<IndexEntry>& entries) {
  std::string out;
  for (const auto& e : entries)
    out += "* [" + e.slug + "](" + e.path + ") - " + e.description + "\n";
  return out;
}

// Finds the first line that starts with "# " after trimming. "## x" does not match, because it
// lacks "# " at its start.
std::string extract_h1_summary(std::string_view content) {
  std::optional<std::string> found;
  fs::for_each_line(content, [&](std::string_view raw) {
    if (found) return;
    std::string_view line = text::trim(raw);
    if (line.starts_with("# ")) found = std::string(text::trim(line.substr(2)));
  });
  return found ? *found : std::string("(no summary)");
}

fsys::path page_path(const fsys::path& dir, std::string_view slug) {
  return dir / "pages" / (std::string(slug) + ".md");
}

// "pages" selects the singular wording when exactly one page is left out.
std::string index_truncated_note(std::size_t remaining, std::string_view path) {
  // The plain renderer on the built-in text: the note is part of the store, not of a Mill,
  // so a host's override does not reach it.
  return prompts::render_template_values(prompts::builtin("knowledge_index_truncated"),
                                         {{"remaining", std::to_string(remaining)},
                                          {"pages", remaining == 1 ? "page is" : "pages are"},
                                          {"path", std::string(path)}});
}

// ---------------------------------------------------------------------------------------
// Knowledge

KnowledgeResult<KnowledgeRef> Knowledge::open(fsys::path directory) {
  std::error_code ec;
  // Also creates D itself, so the lock below has a directory to open.
  fsys::create_directories(directory / "pages", ec);
  if (ec) return io_failure("", error_of(ec));
  KnowledgeResult<std::vector<IndexEntry>> index;
  {
    // Another process may be migrating the same legacy file: look again under the lock.
    DirectoryLock lock(directory);
    // A dangling link named memory.jsonl also triggers migration; the read in migrate_memory_jsonl
    // then fails.
    if (fsys::exists(fsys::symlink_status(directory / "memory.jsonl", ec))) {
      index = migrate_memory_jsonl(directory);
    } else {
      index = rebuild_index_from_pages(directory);
    }
  }
  if (!index) return std::unexpected(index.error());
  return KnowledgeRef(new Knowledge(std::move(directory), std::move(*index)));
}

// If the rendered index exceeds the limit, it keeps leading entries while their lines plus the
// truncation note fit. The budget matches the output exactly: each line plus one, plus the note
// plus one, equals the lines joined by "\n" plus "\n\n" plus the note. For example, with limit
// 100, a note of 60 and lines of 20, the budget runs 61, 82, then 103, so one line is kept.
std::string Knowledge::get_index() const {
  MutexLock lock(index_mutex_);
  std::string full = render_index(index_);
  std::size_t limit = get_index_char_limit();
  if (full.size() <= limit) return full;

  std::error_code ec;
  // Makes the note name an absolute path; if that fails, it falls back to directory_ as given.
  fsys::path absolute = fsys::canonical(directory_, ec);
  if (ec) absolute = directory_;
  std::string path = (absolute / "index.md").string();

  // The budget is sized with the note for the full count, and the final note's smaller count is
  // never longer. So the result stays within the limit unless the note alone exceeds it.
  std::size_t budget = index_truncated_note(index_.size(), path).size() + 1;
  std::vector<std::string> kept;
  for (const auto& e : index_) {
    std::string line = "- **" + e.slug + "**: " + e.description;
    budget += line.size() + 1;
    if (budget > limit) break;
    kept.push_back(std::move(line));
  }
  std::string note = index_truncated_note(index_.size() - kept.size(), path);
  if (kept.empty()) return note;
  return join(kept, "\n") + "\n\n" + note;
}

std::string Knowledge::full_index() const {
  MutexLock lock(index_mutex_);
  return render_index(index_);
}

// Reports the rendered length, the limit and the entry count.
IndexUsage Knowledge::index_usage() const {
  MutexLock lock(index_mutex_);
  return IndexUsage{render_index(index_).size(), get_index_char_limit(), index_.size()};
}

// Returns a copy, so callers may edit it without holding index_mutex_.
std::vector<IndexEntry> Knowledge::entries() const {
  MutexLock lock(index_mutex_);
  return index_;
}

void Knowledge::replace_index(std::vector<IndexEntry> index) {
  MutexLock lock(index_mutex_);
  index_ = std::move(index);
}

// Removes only the .md entries directly in pages/ that are not directories, plus index.md. Pages
// elsewhere under D stay on disk and are found again by the next open.
KnowledgeResult<void> Knowledge::clear() {
  MutexLock write(write_mutex_);
  DirectoryLock lock(directory_);
  std::error_code ec;
  fsys::path pages = directory_ / "pages";
  if (fsys::exists(pages, ec)) {
    fsys::directory_iterator it(pages, ec);
    if (ec) return io_failure("Failed to list pages", error_of(ec));
    std::vector<fsys::path> doomed;
    for (fsys::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return io_failure("Failed to list pages", error_of(ec));
      std::error_code sec;
      if (it->path().extension() == ".md" && !fsys::is_directory(it->symlink_status(sec))) {
        doomed.push_back(it->path());
      }
    }
    if (ec) return io_failure("Failed to list pages", error_of(ec));
    for (const auto& p : doomed) {
      // remove returns false with no error when the file is already gone, which is tolerated. On a
      // real error, files removed before it stay removed while the in-memory index is unchanged.
      if (!fsys::remove(p, ec) && ec) return io_failure("Failed to remove page file", error_of(ec));
    }
  }
  fsys::path index_file = directory_ / "index.md";
  if (fsys::exists(fsys::symlink_status(index_file, ec))) {
    if (!fsys::remove(index_file, ec) && ec)
      return io_failure("Failed to remove index", error_of(ec));
  }
  replace_index({});
  return {};
}

KnowledgeResult<void> Knowledge::save(const Page& page) {
  // All validation happens before any lock is taken, so a refused page writes nothing.
  auto slug = normalize_slug(page.slug);
  if (!slug) return std::unexpected(slug.error());
  std::string description(text::trim(page.description));
  if (description.empty()) return refuse("Description must not be empty");
  // A line break would end the front-matter line early and put text of the model's choosing
  // on lines of its own, both in the page file and in every system prompt through the index.
  if (has_line_break(description)) return refuse("Description must not contain a line break");
  if (text::trim(page.content).empty()) return refuse("Content must not be empty");
  std::string kind(text::trim(page.kind));
  if (kind.empty()) kind = std::string(kDefaultKind);
  if (has_line_break(kind)) return refuse("Kind must not contain a line break");
  for (const auto& tag : page.tags) {
    if (has_line_break(tag)) return refuse("Tag must not contain a line break");
  }

  // Writers lock write_mutex_ first; entries() and replace_index take index_mutex_ only briefly
  // inside it.
  MutexLock write(write_mutex_);
  // The copy is installed only after both writes succeed. If the index write fails, the page file
  // may already be rewritten while the in-memory index is unchanged.
  std::vector<IndexEntry> copy = entries();
  // A page already indexed is rewritten where its file is, wherever that is under D: writing
  // it anywhere else would leave the old file to win the slug again at the next open.
  std::string path = "pages/" + *slug + ".md";
  auto it =
      std::find_if(copy.begin(), copy.end(), [&](const IndexEntry& e) { return e.slug == *slug; });
  if (it != copy.end()) {
    // Only the description is refreshed in the index entry; its path stays where the page was
    // found.
    it->description = description;
    path = it->path;
  } else {
    copy.push_back(IndexEntry{*slug, description, path});
  }

  Page stored{*slug, kind, description, page.content, page.tags};
  // The inter-process lock covers only the file writes.
  DirectoryLock lock(directory_);
  if (auto w = fs::write_atomic(directory_ / path, render_page(stored, now_millis())); !w) {
    return io_failure("Failed to write page", w.error());
  }
  if (auto w = fs::write_atomic(directory_ / "index.md", render_index_file(copy)); !w) {
    return io_failure("Failed to write index", w.error());
  }
  replace_index(std::move(copy));
  return {};
}

// An unknown slug returns page_not_found with nothing touched. A page whose file is already
// missing is still dropped from the index.
KnowledgeResult<void> Knowledge::remove(std::string_view given) {
  auto slug = normalize_slug(given);
  if (!slug) return std::unexpected(slug.error());
  MutexLock write(write_mutex_);
  std::vector<IndexEntry> copy = entries();
  auto it =
      std::find_if(copy.begin(), copy.end(), [&](const IndexEntry& e) { return e.slug == *slug; });
  if (it == copy.end()) return std::unexpected(KnowledgeError::page_not_found(*slug));
  fsys::path file = directory_ / it->path;
  copy.erase(it);

  DirectoryLock lock(directory_);
  std::error_code ec;
  if (fsys::exists(fsys::symlink_status(file, ec))) {
    if (!fsys::remove(file, ec) && ec)
      return io_failure("Failed to remove page file", error_of(ec));
  }
  if (auto w = fs::write_atomic(directory_ / "index.md", render_index_file(copy)); !w) {
    return io_failure("Failed to write index", w.error());
  }
  replace_index(std::move(copy));
  return {};
}

// The path is looked up under index_mutex_ and the file read outside it. A slug not in the index
// falls back to pages/<slug>.md, so a file added since open can still be read.
KnowledgeResult<Page> Knowledge::get_page(std::string_view given) const {
  auto slug = normalize_slug(given);
  if (!slug) return std::unexpected(slug.error());
  fsys::path file;
  {
    MutexLock lock(index_mutex_);
    auto it = std::find_if(index_.begin(), index_.end(),
                           [&](const IndexEntry& e) { return e.slug == *slug; });
    file = it != index_.end() ? directory_ / it->path : page_path(directory_, *slug);
  }
  std::error_code ec;
  // Any exists failure, including an error in ec, is reported as page not found.
  if (!fsys::exists(file, ec)) return std::unexpected(KnowledgeError::page_not_found(*slug));
  std::string context = "Failed to read page `" + *slug + "`";
  auto text = fs::read_file(file);
  if (!text) return io_failure(context, text.error());
  if (!text::valid_utf8(*text))
    return io_failure(context, Error::io("stream did not contain valid UTF-8"));
  ParsedPage parsed = parse_page(*text);
  return Page{*slug, std::move(parsed.kind), std::move(parsed.description),
              std::move(parsed.content), std::move(parsed.tags)};
}

// Snapshots the slugs, then reads each page. The first failed read fails the whole call, including
// a page_not_found for a page removed after the snapshot.
KnowledgeResult<std::vector<Page>> Knowledge::get_all() const {
  std::vector<std::string> slugs;
  {
    MutexLock lock(index_mutex_);
    for (const auto& e : index_) slugs.push_back(e.slug);
  }
  std::vector<Page> pages;
  for (const auto& slug : slugs) {
    auto page = get_page(slug);
    if (!page) return std::unexpected(page.error());
    pages.push_back(std::move(*page));
  }
  return pages;
}

}  // namespace taskmill::knowledge
