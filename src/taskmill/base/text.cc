/*
 * Decodes, counts, trims, quotes and repairs UTF-8 text, with next_char as the shared decoder. It
 * turns any bad byte into a one-byte U+FFFD, so every walk moves forward and keeps invalid bytes
 * in place. trim, trim_start, char_count, truncate_chars, compact_whitespace, debug_quote and
 * invalid_utf8_at all loop on it. to_valid_utf8 instead checks lead and second-byte ranges itself,
 * so that a whole maximal invalid subpart becomes one U+FFFD. The ASCII helpers fold only A to Z
 * and feed normalise_tool_name.
 */
#include "taskmill/base/text.h"

#include <cstdio>

namespace taskmill::text {

// Callers must keep pos < s.size(), because the lead byte is read unchecked. For C3 A9, the lead
// matches 110xxxxx, so len is 2 and cp is 0x03; the next byte makes cp (3<<6)|0x29 = 0xE9, which
// is at least min 0x80, so pos advances by two.
char32_t next_char(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms. C0 AF decodes to 0x2F, which is below 0x80, so it yields U+FFFD
  // one byte long; AF then fails every lead test and becomes a second U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return cp;
}

// The width is chosen by value alone. For example, U+2026 is below 0x10000, so it is written as E2
// 80 A6.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_whitespace(char32_t c) {
  // The White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(next_char(s, next))) break;
    begin = next;
  }
  // The end is found from the back, so a long text costs its trailing blanks, not its length.
  // A lead byte is never a continuation byte, so a forward scan lands on the same characters.
  std::size_t end = s.size();
  // Steps back over at most three continuation bytes, and never before begin, to find a candidate
  // lead. For "a" E3 80 80, start moves from 3 to 1, the decode ends at 4 == end, U+3000 is blank,
  // and end becomes 1.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    std::size_t pos = start;
    char32_t c = next_char(s, pos);
    // A sequence that does not end exactly at `end` leaves an invalid byte last: not blank.
    if (pos != end || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    if (!is_unicode_whitespace(next_char(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Each next_char call advances at least one byte, so the loop ends. Each invalid byte counts
  // once, so E2 82 counts as 2.
  for (std::size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::string truncate_chars(std::string_view s, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < s.size(); ++n) next_char(s, pos);
  // Reaching the end exactly adds no ellipsis. A max_chars of 0 on non-empty text returns just
  // "…".
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "\u2026";
}

std::string compact_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = next_char(s, pos);
    // Wider than is_unicode_whitespace: every code point up to U+0020 and all of U+007F..U+009F
    // also count as blank.
    bool blank = c <= 0x20 || (c >= 0x7F && c <= 0x9F) || is_unicode_whitespace(c);
    if (blank) {
      // Only set once something is written, so leading runs vanish. A trailing run is never
      // flushed because nothing follows it.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    // Copies the source bytes rather than re-encoding, so an invalid byte decoded as U+FFFD is
    // kept as its original byte.
    out.append(s.substr(start, pos - start));
  }
  return out;
}

namespace {

// Characters shown escaped besides the named escapes: control characters, separators other
// than the plain space, and the invisible format characters.
bool shown_escaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t c = next_char(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (shown_escaped(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(s.substr(start, pos - start));
        }
    }
  }
  return out + "\"";
}

bool valid_utf8(std::string_view s) { return invalid_utf8_at(s) == std::string_view::npos; }

std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    // next_char gives U+FFFD one byte long for a bad sequence; a real U+FFFD takes three.
    if (next_char(s, pos) == 0xFFFD && pos - start != 3) return start;
  }
  return std::string_view::npos;
}

std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    // Leads C0, C1 and F5..FF fall to the else branch as one U+FFFD each. The narrowed second-byte
    // bounds reject overlong E0 and F0 forms, ED surrogates, and F4 values past U+10FFFF.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lower = 0xA0;
      if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lower = 0x90;
      if (b == 0xF4) upper = 0x8F;
    } else {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      const unsigned char c = s[j];
      const unsigned char lo = got == 0 ? lower : 0x80;
      const unsigned char hi = got == 0 ? upper : 0xBF;
      if (c < lo || c > hi) break;
      ++j;
      ++got;
    }
    // A valid but incomplete prefix is consumed whole and i resumes at the byte that broke it, so
    // E2 82 'a' gives one U+FFFD and then 'a'. ED A0 80 fails at A0, so each of its three bytes
    // becomes its own U+FFFD.
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i = j;
  }
  return out;
}

// Bytes at or above 0x80 are never changed, so UTF-8 sequences pass through intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string normalise_tool_name(std::string_view name) {
  std::string out = ascii_lower(trim(name));
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  // The size check keeps a name that is exactly "_tool" unchanged. Trimming comes before lowering,
  // and inner spaces stay: " Web-Search " becomes "web_search".
  if (out.size() > 5 && out.ends_with("_tool")) out.resize(out.size() - 5);
  return out;
}

}  // namespace taskmill::text
