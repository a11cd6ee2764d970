// Tools from Model Context Protocol servers. The host names a server (a program spoken to over
// its standard streams, or an address spoken to over streamable HTTP); every tool the server
// lists becomes a tool the model sees, under the server's own name for it unless the host
// filters or prefixes the names.
//
// One session per server and Mill: opened when an agent of the Mill first needs the server's
// tools in a run, shared by every agent of that Mill, closed when the run ends or the Mill
// closes (run_resources.h). The tool list is cached for the session and fetched again when
// the server says it changed. A session that breaks (the process exits, the connection is
// lost) is opened again once per run; after that its tools fail with the reason.
//
// The model never chooses a command or an address; headers and the environment given for a
// server never appear in events, logs or error texts.
//
// Thread contract: McpServer is immutable but for its standard-error log, which has its own
// lock; sources and sessions may be used from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "taskmill/base/mutex.h"
#include "taskmill/base/result.h"
#include "taskmill/tools/tool.h"

namespace taskmill::tools {

struct McpServerSettings {
  enum class Transport { kStdio, kHttp };
  Transport transport = Transport::kStdio;
  // kStdio: the program (a path, or a name looked up on the search path), its arguments, and
  // variables set on top of the host's environment (which lacks the provider keys).
  std::string command;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  // kHttp: the endpoint and the headers sent with every request.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // How events and errors name the server; by default the program's file name or the address
  // without user-info, query and fragment.
  std::string name;
  // Starting (or connecting) and the initialisation handshake with the first tool list.
  std::chrono::milliseconds start_timeout{60'000};
  // One tool call.
  std::chrono::milliseconds call_timeout{120'000};
};

inline constexpr std::size_t kMcpStderrBytes = 64 * 1024;

// A configured server: its settings and the end of what its processes wrote on standard
// error, kept across restarts and runs.
class McpServer {
 public:
  // Fails (kMessage) for an empty command, an address that is not http(s), or a name that is
  // empty after trimming.
  static Result<std::shared_ptr<McpServer>> create(McpServerSettings settings);

  const McpServerSettings& settings() const { return settings_; }
  const std::string& name() const { return settings_.name; }

  // The last kMcpStderrBytes of standard error (a stdio server's), oldest first.
  std::string stderr_text() const;
  void append_stderr(std::string_view bytes) const;

 private:
  explicit McpServer(McpServerSettings settings) : settings_(std::move(settings)) {}
  McpServerSettings settings_;
  mutable Mutex mutex_;
  mutable std::string stderr_ GUARDED_BY(mutex_);
};

// Which of a server's tools an agent gets, and under which names.
struct McpToolFilter {
  std::optional<std::vector<std::string>> only;  // when set, these server names only
  std::vector<std::string> exclude;              // never these
  std::string prefix;                            // put before every name the model sees
};

// The tool source an agent holds for a server.
std::shared_ptr<const ToolSource> mcp_tool_source(std::shared_ptr<const McpServer> server,
                                                  McpToolFilter filter);

// What a tools/call answered, as the model reads it: text content as text, structured
// content as JSON (unless a text already repeats it), images, audio and resources as a note
// of their type and size; `isError` makes it a failed call.
Event mcp_call_outcome(const Json& result);

// The protocol versions spoken, newest first; the first is asked for.
const std::vector<std::string>& mcp_protocol_versions();

}  // namespace taskmill::tools
