// The wire under an MCP session: JSON-RPC messages to and from one server, over a child's
// standard streams (mcp_stdio.cc) or streamable HTTP (mcp_http.cc). A channel moves messages
// and matches answers to requests by id; the session (mcp_session.h) speaks the protocol.
//
// Failures are values with a code the session branches on: kUnavailable (the channel broke:
// the process exited, the connection failed; it stays broken), kDeadlineExceeded,
// kCancelled, kNotFound (an HTTP session the server no longer knows), kInvalidArgument (the
// server sent something that is not JSON-RPC).
//
// Thread contract: every member may be called from any thread, requests concurrently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "taskmill/base/json.h"
#include "taskmill/base/result.h"
#include "taskmill/base/runtime.h"
#include "taskmill/tools/command_process.h"
#include "taskmill/tools/mcp.h"

namespace taskmill::tools::mcp {

// One message from the server is at most this large; a longer one breaks the channel.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// What the server sends on its own: notifications, and requests (which the session answers
// with send()). Runs on the channel's reading thread; must not block.
using OnServerMessage = std::function<void(Json message)>;

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends a request (its "id" set) and waits for the response object (with "result" or
  // "error"), until `deadline` or `stop`.
  virtual Result<Json> request(const Json& message, std::stop_token stop,
                               runtime::Clock::time_point deadline) = 0;
  // Sends a notification or a response; waits for no answer.
  virtual Result<void> send(const Json& message) = 0;
  // Why the channel broke, once it has.
  virtual std::optional<std::string> broken() const = 0;
  // For HTTP: the protocol version agreed, sent as a header from then on.
  virtual void set_protocol_version(std::string) {}
  // Ends the channel in order: a server process is asked to exit (its input closed) and
  // killed if it does not within a short grace; an HTTP session is deleted.
  virtual void close() = 0;
};

Result<std::shared_ptr<Channel>> open_stdio(const std::shared_ptr<const McpServer>& server,
                                            OnServerMessage on_message,
                                            runtime::Clock::time_point deadline);
Result<std::shared_ptr<Channel>> open_http(const std::shared_ptr<const McpServer>& server,
                                           OnServerMessage on_message);

}  // namespace taskmill::tools::mcp
