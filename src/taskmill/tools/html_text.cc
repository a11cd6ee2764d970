/*
 * Converts an HTML page into readable plain text in three stages: reduce_attributes copies the
 * input with each start tag cut down to the few attributes later read, libxml2's HTML parser
 * builds a tree from that copy in recovery mode, and Walker visits the tree without recursion,
 * mapping each element name to a Kind and telling a Writer which breaks, separators, list or
 * heading markers and link decorations are owed. Writer holds the output and pays those debts only
 * when the next visible character arrives, so closing tags and trailing whitespace add nothing.
 * When the reduced copy exceeds INT_MAX bytes, no parser context is made, no document results or
 * the parser halted, html_to_text returns strip_tags of the original input instead, a single scan
 * that drops tags and decodes character references.
 */
#include "taskmill/tools/html_text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "taskmill/base/text.h"

namespace taskmill::tools {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Only ASCII letters change; bytes of multibyte UTF-8 sequences pass through, so iequals and
// istarts_with compare ASCII case-insensitively.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Where the raw text of a script or style element ends: the next "</" followed by its name,
// as libxml2 decides in recovery mode.
std::size_t raw_text_end(std::string_view in, std::size_t from, std::string_view name) {
  // The name is matched case-insensitively as a prefix of what follows "</". With no match the
  // rest of the input counts as raw text and in.size() is returned.
  while (true) {
    std::size_t close = in.find("</", from);
    if (close == std::string_view::npos) return in.size();
    if (istarts_with(in.substr(close + 2), name)) return close;
    from = close + 2;
  }
}

// The attributes the walker reads. Everything else is removed before parsing.
constexpr std::string_view kKeptAttributes[] = {"href", "hidden", "aria-hidden", "style"};

// Returns the position in kKeptAttributes, which reduce_attributes uses as a bit in its per-tag
// mask, or -1 for a name not kept.
int kept_attribute(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kKeptAttributes); ++i) {
    if (iequals(name, kKeptAttributes[i])) return static_cast<int>(i);
  }
  return -1;
}

bool is_tag_name_char(char c) {
  return is_alpha(c) || is_digit(c) || c == ':' || c == '-' || c == '_' || c == '.';
}

