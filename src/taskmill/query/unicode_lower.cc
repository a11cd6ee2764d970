/*
 * Lower-cases UTF-8 text. ASCII bytes are shifted A–Z directly without decoding; every other
 * character is decoded and mapped through the sorted range table, except U+0130, which expands to
 * two code points, and capital sigma, which checks its neighbours through the sigma-kind table to
 * choose its final or ordinary form. Bytes that do not decode are copied unchanged.
 */
#include "taskmill/query/unicode_lower.h"

#include <algorithm>

#include "taskmill/base/text.h"

namespace taskmill::query {

namespace {

// upper_bound finds the first range starting after c, so the range before it is the only one that
// can hold c; the table must be sorted by first. The mapping applies only inside that range and on
// its stride: with first 10, last 20, stride 2 and delta 1, c = 14 becomes 15 while c = 15 stays
// 15.
char32_t lower_one(char32_t c) {
  using detail::kLowerRangeCount;
  using detail::kLowerRanges;
  const auto* end = kLowerRanges + kLowerRangeCount;
  const auto* it = std::upper_bound(
      kLowerRanges, end, c, [](char32_t v, const detail::LowerRange& r) { return v < r.first; });
  if (it == kLowerRanges) return c;
  --it;
  if (c > it->last || (c - it->first) % static_cast<char32_t>(it->stride) != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + it->delta);
}

// Uses the same lookup as lower_one; a code point outside every range gets 0, neither ignorable
// nor cased.
int sigma_kind(char32_t c) {
  using detail::kSigmaRangeCount;
  using detail::kSigmaRanges;
  const auto* end = kSigmaRanges + kSigmaRangeCount;
  const auto* it = std::upper_bound(
      kSigmaRanges, end, c, [](char32_t v, const detail::SigmaRange& r) { return v < r.first; });
  if (it == kSigmaRanges) return 0;
  --it;
  return c <= it->last ? it->kind : 0;
}

constexpr int kIgnorable = 1;
constexpr int kCased = 2;

// A capital sigma is word-final when, skipping case-ignorable characters, a cased character
// comes before it and none comes after it.
bool sigma_is_final(std::string_view text, std::size_t sigma_begin, std::size_t sigma_end) {
  bool cased_before = false;
  std::size_t pos = sigma_begin;
  while (pos > 0) {
    // Backs up over at most three continuation bytes to find where the previous character starts.
    std::size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
           pos - start < 4) {
      --start;
    }
    std::size_t next = start;
    char32_t c = text::next_char(text, next);
    if (next != pos) {  // not one well-formed character: step back a single byte
      start = pos - 1;
      c = 0xFFFD;
    }
    int kind = sigma_kind(c);
    // The first character that is not case-ignorable decides: only a cased one means a word
    // precedes the sigma.
    if (kind != kIgnorable) {
      cased_before = kind == kCased;
      break;
    }
    pos = start;
  }
  if (!cased_before) return false;
  // next_char advances p. The sigma is final unless the first non-ignorable character after it is
  // cased, and reaching the end of the text also counts as final.
  for (std::size_t p = sigma_end; p < text.size();) {
    int kind = sigma_kind(text::next_char(text, p));
    if (kind != kIgnorable) return kind != kCased;
  }
  return true;
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are by far the commonest input; copy them without decoding.
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++pos;
      continue;
    }
    std::size_t start = pos;
    char32_t c = text::next_char(text, pos);
    // An undecodable byte comes back as U+FFFD after consuming one byte. A genuine U+FFFD takes
    // three bytes, so the length test separates the two, and the genuine one is lowered normally.
    if (c == 0xFFFD && pos - start == 1) {
      out += text[start];  // an invalid byte stays as it is
      continue;
    }
    if (c == 0x130) {
      out += "i\u0307";
    } else if (c == 0x3A3) {
      // The sigma's own byte span is passed so the scans start just before and just after it.
      out += sigma_is_final(text, start, pos) ? "\u03C2" : "\u03C3";
    } else {
      text::append_utf8(out, lower_one(c));
    }
  }
}

std::string to_lower(std::string_view text) {
  std::string out;
  // This is only a guess at the size: U+0130 grows from two bytes to three.
  out.reserve(text.size());
  append_lower(out, text);
  return out;
}

}  // namespace taskmill::query
