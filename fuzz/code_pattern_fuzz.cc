// libFuzzer target for the code-pattern parser and matcher. The input is split at the first
// NUL byte into a pattern and a text (no NUL: the input is both). Parsing must succeed or
// fail with one of the known messages; every match must be a non-overlapping, in-order
// slice of the text whose captures are slices too; and a search must end, with a bounded
// amount of work, whatever the pattern's ellipses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "taskmill/codegrep/pattern.h"

using namespace taskmill::codegrep;

namespace {

[[noreturn]] void fail(const char* what, std::string_view pattern, std::string_view text) {
  std::fprintf(stderr, "%s\npattern: %.*s\ntext: %.*s\n", what, static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view pattern = input.substr(0, nul);
  std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);
  for (bool ci : {false, true}) {
    auto p = Pattern::parse(pattern, Conf{ci});
    if (!p) {
      const std::string& m = p.error().display();
      if (!m.starts_with("empty pattern: ") &&
          !m.starts_with("inconsistent use of metavariable $") &&
          !m.starts_with("pattern too long: ")) {
        fail("unknown message", pattern, text);
      }
      continue;
    }
    std::size_t last_end = 0;
    for (const Match& m : search(*p, text)) {
      if (m.start < last_end || m.start + m.text.size() > text.size())
        fail("match out of order or range", pattern, text);
      if (text.substr(m.start, m.text.size()) != m.text)
        fail("match is not a slice", pattern, text);
      if (text.find(m.text) == std::string_view::npos) fail("match text missing", pattern, text);
      for (const auto& [name, value] : m.captures) {
        if (!p->metavariables().contains(name))
          fail("capture of an undeclared name", pattern, text);
        if (text.find(value) == std::string_view::npos)
          fail("capture is not a slice", pattern, text);
      }
      last_end = m.start + m.text.size();
    }
  }
  return 0;
}