// Copies the page with every start tag reduced to the attributes in kKeptAttributes, each at
// most once, and NUL bytes replaced. libxml2 checks each attribute of a tag against all
// earlier ones, so a tag with a million attributes would cost it hours; after this pass a tag
// has at most four. Comments and script and style contents pass through untouched.
std::string reduce_attributes(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) lt = n;
    out.append(in.substr(i, lt - i));
    i = lt;
    if (i >= n) break;
    // A comment is copied whole through its "-->"; an unterminated one copies the rest of the
    // input.
    if (in.substr(i).starts_with("<!--")) {
      std::size_t end = in.find("-->", i + 4);
      end = end == std::string_view::npos ? n : end + 3;
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    // A "<" not followed by a letter (end tags "</", "<!DOCTYPE", "<?", or "a < b") is copied
    // alone and the scan resumes after it, so end tags and declarations reach the parser
    // unchanged.
    if (i + 1 >= n || !is_alpha(in[i + 1])) {
      out += '<';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && is_tag_name_char(in[j])) ++j;
    const std::string_view name = in.substr(i + 1, j - i - 1);
    out.append(in.substr(i, j - i));
    // Bit i is set once kKeptAttributes[i] has been written for this tag, so only the first
    // occurrence of each kept name survives.
    unsigned seen = 0;
    bool opened = false;  // the tag ended with ">" and may hold content
    while (j < n) {
      const char c = in[j];
      if (c == '>') {
        out += '>';
        ++j;
        opened = true;
        break;
      }
      if (c == '/' && j + 1 < n && in[j + 1] == '>') {
        out += "/>";
        j += 2;
        break;
      }
      // Whitespace and a "/" not followed by ">" between attributes are dropped; each kept
      // attribute is written back with one leading space.
      if (is_space(c) || c == '/') {
        ++j;
        continue;
      }
      const std::size_t attr = j;
      while (j < n && !is_space(in[j]) && in[j] != '=' && in[j] != '>' && in[j] != '/') ++j;
      // Reached only when in[j] is "=", since every other character that stops the name loop is
      // handled above.
      if (j == attr) {  // a stray "="
        ++j;
        continue;
      }
      const std::string_view attr_name = in.substr(attr, j - attr);
      std::size_t end = j;
      std::size_t k = j;
      while (k < n && is_space(in[k])) ++k;
      // A value is either quoted, running through the matching quote so a ">" inside it does not
      // end the tag, or unquoted, running to whitespace or ">".
      if (k < n && in[k] == '=') {
        ++k;
        while (k < n && is_space(in[k])) ++k;
        if (k < n && (in[k] == '"' || in[k] == '\'')) {
          const std::size_t quote = in.find(in[k], k + 1);
          if (quote == std::string_view::npos) {
            // An unclosed quote: let the parser see the rest exactly as written.
            out.append(in.substr(attr));
            return out;
          }
          end = quote + 1;
        } else {
          end = k;
          while (end < n && !is_space(in[end]) && in[end] != '>') ++end;
        }
      }
      // A name not kept is skipped together with its value because j jumps to end. Example: <a
      // class="x" title='a>b' href="/y"> becomes <a href="/y">.
      const int index = kept_attribute(attr_name);
      if (index >= 0 && (seen & (1u << index)) == 0) {
        seen |= 1u << index;
        out += ' ';
        out.append(in.substr(attr, end - attr));
      }
      j = end;
    }
    i = j;
    // Only a script or style tag closed by ">" has raw text after it; that text is copied
    // unchanged up to its end tag, so "if (a<b)" is not read as the start of a tag.
    if (opened && (iequals(name, "script") || iequals(name, "style"))) {
      const std::size_t end = raw_text_end(in, i, name);
      out.append(in.substr(i, end - i));
      i = end;
    }
  }
  // The second copy is made only when a NUL is present; each NUL becomes the three UTF-8 bytes of
  // U+FFFD.
  if (out.find('\0') != std::string::npos) {
    std::string replaced;
    replaced.reserve(out.size());
    for (char c : out) {
      if (c == '\0') {
        replaced += "\xEF\xBF\xBD";
      } else {
        replaced += c;
      }
    }
    return replaced;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The text being written, with the separators owed before the next visible character.

class Writer {
 public:
  // At least `breaks` line breaks (1: a new line, 2: an empty line between) before more text.
  void block(int breaks) {
    // Taking the maximum keeps the larger request, so a paragraph's 2 after a block's 1 still
    // yields an empty line; a pending blank is dropped because the break replaces it.
    owed_breaks_ = std::max(owed_breaks_, breaks);
    owed_space_ = false;
  }
  // Stored as a view, so the text passed must outlive the next pay(); enter passes a string
  // literal.
  void separator(std::string_view text) { owed_separator_ = text; }
  void marker(std::string text) { marker_ = std::move(text); }

  // Text whose whitespace collapses to single blanks.
  void flow(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (is_space(c)) {
        owed_space_ = true;
        continue;
      }
      // U+00A0 in UTF-8 (C2 A0) counts as whitespace, so "b&nbsp;&nbsp;c" after parsing collapses
      // to "b c".
      if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {  // no-break space
        owed_space_ = true;
        ++i;
        continue;
      }
      // Debts are paid only in front of a visible character, so whitespace and closing blocks at
      // the end of the page never reach out_.
      if (owed_breaks_ > 0 || owed_space_ || !owed_separator_.empty() || !marker_.empty()) {
        pay();
      }
      out_ += c;
    }
  }

  // Text kept exactly as written (inside pre).
  void verbatim(std::string_view text) {
    // An empty text node returns early so it does not flush a pending marker onto an empty line.
    if (text.empty()) return;
    pay();
    out_.append(text);
  }

  std::string& out() { return out_; }

 private:
  void pay() {
    // Up to two newlines already at the end count toward the debt: with out_ "a\n" and 2 owed, one
    // more is added, giving "a\n\n". Breaks owed before any output are dropped, so the text never
    // starts with newlines.
    if (owed_breaks_ > 0 && !out_.empty()) {
      int have = 0;
      for (auto it = out_.rbegin(); it != out_.rend() && *it == '\n' && have < 2; ++it) ++have;
      for (int k = have; k < owed_breaks_; ++k) out_ += '\n';
    } else if (!out_.empty() && out_.back() != '\n') {
      if (!owed_separator_.empty()) {
        out_.append(owed_separator_);
      } else if (owed_space_) {
        out_ += ' ';
      }
    }
    // The marker follows the breaks, so a list item begins as "\n- " and a heading as "\n\n## ".
    if (!marker_.empty()) out_.append(marker_);
    owed_breaks_ = 0;
    owed_space_ = false;
    owed_separator_ = {};
    marker_.clear();
  }

  std::string out_;
  int owed_breaks_ = 0;
  bool owed_space_ = false;
  std::string_view owed_separator_;
  std::string marker_;
};

