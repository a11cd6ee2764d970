/*
 * Turns a glob into an anchored regular expression one character at a time, and wraps the compiled
 * regex in a GlobFilter that tests either a relative path or a bare file name. compile first
 * strips a leading '!', which makes admits invert the result. It then decides whether to test
 * whole paths from whether the glob contains '/', and only after that drops a leading '/'. Plain
 * characters go through literal(), which leaves letters, digits, '_', '/', '<', '>' and bytes of
 * 0x80 and above unescaped and puts '\' before everything else.
 */
#include "taskmill/tools/glob_filter.h"

#include <cctype>

namespace taskmill::tools {

namespace {

// Escaped, `<` and `>` would be word assertions in the regex dialect; bare, they are plain.
void literal(std::string& out, char c) {
  // Bytes of 0x80 and above pass unescaped, so multi-byte UTF-8 sequences reach the regex whole.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u) || c == '_' || c == '/' || c == '<' || c == '>') {
    out.push_back(c);
  } else {
    out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

Result<std::string> translate_glob(std::string_view glob) {
  auto error = [&](std::string_view what) {
    return fail(
        Error::message("error parsing glob '" + std::string(glob) + "': " + std::string(what)));
  };
  // The pattern is anchored at both ends: here with '^', and with '$' after the loop.
  std::string out = "^";
  int depth = 0;  // inside braces
  const std::size_t n = glob.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = glob[i];
    switch (c) {
      case '*': {
        // "**" is special only as a whole path segment. In "a**b" each star becomes "[^/]*" on its
        // own, so neither crosses a '/'.
        if (i + 1 < n && glob[i + 1] == '*') {
          bool starts_segment = i == 0 || glob[i - 1] == '/';
          bool ends_segment = i + 2 == n || glob[i + 2] == '/';
          if (starts_segment && ends_segment) {
            if (i + 2 == n) {
              out += i == 0 ? ".*" : ".*";  // "a/**": everything below a/
            } else {
              out += "(?:.*/)?";  // "**/": any number of leading directories
              ++i;                // the "/" is part of the form
            }
            // This increment skips the second '*'; the loop's own increment then moves past the
            // form.
            ++i;
            break;
          }
        }
        out += "[^/]*";
        break;
      }
      case '?':
        out += "[^/]";
        break;
      case '[': {
        std::size_t j = i + 1;
        std::string cls = "[";
        // Both '!' and '^' negate the class.
        if (j < n && (glob[j] == '!' || glob[j] == '^')) {
          cls += '^';
          ++j;
        }
        bool first = true;
        bool closed = false;
        for (; j < n; ++j) {
          char d = glob[j];
          // A ']' directly after the opening or the negation is a member, so "[]a]" holds ']' and
          // 'a'.
          if (d == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A '-' right before ']' is a plain member, so "[a-]" holds 'a' and '-'. A reversed
          // range such as "[z-a]" is rejected instead.
          if (j + 2 < n && glob[j + 1] == '-' && glob[j + 2] != ']') {
            char hi = glob[j + 2];
            if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(d)) {
              return error(std::string("invalid range; '") + d + "' > '" + hi + "'");
            }
            literal(cls, d);
            cls += '-';
            literal(cls, hi);
            j += 2;
            continue;
          }
          // `&&`, `~~` and `--` between members are set operations in the regex dialect.
          if (d == '\\' || d == '[' || d == ']' || d == '^' || d == '-' || d == '&' || d == '~') {
            cls += '\\';
          }
          cls += d;
        }
        if (!closed) return error("unclosed character class; missing ']'");
        out += cls + "]";
        // j sits on the closing ']'; the loop's increment moves past it.
        i = j;
        break;
      }
      case '{':
        // Only one level of braces is accepted, which lets the whole alternation be one
        // non-capturing group.
        if (depth > 0) return error("nested alternate groups are not allowed");
        ++depth;
        out += "(?:";
        break;
      case '}':
        if (depth == 0)
          return error("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        --depth;
        out += ")";
        break;
      // A comma is an alternative separator only inside braces; elsewhere it is a plain character.
      case ',':
        if (depth > 0) {
          out += "|";
        } else {
          literal(out, c);
        }
        break;
      case '\\':
        if (i + 1 == n) return error("dangling '\\'");
        // The escaped character goes through literal(), so "\*" matches a star and nothing more.
        literal(out, glob[++i]);
        break;
      default:
        literal(out, c);
    }
  }
  if (depth > 0)
    return error("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
  out += "$";
  return out;
}

Result<GlobFilter> GlobFilter::compile(std::string_view glob) {
  bool negated = !glob.empty() && glob[0] == '!';
  if (negated) glob.remove_prefix(1);
  // Computed before the leading '/' is dropped, so "/foo" still tests the whole relative path.
  bool whole_path = glob.find('/') != std::string_view::npos;
  // A leading "/" anchors at the root, which is where paths are matched from anyway.
  if (!glob.empty() && glob[0] == '/') glob.remove_prefix(1);
  auto pattern = translate_glob(glob);
  if (!pattern) return fail(pattern.error());
  // dot_matches_newline lets the ".*" produced by "**" also cross newline bytes in names.
  auto regex = Regex::compile(*pattern, RegexOptions{.dot_matches_newline = true});
  if (!regex) {
    return fail(Error::message("error parsing glob '" + std::string(glob) +
                               "': " + regex.error().display()));
  }
  return GlobFilter(std::move(*regex), negated, whole_path);
}

bool GlobFilter::admits(std::string_view relative_path, std::string_view file_name) const {
  // A glob with '/' tests the path relative to the search root; one without tests only the name,
  // at any depth.
  bool hit = regex_.is_match(whole_path_ ? relative_path : file_name);
  // XOR with negated_: "!*.rs" admits exactly the files "*.rs" would reject.
  return hit != negated_;
}

}  // namespace taskmill::tools
