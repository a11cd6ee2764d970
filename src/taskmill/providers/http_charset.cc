// Response bodies as text: the charset a server declares, decoded to UTF-8.
#include <iconv.h>

#include <cerrno>

#include "taskmill/base/text.h"
#include "taskmill/providers/http.h"
#include "taskmill/providers/http_text.h"

namespace taskmill::providers {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Reads the input as 16-bit code units in the given byte order and joins each high surrogate with
// a following low surrogate; for example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
// A high surrogate without a low partner, or a lone low surrogate, becomes U+FFFD.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  auto unit = [&](std::size_t at) -> char32_t {
    return big_endian ? (s[at] << 8 | s[at + 1]) : (s[at + 1] << 8 | s[at]);
  };
  std::size_t i = 0;
  // The condition needs two bytes left, so unit() never reads past the end.
  while (i + 1 < n) {
    const char32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      // When the next unit is not a low surrogate, only the high unit is consumed and the next
      // unit is decoded on its own in the next round.
      if (i + 1 < n) {
        const char32_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      text::append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      text::append_utf8(out, kReplacement);
    } else {
      text::append_utf8(out, u);
    }
  }
  // A single leftover byte cannot form a unit, so it is reported as one replacement character.
  if (i < n) text::append_utf8(out, kReplacement);  // an odd trailing byte
  return out;
}

// Bytes below 0x80 are copied unchanged and bytes 0xA0 to 0xFF become the code point with the same
// number. Only 0x80 to 0x9F go through kHigh, indexed from 0x80, so 0x85 takes kHigh[5]. Every
// byte maps to something, so this decoder never emits U+FFFD.
std::string decode_windows_1252(std::string_view in) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else if (b < 0xA0) {
      text::append_utf8(out, kHigh[b - 0x80]);
    } else {
      text::append_utf8(out, b);
    }
  }
  return out;
}

// Any other encoding through the C library's converters; a byte they reject becomes U+FFFD.
std::string decode_with_iconv(std::string_view in, const char* encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  // A converter the C library lacks does not fail the call; the raw bytes are only made valid
  // UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::to_valid_utf8(in);
  std::string out;
  // The buffer is reused for every call, and whatever each call wrote is appended to out before
  // anything else is checked.
  std::string buffer(4096, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  while (src_left > 0) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buffer.data(), buffer.size() - dst_left);
    // A call that returns without error has consumed all remaining input, so the loop condition
    // ends the loop.
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means the buffer filled up, so the loop runs again with an empty buffer.
    if (errno == E2BIG) continue;
    text::append_utf8(out, kReplacement);
    // Any errno other than E2BIG or EINVAL, EILSEQ included, takes the path below.
    if (errno == EINVAL) break;  // an incomplete sequence at the end
    ++src;                       // EILSEQ: skip the offending byte
    --src_left;
    // Clears any shift state after the skipped byte, so a stateful encoding restarts cleanly.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return out;
}

// Encodings from kUtf8 through kWindows1252 are decoded in this file; kOther goes through iconv
// using the label's iconv_name, which is null for every other kind.
enum class Charset { kUtf8, kUtf16Le, kUtf16Be, kWindows1252, kOther };

struct Label {
  std::string_view label;
  Charset charset;
  const char* iconv_name;
};

