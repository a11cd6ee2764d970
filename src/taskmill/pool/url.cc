/*
 * Splits a PostgreSQL connection text, either a postgres(ql):// URL or a libpq key=value string,
 * into the pool name it carries and the connection info without that `pool` entry. It also masks
 * passwords in such texts for messages. Both forms are first scanned into Pair spans by byte
 * position: query_pairs for URLs, keyword_pairs for key=value. The text is then rebuilt by copying
 * what lies between the spans to cut or replace. When no pool is named, parse_pool_url falls back
 * to kDefaultPoolName and checks the name, and every error it builds passes the text through
 * redact_url.
 */
#include "taskmill/pool/url.h"

#include <optional>
#include <vector>

#include "taskmill/base/json.h"
#include "taskmill/base/text.h"

namespace taskmill::pool {

namespace {

// Stands in for each password value that redact_url finds.
constexpr std::string_view kRedacted = "***";

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Returns the scheme's length, or 0 when the text is not a URL; is_pool_url and both parsers
// branch on that 0.
std::size_t scheme_length(std::string_view text) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (starts_with_nocase(text, scheme)) return scheme.size();
  }
  return 0;
}

// Returns -1 for any character that is not a hex digit, which percent_decode treats as malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each %XX to its byte and copies everything else, '+' included, unchanged; "a%2Fb" gives
// "a/b". A '%' without two hex digits after it gives nullopt.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// One `key=value` of a URL's query or of a key=value connection string, by position in
// the text, so the text can be rebuilt with a pair removed or a value replaced.
struct Pair {
  std::string_view key;
  std::size_t begin = 0;        // first byte of the key
  std::size_t end = 0;          // one past the value (and its closing quote)
  std::size_t value_begin = 0;  // the value as written (quotes and escapes included)
  std::size_t value_end = 0;
};

// The pairs of a URL's query, which starts at `from` (after the '?').
std::vector<Pair> query_pairs(std::string_view text, std::size_t from) {
  std::vector<Pair> pairs;
  std::size_t at = from;
  // Using `<=` lets a trailing empty item be visited. Empty items, as in "a&&b" or a trailing '&',
  // yield no pair but still advance `at`. For "x?a=1&pool=p" from 2 this yields a at 2..5 with
  // value 4..5, and pool at 6..12 with value 11..12.
  while (at <= text.size()) {
    std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view item = text.substr(at, amp - at);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      Pair p;
      p.begin = at;
      p.end = amp;
      p.key = item.substr(0, eq == std::string_view::npos ? item.size() : eq);
      // A key without '=' gets an empty value span placed at its end.
      p.value_begin = eq == std::string_view::npos ? amp : at + eq + 1;
      p.value_end = amp;
      pairs.push_back(p);
    }
    at = amp + 1;
  }
  return pairs;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The pairs of a key=value connection string, as libpq reads them: `key = value`, the value
// bare up to white space or single-quoted with backslash escapes. None when it does not read.
std::optional<std::vector<Pair>> keyword_pairs(std::string_view text) {
  std::vector<Pair> pairs;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && is_space(text[i])) ++i;
  };
  while (true) {
    skip_space();
    if (i >= text.size()) break;
    Pair p;
    p.begin = i;
    while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
    p.key = text.substr(p.begin, i - p.begin);
    skip_space();
    // A key with no '=' after it, or an '=' with no key before it, makes the whole text
    // unreadable.
    if (i >= text.size() || text[i] != '=' || p.key.empty()) return std::nullopt;
    ++i;
    skip_space();
    p.value_begin = i;
    // A quoted value's span keeps its quotes, and an unclosed quote fails the whole text.
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') {
        // A backslash steps over the next character, so an escaped quote does not close the value.
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      ++i;
    } else {
      while (i < text.size() && !is_space(text[i])) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        ++i;
      }
    }
    p.value_end = i;
    p.end = i;
    pairs.push_back(p);
  }
  return pairs;
}

// Strips the quotes only when the value starts with one; keyword_pairs guarantees the closing
// quote. It then drops each escaping backslash, so 'a\'b' gives a'b.
std::string keyword_value(std::string_view written) {
  if (!written.empty() && written.front() == '\'') {
    written.remove_prefix(1);
    written.remove_suffix(1);
  }
  std::string out;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\\' && i + 1 < written.size()) ++i;
    out += written[i];
  }
  return out;
}