enum class Kind {
  kInline,
  kSkip,
  kBlock,
  kParagraph,
  kHeading,
  kList,
  kOrderedList,
  kItem,
  kLink,
  kBreak,
  kPre,
  kRow,
  kCell,
};

// Names are compared exactly by linear search; strip_tags lowercases a name before asking. Any
// name not in the table is inline.
Kind kind_of(std::string_view name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry kTable[] = {
      {"script", Kind::kSkip},
      {"style", Kind::kSkip},
      {"noscript", Kind::kSkip},
      {"template", Kind::kSkip},
      {"head", Kind::kSkip},
      {"svg", Kind::kSkip},
      {"math", Kind::kSkip},
      {"iframe", Kind::kSkip},
      {"object", Kind::kSkip},
      {"embed", Kind::kSkip},
      {"canvas", Kind::kSkip},
      {"select", Kind::kSkip},
      {"audio", Kind::kSkip},
      {"video", Kind::kSkip},
      {"datalist", Kind::kSkip},
      {"p", Kind::kParagraph},
      {"blockquote", Kind::kParagraph},
      {"h1", Kind::kHeading},
      {"h2", Kind::kHeading},
      {"h3", Kind::kHeading},
      {"h4", Kind::kHeading},
      {"h5", Kind::kHeading},
      {"h6", Kind::kHeading},
      {"ul", Kind::kList},
      {"menu", Kind::kList},
      {"dir", Kind::kList},
      {"ol", Kind::kOrderedList},
      {"li", Kind::kItem},
      {"a", Kind::kLink},
      {"br", Kind::kBreak},
      {"hr", Kind::kBreak},
      {"pre", Kind::kPre},
      {"listing", Kind::kPre},
      {"xmp", Kind::kPre},
      {"plaintext", Kind::kPre},
      {"tr", Kind::kRow},
      {"td", Kind::kCell},
      {"th", Kind::kCell},
      {"address", Kind::kBlock},
      {"article", Kind::kBlock},
      {"aside", Kind::kBlock},
      {"center", Kind::kBlock},
      {"dd", Kind::kBlock},
      {"details", Kind::kBlock},
      {"dialog", Kind::kBlock},
      {"div", Kind::kBlock},
      {"dl", Kind::kBlock},
      {"dt", Kind::kBlock},
      {"fieldset", Kind::kBlock},
      {"figcaption", Kind::kBlock},
      {"figure", Kind::kBlock},
      {"footer", Kind::kBlock},
      {"form", Kind::kBlock},
      {"header", Kind::kBlock},
      {"hgroup", Kind::kBlock},
      {"legend", Kind::kBlock},
      {"main", Kind::kBlock},
      {"nav", Kind::kBlock},
      {"section", Kind::kBlock},
      {"summary", Kind::kBlock},
      {"table", Kind::kBlock},
      {"thead", Kind::kBlock},
      {"tbody", Kind::kBlock},
      {"tfoot", Kind::kBlock},
      {"caption", Kind::kBlock},
      {"title", Kind::kBlock},
      {"body", Kind::kBlock},
      {"html", Kind::kBlock},
  };
  for (const auto& e : kTable) {
    if (e.name == name) return e.kind;
  }
  return Kind::kInline;
}