// Encoding labels as web content names them, with the converter serving each.
constexpr Label kLabels[] = {
    {"utf-8", Charset::kUtf8, nullptr},
    {"utf8", Charset::kUtf8, nullptr},
    {"unicode-1-1-utf-8", Charset::kUtf8, nullptr},
    {"unicode11utf8", Charset::kUtf8, nullptr},
    {"unicode20utf8", Charset::kUtf8, nullptr},
    {"x-unicode20utf8", Charset::kUtf8, nullptr},
    {"utf-16", Charset::kUtf16Le, nullptr},
    {"utf-16le", Charset::kUtf16Le, nullptr},
    {"ucs-2", Charset::kUtf16Le, nullptr},
    {"unicode", Charset::kUtf16Le, nullptr},
    {"csunicode", Charset::kUtf16Le, nullptr},
    {"iso-10646-ucs-2", Charset::kUtf16Le, nullptr},
    {"unicodefeff", Charset::kUtf16Le, nullptr},
    {"utf-16be", Charset::kUtf16Be, nullptr},
    {"unicodefffe", Charset::kUtf16Be, nullptr},
    {"windows-1252", Charset::kWindows1252, nullptr},
    {"cp1252", Charset::kWindows1252, nullptr},
    {"x-cp1252", Charset::kWindows1252, nullptr},
    {"iso-8859-1", Charset::kWindows1252, nullptr},
    {"iso8859-1", Charset::kWindows1252, nullptr},
    {"iso88591", Charset::kWindows1252, nullptr},
    {"iso_8859-1", Charset::kWindows1252, nullptr},
    {"iso_8859-1:1987", Charset::kWindows1252, nullptr},
    {"iso-ir-100", Charset::kWindows1252, nullptr},
    {"latin1", Charset::kWindows1252, nullptr},
    {"l1", Charset::kWindows1252, nullptr},
    {"csisolatin1", Charset::kWindows1252, nullptr},
    {"ibm819", Charset::kWindows1252, nullptr},
    {"cp819", Charset::kWindows1252, nullptr},
    {"ascii", Charset::kWindows1252, nullptr},
    {"us-ascii", Charset::kWindows1252, nullptr},
    {"ansi_x3.4-1968", Charset::kWindows1252, nullptr},
    {"iso-8859-2", Charset::kOther, "ISO-8859-2"},
    {"latin2", Charset::kOther, "ISO-8859-2"},
    {"iso-8859-3", Charset::kOther, "ISO-8859-3"},
    {"iso-8859-4", Charset::kOther, "ISO-8859-4"},
    {"iso-8859-5", Charset::kOther, "ISO-8859-5"},
    {"iso-8859-6", Charset::kOther, "ISO-8859-6"},
    {"iso-8859-7", Charset::kOther, "ISO-8859-7"},
    {"iso-8859-8", Charset::kOther, "ISO-8859-8"},
    {"iso-8859-10", Charset::kOther, "ISO-8859-10"},
    {"iso-8859-13", Charset::kOther, "ISO-8859-13"},
    {"iso-8859-14", Charset::kOther, "ISO-8859-14"},
    {"iso-8859-15", Charset::kOther, "ISO-8859-15"},
    {"latin9", Charset::kOther, "ISO-8859-15"},
    {"iso-8859-16", Charset::kOther, "ISO-8859-16"},
    {"windows-1250", Charset::kOther, "CP1250"},
    {"windows-1251", Charset::kOther, "CP1251"},
    {"windows-1253", Charset::kOther, "CP1253"},
    {"windows-1254", Charset::kOther, "CP1254"},
    {"windows-1255", Charset::kOther, "CP1255"},
    {"windows-1256", Charset::kOther, "CP1256"},
    {"windows-1257", Charset::kOther, "CP1257"},
    {"windows-1258", Charset::kOther, "CP1258"},
    {"koi8-r", Charset::kOther, "KOI8-R"},
    {"koi8-u", Charset::kOther, "KOI8-U"},
    {"ibm866", Charset::kOther, "IBM866"},
    {"macintosh", Charset::kOther, "MACINTOSH"},
    {"shift_jis", Charset::kOther, "CP932"},
    {"sjis", Charset::kOther, "CP932"},
    {"windows-31j", Charset::kOther, "CP932"},
    {"euc-jp", Charset::kOther, "EUC-JP"},
    {"iso-2022-jp", Charset::kOther, "ISO-2022-JP"},
    {"gbk", Charset::kOther, "GBK"},
    {"gb2312", Charset::kOther, "GBK"},
    {"gb18030", Charset::kOther, "GB18030"},
    {"big5", Charset::kOther, "BIG5-HKSCS"},
    {"euc-kr", Charset::kOther, "CP949"},
};

// The `charset` parameter of a Content-Type value, or empty.
std::string_view charset_param(std::string_view content_type) {
  // Walks the ';'-separated segments, and the first parameter named charset (any case) wins. For
  // `text/html; Charset="ISO-8859-2"`, the segment is trimmed and split at '=', and the
  // surrounding quotes are removed to give ISO-8859-2. A value with a quote at only one end is
  // kept as it is.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = http_trim_ows(rest.substr(0, next));
    auto eq = param.find('=');
    if (eq != std::string_view::npos &&
        text::ascii_iequals(http_trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view value = http_trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
    // next counts from the start of rest, which begins one past pos, hence pos + 1 + next.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

}  // namespace

// A byte-order mark is checked before the header and wins over any declared charset. Its bytes are
// cut off before decoding, so the mark never reaches the output.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return text::to_valid_utf8(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  // Trimming again removes spaces inside quotes, so `" utf-8 "` still matches.
  std::string_view name = http_trim_ows(charset_param(content_type));
  // Labels are compared ASCII case-insensitively in table order. An empty or unknown name matches
  // no label and falls through to UTF-8. "utf-16" without a byte-order mark is read as
  // little-endian.
  for (const Label& label : kLabels) {
    if (!text::ascii_iequals(label.label, name)) continue;
    switch (label.charset) {
      case Charset::kUtf8:
        return text::to_valid_utf8(body);
      case Charset::kUtf16Le:
        return decode_utf16(body, false);
      case Charset::kUtf16Be:
        return decode_utf16(body, true);
      case Charset::kWindows1252:
        return decode_windows_1252(body);
      case Charset::kOther:
        return decode_with_iconv(body, label.iconv_name);
    }
  }
  return text::to_valid_utf8(body);
}

}  // namespace taskmill::providers