Error invalid(std::string_view text, std::string_view why) {
  return Error(ErrorKind::kIo,
               "invalid PostgreSQL URL " + quote_json(redact_url(text)) + ": " + std::string(why),
               ErrorCode::kInvalidArgument);
}

// Bytes of 0x80 and above pass, so non-ASCII UTF-8 names are accepted; only C0 controls and DEL
// are refused.
Result<std::string> check_pool_name(std::string_view text, std::string name) {
  if (name.empty()) return fail(invalid(text, "the pool name is empty"));
  if (name.size() > kMaxPoolNameBytes) {
    return fail(invalid(
        text, "the pool name is longer than " + std::to_string(kMaxPoolNameBytes) + " bytes"));
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f)
      return fail(invalid(text, "the pool name holds a control character"));
  }
  return name;
}

}  // namespace

bool is_pool_url(std::string_view text) { return scheme_length(text) > 0; }

Result<PoolUrl> parse_pool_url(std::string_view text) {
  PoolUrl out;
  std::optional<std::string> pool;
  std::vector<std::pair<std::size_t, std::size_t>> cut;  // spans to remove

  if (std::size_t scheme = scheme_length(text); scheme > 0) {
    std::size_t query = text.find('?', scheme);
    if (query != std::string_view::npos) {
      std::vector<Pair> pairs = query_pairs(text, query + 1);
      for (std::size_t k = 0; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        if (p.key != "pool") continue;
        if (pool) return fail(invalid(text, "the pool is named twice"));
        auto name = percent_decode(text.substr(p.value_begin, p.value_end - p.value_begin));
        if (!name) return fail(invalid(text, "the pool name holds a malformed percent escape"));
        pool = std::move(*name);
        // Removed with the separator before it, or after it when it is the first pair.
        std::size_t begin = p.begin - 1;
        std::size_t end = p.end;
        if (k == 0 && pairs.size() > 1) {
          begin = p.begin;
          end = p.end + 1;
        }
        cut.emplace_back(begin, end);
      }
    }
  } else {
    auto pairs = keyword_pairs(text);
    if (!pairs) return fail(invalid(text, "it is neither a URL nor key=value pairs"));
    for (const Pair& p : *pairs) {
      if (p.key != "pool") continue;
      if (pool) return fail(invalid(text, "the pool is named twice"));
      pool = keyword_value(text.substr(p.value_begin, p.value_end - p.value_begin));
      cut.emplace_back(p.begin, p.end);
    }
  }

  // A second pool fails earlier, so at most one span is cut here.
  std::size_t at = 0;
  for (auto [begin, end] : cut) {
    out.conninfo.append(text.substr(at, begin - at));
    at = end;
  }
  out.conninfo.append(text.substr(at));
  // Only key=value text is trimmed, since removing the pair can leave blank space at either end; a
  // URL is kept as cut.
  if (!is_pool_url(text)) out.conninfo = std::string(text::trim(out.conninfo));

  auto name = check_pool_name(text, pool ? std::move(*pool) : std::string(kDefaultPoolName));
  if (!name) return fail(name.error());
  out.pool = std::move(*name);
  return out;
}

std::string redact_url(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> secrets;  // value spans to replace
  if (std::size_t scheme = scheme_length(text); scheme > 0) {
    std::size_t authority_end = text.find_first_of("/?", scheme);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    std::string_view authority = text.substr(scheme, authority_end - scheme);
    // The user-info ends at the last '@' (a password may hold an unencoded '@').
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::size_t colon = authority.find(':');
      if (colon != std::string_view::npos && colon < at) {
        secrets.emplace_back(scheme + colon + 1, scheme + at);
      }
    }
    // Spans are collected left to right (user-info, then each query password), which the rebuild
    // below needs.
    if (std::size_t query = text.find('?', scheme); query != std::string_view::npos) {
      for (const Pair& p : query_pairs(text, query + 1)) {
        if (p.key == "password") secrets.emplace_back(p.value_begin, p.value_end);
      }
    }
  } else if (auto pairs = keyword_pairs(text)) {
    for (const Pair& p : *pairs) {
      if (p.key == "password") secrets.emplace_back(p.value_begin, p.value_end);
    }
  } else {
    // A text that is neither a URL nor readable key=value pairs is returned unchanged.
    return std::string(text);
  }
  std::string out;
  std::size_t at = 0;
  for (auto [begin, end] : secrets) {
    out.append(text.substr(at, begin - at));
    out.append(kRedacted);
    at = end;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace taskmill::pool
