// Small pieces of HTTP syntax shared by the client and the body decoder.
#pragma once

#include <string_view>

namespace taskmill::providers {

// A header value or parameter without the optional white space around it (and a line end).
inline std::string_view http_trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace taskmill::providers