std::optional<std::string> attribute(xmlNode* node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

bool is_hidden(xmlNode* node) {
  if (xmlHasProp(node, reinterpret_cast<const xmlChar*>("hidden")) != nullptr) return true;
  if (auto aria = attribute(node, "aria-hidden"); aria && iequals(text::trim(*aria), "true")) {
    return true;
  }
  if (auto style = attribute(node, "style")) {
    std::string compact;
    for (char c : *style) {
      // Whitespace is removed and letters lowered, so "Display : None" is matched as
      // "display:none".
      if (!is_space(c)) compact += lower(c);
    }
    if (compact.find("display:none") != std::string::npos ||
        compact.find("visibility:hidden") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// "https://host:port" of an absolute address, or empty.
std::string_view origin_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const std::size_t path = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, path == std::string_view::npos ? url.size() : path);
}

// The address a link points at, resolved against the page; none when it leads nowhere a
// reader could follow (an anchor on the same page, script, inline data).
std::optional<std::string> link_target(std::string_view href, std::string_view page) {
  href = text::trim(href);
  if (href.empty() || href.front() == '#') return std::nullopt;
  if (istarts_with(href, "javascript:") || istarts_with(href, "data:")) return std::nullopt;
  // An address with its own scheme ("https:", "mailto:") stands as written.
  std::size_t i = 0;
  while (i < href.size() && (is_alpha(href[i]) || is_digit(href[i]) || href[i] == '+' ||
                             href[i] == '-' || href[i] == '.')) {
    ++i;
  }
  if (i > 0 && i < href.size() && href[i] == ':' && is_alpha(href[0])) return std::string(href);
  const std::string_view origin = origin_of(page);
  // Without a page origin every remaining href is returned unchanged.
  if (origin.empty()) return std::string(href);
  if (href.starts_with("//"))
    return std::string(page.substr(0, page.find(':') + 1)) + std::string(href);
  if (href.front() == '/') return std::string(origin) + std::string(href);
  // rest is the page path without its query and fragment, e.g. "/docs/a.html".
  std::string_view rest = page.substr(origin.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (href.front() == '?') return std::string(origin) + std::string(rest) + std::string(href);
  const std::size_t slash = rest.rfind('/');
  std::string base =
      std::string(origin) +
      (slash == std::string_view::npos ? "/" : std::string(rest.substr(0, slash + 1)));
  return base + std::string(href);
}

// One Frame is pushed for each element whose content is read and popped by leave, so frames_
// follows the chain of open elements.
struct Frame {
  Kind kind = Kind::kInline;
  std::size_t link_start = 0;  // kLink: where its text begins in the output
  std::optional<std::string> target;
};

// count numbers the items of an ordered list; each li increments the innermost list's count before
// writing it.
struct ListState {
  bool ordered;
  int count = 0;
};

class Walker {
 public:
  explicit Walker(std::string_view page) : page_(page) {}

  // Pre-order traversal through children, next and parent links instead of recursion, so 100000
  // nested elements cannot exhaust the stack.
  std::string run(xmlDoc* doc) {
    xmlNode* cur = doc->children;
    while (cur != nullptr) {
      bool descend = false;
      if (cur->type == XML_ELEMENT_NODE) {
        descend = enter(cur);
      } else if (cur->type == XML_TEXT_NODE || cur->type == XML_CDATA_SECTION_NODE) {
        if (cur->content != nullptr) {
          std::string_view content(reinterpret_cast<const char*>(cur->content));
          // pre_ counts open pre elements, so nested pre blocks stay verbatim until the outermost
          // one closes.
          if (pre_ > 0) {
            writer_.verbatim(content);
          } else {
            writer_.flow(content);
          }
        }
      }
      if (descend && cur->children != nullptr) {
        cur = cur->children;
        continue;
      }
      // An entered element without children is left at once, so its closing breaks still apply.
      if (descend) leave();
      // Up until a node with a next sibling, leaving each element on the way.
      while (cur != nullptr && cur->next == nullptr) {
        cur = cur->parent;
        if (cur == nullptr || cur->type != XML_ELEMENT_NODE) {
          cur = nullptr;
          break;
        }
        leave();
      }
      if (cur != nullptr) cur = cur->next;
    }
    std::string& out = writer_.out();
    return std::string(text::trim(out));
  }

 private:
  // Opens an element; false when its content is not read (and leave() is not called).
  bool enter(xmlNode* node) {
    const std::string_view name(reinterpret_cast<const char*>(node->name));
    const Kind kind = kind_of(name);
    // A skipped or hidden element pushes no frame and its whole subtree is never visited.
    if (kind == Kind::kSkip || is_hidden(node)) return false;
    Frame frame;
    frame.kind = kind;
    switch (kind) {
      // br and hr give one line break, push no frame and have no content read.
      case Kind::kBreak:
        writer_.block(1);
        return false;
      case Kind::kBlock:
      case Kind::kRow:
        writer_.block(1);
        break;
      case Kind::kParagraph:
        writer_.block(2);
        break;
      case Kind::kHeading:
        writer_.block(2);
        // The digit in the name sets the number of marks: "h2" gives "## ".
        writer_.marker(std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ");
        break;
      case Kind::kList:
      case Kind::kOrderedList:
        writer_.block(1);
        lists_.push_back({kind == Kind::kOrderedList});
        break;
      case Kind::kItem: {
        writer_.block(1);
        // Two spaces for each enclosing list beyond the first: an li in an ol inside a ul gets "
        // 1. ". An li outside any list gets "- " with no indent.
        std::string indent(lists_.empty() ? 0 : 2 * (lists_.size() - 1), ' ');
        if (!lists_.empty() && lists_.back().ordered) {
          writer_.marker(indent + std::to_string(++lists_.back().count) + ". ");
        } else {
          writer_.marker(indent + "- ");
        }
        break;
      }
      case Kind::kPre:
        writer_.block(2);
        ++pre_;
        break;
      case Kind::kCell:
        // Only a cell with an earlier element sibling gets " | ", so a row reads "A | B" with
        // nothing before the first cell.
        if (xmlPreviousElementSibling(node) != nullptr) writer_.separator(" | ");
        break;
      case Kind::kLink:
        // The output size before the link's text is recorded so decorate_link can bracket from
        // there.
        frame.link_start = writer_.out().size();
        if (auto href = attribute(node, "href")) frame.target = link_target(*href, page_);
        break;
      case Kind::kInline:
      case Kind::kSkip:
        break;
    }
    // Every element returning true pushes exactly one frame, including inline ones, so leave
    // always pops the matching frame.
    frames_.push_back(std::move(frame));
    return true;
  }

  void leave() {
    if (frames_.empty()) return;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    switch (frame.kind) {
      case Kind::kBlock:
      case Kind::kRow:
      case Kind::kItem:
        writer_.block(1);
        break;
      case Kind::kParagraph:
      case Kind::kHeading:
        writer_.block(2);
        break;
      case Kind::kList:
      case Kind::kOrderedList:
        if (!lists_.empty()) lists_.pop_back();
        writer_.block(1);
        break;
      case Kind::kPre:
        --pre_;
        writer_.block(2);
        break;
      case Kind::kLink:
        decorate_link(frame);
        break;
      default:
        break;
    }
  }

  // "[text](target)" around a link's text, unless it has none or is its own address.
  void decorate_link(const Frame& frame) {
    // A link without href, or whose target link_target rejected (same-page anchor, javascript:,
    // data:), keeps its text plain.
    if (!frame.target) return;
    std::string& out = writer_.out();
    std::size_t start = frame.link_start;
    while (start < out.size() && is_space(out[start])) ++start;
    // A link that wrote no text, such as one holding only an image, gets no brackets.
    if (start >= out.size()) return;
    if (std::string_view(out).substr(start) == *frame.target) return;
    out.insert(start, 1, '[');
    out += "](";
    out += *frame.target;
    out += ')';
  }

  std::string_view page_;
  Writer writer_;
  std::vector<Frame> frames_;
  std::vector<ListState> lists_;
  int pre_ = 0;
};

void init_libxml() {
  static std::once_flag once;
  // call_once runs xmlInitParser once per process even when several threads convert at the same
  // time.
  std::call_once(once, [] { xmlInitParser(); });
}

// ---------------------------------------------------------------------------------------
// The fallback scan

std::string_view named_entity(std::string_view name) {
  // Only these six names are known; strip_tags leaves any other named reference as written.
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name == "nbsp") return " ";
  return {};
}

bool is_block_tag(std::string_view name) {
  const Kind kind = kind_of(name);
  // Every other Kind, including br, pre, li and tr, makes strip_tags start a new line.
  return kind != Kind::kInline && kind != Kind::kLink && kind != Kind::kCell && kind != Kind::kSkip;
}

}  // namespace

std::string strip_tags(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  // True between a script or style start tag and its end tag; text and references in between are
  // dropped.
  bool skipping = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = in[i];
    // Only "<" followed by a letter, "/", "!" or "?" starts a tag; otherwise it is ordinary text,
    // so "a <3 b" is kept.
    if (c == '<' && i + 1 < n &&
        (is_alpha(in[i + 1]) || in[i + 1] == '/' || in[i + 1] == '!' || in[i + 1] == '?')) {
      std::string head;
      // Up to ten lowercased characters decide skipping, so "<SCRIPT type=x>" starts it and
      // "</script>" ends it.
      for (std::size_t k = i + 1; k < n && head.size() < 10; ++k) head += lower(in[k]);
      if (head.starts_with("script") || head.starts_with("style")) {
        skipping = true;
      } else if (head.starts_with("/script") || head.starts_with("/style")) {
        skipping = false;
      }
      std::size_t name_start = i + 1 + (in[i + 1] == '/' ? 1 : 0);
      std::size_t name_end = name_start;
      while (name_end < n && is_tag_name_char(in[name_end])) ++name_end;
      std::string name;
      for (std::size_t k = name_start; k < name_end; ++k) name += lower(in[k]);
      // The tag ends at the next ">", and no newline is added while skipping; script and style are
      // not block kinds anyway.
      if (!skipping && is_block_tag(name)) out += '\n';
      const std::size_t gt = in.find('>', i);
      i = gt == std::string_view::npos ? n : gt + 1;
      continue;
    }
    // Inside script or style the scan jumps to the next "<", so only a tag can end the skip.
    if (skipping) {
      const std::size_t lt = in.find('<', i + 1);
      i = lt == std::string_view::npos ? n : lt;
      continue;
    }
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    std::size_t k = i + 1;
    while (k < n && (is_alpha(in[k]) || is_digit(in[k]) || in[k] == '#')) ++k;
    const std::string_view name = in.substr(i + 1, k - i - 1);
    // Without a closing ";" the ampersand and the run after it are copied unchanged: "&amp no"
    // stays as written.
    if (k >= n || in[k] != ';') {
      out.append(in.substr(i, k - i));
      i = k;
      continue;
    }
    std::optional<char32_t> code;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t value = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = -1;
        if (is_digit(d)) {
          v = d - '0';
        } else if (hex && lower(d) >= 'a' && lower(d) <= 'f') {
          v = lower(d) - 'a' + 10;
        }
        // Stopping once value passes 0x10FFFF keeps value times 16 plus 15 inside 32 bits.
        // "&#1114112;" is 0x110000, fails the range check and is left as written.
        if (v < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      }
      // Surrogates D800 to DFFF are rejected too, so "&#xD800;" stays as written.
      if (ok && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) code = value;
    }
    if (code) {
      text::append_utf8(out, *code);
    } else if (auto named = named_entity(name); !named.empty()) {
      out.append(named);
    } else {
      out.append(in.substr(i, k + 1 - i));
    }
    i = k + 1;
  }

  // Lines trimmed; one empty line kept where any stood between lines with text.
  std::string result;
  result.reserve(out.size());
  bool gap = false;
  std::size_t pos = 0;
  // Using <= also reads the last line when out does not end in a newline; pos then becomes
  // out.size() + 1 and the loop stops.
  while (pos <= out.size()) {
    std::size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string_view line = text::trim(std::string_view(out).substr(pos, nl - pos));
    if (line.empty()) {
      // gap is set only once result has text, so leading empty lines vanish, and a trailing gap is
      // never written because no line follows it.
      gap = !result.empty();
    } else {
      if (!result.empty()) result += gap ? "\n\n" : "\n";
      result.append(line);
      gap = false;
    }
    pos = nl + 1;
  }
  return result;
}

