/*
 * Resolves tool path arguments against the working directory and decides whether they stay inside
 * it. real_target follows links one component at a time, inside compares components, and
 * check_access combines the two to refuse a path that leaves the tree. not_found_hint builds a
 * message naming a nearby directory's entries or a likely path. glob_match_bytes and the lossy
 * helpers deal with patterns and with names that are not valid UTF-8.
 */
#include "taskmill/tools/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "taskmill/base/result.h"
#include "taskmill/base/text.h"

namespace taskmill::tools {

namespace fs = std::filesystem;

// An absolute argument replaces the directory, as std::filesystem's operator/ does: with dir /w,
// "a/b" gives /w/a/b and "/etc/x" stays /etc/x; nothing is normalized here.
fs::path resolve_path(const ToolContext& context, std::string_view argument) {
  return context.dir / fs::path(std::string(argument));
}

// Purely lexical, one component at a time: /w/x is inside /w, but /wx is not, though a
// string-prefix test would say it is.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> real_target(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  // Components still to walk, the next one last; a link's target is pushed in its place.
  std::vector<std::string> pending;
  for (const auto& part : absolute.relative_path()) pending.push_back(part.native());
  std::reverse(pending.begin(), pending.end());
  fs::path at = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    // ".." drops the last part of the path resolved so far, after any link before it was followed:
    // for /w/l/../x with l pointing to /tmp/d, the walk reaches /tmp/d, then /tmp, then /tmp/x. At
    // "/" it stays "/".
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    fs::path next = at / part;
    struct stat st;
    // A part that does not exist (yet) is taken as written: only existing links redirect.
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      at = std::move(next);
      continue;
    }
    // Over 40 links, as in a loop, or an unreadable link yields nullopt, which check_access treats
    // as outside.
    if (++links > 40) return std::nullopt;
    fs::path link = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& p : link.relative_path()) parts.push_back(p.native());
    // A relative target's parts are walked from the link's own directory; an absolute one restarts
    // at "/".
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
    if (link.is_absolute()) at = "/";
  }
  return at;
}

std::optional<Event> check_access(const ToolContext& context, const fs::path& resolved,
                                  std::string_view argument) {
  if (context.file_access == FileAccess::kAnywhere) return std::nullopt;
  std::error_code ec;
  // The root is resolved too, so that its own links compare equal to what real_target returns.
  fs::path root = fs::weakly_canonical(context.dir, ec);
  if (ec) root = context.dir.lexically_normal();
  // Every link is followed and every `..` applied where the kernel would apply it, also past
  // folders that do not exist yet, so neither a link out of the tree nor a `..` after a new
  // folder slips by.
  auto target = real_target(resolved);
  if (target && inside(root, *target)) return std::nullopt;
  return failed(render(context, "path_outside_working_directory",
                       {{"path", std::string(argument)}, {"dir", root.string()}}));
}

std::optional<std::string> directory_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = lossy(it->path().filename().native());
    std::error_code dir_ec;
    if (fs::is_directory(it->path(), dir_ec)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) return std::nullopt;
  std::sort(names.begin(), names.end());
  std::string out;
  // At most 100 sorted names, each directory with a trailing '/', joined by a newline and two
  // spaces and followed by a count of the rest; any listing error gives nullopt instead.
  std::size_t shown = std::min<std::size_t>(names.size(), 100);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) out += "\n  ";
    out += names[i];
  }
  if (names.size() > shown) {
    out += "\n  \u2026 and " + std::to_string(names.size() - shown) + " more";
  }
  return out;
}

std::string not_found_hint(const ToolContext& context, const fs::path& resolved) {
  std::error_code ec;
  fs::path dir = resolved;
  // Walks up to the nearest existing directory; reaching the root without finding one leaves dir
  // empty.
  while (true) {
    if (fs::is_directory(dir, ec)) break;
    if (!dir.has_relative_path() || dir.parent_path() == dir) {
      dir.clear();
      break;
    }
    dir = dir.parent_path();
  }
  if (!dir.empty() && inside(context.dir, dir)) {
    if (auto entries = directory_entries(dir)) {
      return render(context, "path_hint_directory_listed",
                    {{"dir", dir.string()}, {"entries", *entries}});
    }
  }
  // For a path outside the tree, its suffixes are tried under the working directory, longest
  // first: for dir /w and /x/src/a.c that is /x/src/a.c itself, then /w/x/src/a.c, /w/src/a.c and
  // /w/a.c.
  if (!inside(context.dir, resolved)) {
    std::vector<fs::path> parts(resolved.begin(), resolved.end());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      fs::path rest;
      for (std::size_t j = k; j < parts.size(); ++j) rest /= parts[j];
      fs::path candidate = context.dir / rest;
      if (fs::exists(candidate, ec)) {
        return render(context, "path_hint_suggestion",
                      {{"dir", context.dir.string()}, {"suggestion", candidate.string()}});
      }
    }
  }
  return render(context, "path_hint_working_directory", {{"dir", context.dir.string()}});
}

bool glob_match_bytes(std::string_view pattern, std::string_view text) {
  // Greedy with one backtrack point: equivalent to trying each `*` shortest first, in
  // linear space and without recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // '*' matches any run of bytes, slashes included, and '?' any single byte. Example "a*c" on
  // "abcbc": the star first takes "b" and c matches, the pattern then ends with "bc" left over, so
  // the star grows until it covers "bcb" and the final c matches.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "a*" matches "a".
  return p == pattern.size();
}

std::string os_error(int err) { return Error::from_errno(err).display(); }

std::string lossy(std::string_view bytes) { return lossy_prefix(bytes, SIZE_MAX); }

// ASCII bytes are copied as they are, and other bytes go through the text helpers. limit is
// checked before each character, so the output can pass it by the bytes of its last character.
std::string lossy_prefix(std::string_view bytes, std::size_t limit) {
  std::string out;
  out.reserve(std::min(bytes.size(), limit));
  for (std::size_t i = 0; i < bytes.size() && out.size() < limit;) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    text::append_utf8(out, text::next_char(bytes, i));
  }
  return out;
}

}  // namespace taskmill::tools
