// The test web site (tests/fakes/site_server.py) run as a child process, for C++ tests of the
// fetch tool. start() launches it with the build's Python and waits until it listens;
// destroying the handle stops it.
#pragma once

#include <memory>
#include <string>

#include "tests/fakes/child_server.h"

namespace taskmill::testing {

class SiteServerProcess {
 public:
  static std::unique_ptr<SiteServerProcess> start(std::string& error) {
    std::unique_ptr<SiteServerProcess> site(new SiteServerProcess());
    auto info = site->child_.start(
        "site server", "tests.fakes.site_server",
        [](const std::filesystem::path& dir) {
          return std::vector<std::string>{"--dir", dir.string()};
        },
        "port.json", error);
    if (!info) return nullptr;
    site->port_ = (*info)["port"].get<int>();
    site->ca_file_ = (*info)["ca_file"].get<std::string>();
    return site;
  }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  SiteServerProcess() = default;

  ChildServer child_;
  int port_ = 0;
  std::string ca_file_;
};

}  // namespace taskmill::testing