std::string html_to_text(std::string_view html, std::string_view page_url) {
  std::string reduced = reduce_attributes(html);
  // The parser takes an int length; a larger page goes to strip_tags, which reads the original
  // input.
  if (reduced.size() > static_cast<std::size_t>(INT_MAX)) return strip_tags(html);
  init_libxml();
  htmlParserCtxtPtr ctxt = htmlNewParserCtxt();
  if (ctxt == nullptr) return strip_tags(html);
  // No XML_PARSE_HUGE: its nesting limit is what keeps the parser's end-tag handling linear.
  const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                      HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC;
  htmlDocPtr doc = htmlCtxtReadMemory(ctxt, reduced.data(), static_cast<int>(reduced.size()),
                                      nullptr, "UTF-8", options);
  // The parser halts (and drops what follows) when a limit is reached.
  const bool halted = ctxt->instate == XML_PARSER_EOF && ctxt->disableSAX != 0;
  htmlFreeParserCtxt(ctxt);
  if (doc == nullptr || halted) {
    if (doc != nullptr) xmlFreeDoc(doc);
    return strip_tags(html);
  }
  // Walker keeps only a view of page_url, used while run builds the text.
  std::string text = Walker(page_url).run(doc);
  xmlFreeDoc(doc);
  return text;
}

}  // namespace taskmill::tools
