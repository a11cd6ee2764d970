// The MCP session and the tool source built on it.
#include "taskmill/tools/mcp.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "taskmill/base/text.h"
#include "taskmill/mill/mill.h"
#include "taskmill/providers/http.h"
#include "taskmill/tools/mcp_channel.h"

namespace taskmill::tools {

namespace {

// Bounds on what a server may list: pages of tools/list and tools in all.
constexpr std::size_t kMaxListPages = 100;
// Reaching either bound fails the whole fetch_listing call instead of cutting the list short; the
// tool count is checked before each named tool is added, so a server listing 1001 tools fails on
// the 1001st.
constexpr std::size_t kMaxTools = 1000;

// Returns the text after the last '/', or the whole command when it has none: "/usr/bin/node"
// gives "node", and a command ending in '/' gives an empty string.
std::string file_name(std::string_view command) {
  auto slash = command.rfind('/');
  return std::string(slash == std::string_view::npos ? command : command.substr(slash + 1));
}

// The program's file name; for a launcher (an interpreter, npx, uvx) the file name of what it
// launches, its first argument that is not a flag.
std::string stdio_name(const McpServerSettings& s) {
  // Only a launcher looks past the program. Example: command "npx" with arguments {"-y",
  // "@scope/pkg"} skips "-y" as a flag and names the server "pkg"; "/opt/tool/server" is not a
  // launcher and gives "server".
  std::string program = file_name(s.command);
  static constexpr std::string_view kLaunchers[] = {
      "python", "python3", "node", "npx", "uvx", "bunx", "deno", "bun", "pipx", "ruby", "perl"};
  // Any program whose file name begins with "python" counts, so "python3.12" is a launcher though
  // the list names only "python" and "python3".
  bool launcher =
      program.starts_with("python") ||
      std::find(std::begin(kLaunchers), std::end(kLaunchers), program) != std::end(kLaunchers);
  if (!launcher) return program;
  for (const auto& a : s.arguments) {
    // "run" is skipped so that "deno run server.ts" gives "server.ts"; when every argument is
    // skipped, the launcher's own name is used.
    if (a.empty() || a.starts_with('-') || a == "run") continue;
    return file_name(a);
  }
  return program;
}

// The address without user-info, query or fragment: those are where tokens hide.
std::string shown_address(std::string_view url) {
  std::string shown = providers::display_url(url);
  auto cut = shown.find_first_of("?#");
  if (cut != std::string::npos) shown.resize(cut);
  return shown;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// McpServer

Result<std::shared_ptr<McpServer>> McpServer::create(McpServerSettings settings) {
  using T = McpServerSettings::Transport;
  // A stdio server needs a command; any other transport is checked as an address. The command is
  // only tested after trimming and is stored as given.
  if (settings.transport == T::kStdio) {
    if (text::trim(settings.command).empty())
      return fail(Error::message("McpServer.stdio needs a command"));
  } else {
    std::string_view url = settings.url;
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      // The refused address goes into the error through shown_address, so a query or fragment
      // never appears in the text.
      return fail(Error::message("McpServer.http needs an http:// or https:// address, not \"" +
                                 shown_address(url) + "\""));
    }
  }
  // The default name is chosen before trimming, so both a given name and a derived one are trimmed
  // below.
  if (settings.name.empty()) {
    settings.name =
        settings.transport == T::kStdio ? stdio_name(settings) : shown_address(settings.url);
  }
  settings.name = std::string(text::trim(settings.name));
  // A given name of only spaces fails here; so does a derived one that trims to nothing.
  if (settings.name.empty()) return fail(Error::message("an McpServer's name may not be blank"));
  // The constructor is private, so the object is made with new rather than make_shared.
  return std::shared_ptr<McpServer>(new McpServer(std::move(settings)));
}

// Returns a copy taken under the lock, so a reader never sees a half-appended chunk.
std::string McpServer::stderr_text() const {
  MutexLock lock(mutex_);
  return stderr_;
}

// Keeps at most kMcpStderrBytes, dropping the oldest. With 65536 as the bound, a single 70000-byte
// chunk replaces everything with its last 65536 bytes; 100 bytes added to a 65500-byte log make
// 65600, and the first 64 are erased.
void McpServer::append_stderr(std::string_view bytes) const {
  MutexLock lock(mutex_);
  if (bytes.size() >= kMcpStderrBytes) {
    stderr_.assign(bytes.substr(bytes.size() - kMcpStderrBytes));
    return;
  }
  stderr_.append(bytes);
  if (stderr_.size() > kMcpStderrBytes) stderr_.erase(0, stderr_.size() - kMcpStderrBytes);
}

// Newest first: open() asks for the front entry and accepts any entry the server answers with.
const std::vector<std::string>& mcp_protocol_versions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

namespace mcp {

namespace {

// One tool as the server listed it, with its schema compiled once per listing.
struct ListedTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
  // Set from annotations.readOnlyHint, and only when that is JSON true; Source turns it into
  // with_concurrent.
  bool read_only = false;
  std::optional<Tool> compiled;  // none: the schema does not compile (`problem` says why)
  std::string problem;
};

// Shared as a pointer to const, so a listing already handed out stays valid while a fresh one
// replaces it in the session.
struct Listing {
  std::vector<ListedTool> tools;
};

// Defaults to kUnavailable, the code call() treats as a broken channel.
Error session_error(std::string text, ErrorCode code = ErrorCode::kUnavailable) {
  return Error(ErrorKind::kMessage, std::move(text), code);
}

// A note for content that is not text: its kind, type and size, never its bytes.
std::string content_note(const Json& block) {
  // A block without a "type" is named "content".
  std::string type = block.value("type", std::string("content"));
  auto sized = [](const Json& holder, std::string_view key) -> std::string {
    auto it = holder.find(key);
    if (it == holder.end() || !it->is_string()) return "";
    // Base64: four characters carry three bytes.
    std::size_t chars = it->get_ref<const std::string&>().size();
    return ", " + format_size(key == "blob" || key == "data" ? chars / 4 * 3 : chars);
  };
  if (type == "image" || type == "audio") {
    return "[" + type + ": " + block.value("mimeType", std::string("unknown type")) +
           sized(block, "data") + "]";
  }
  // A resource with a blob is sized by the blob, otherwise by its text; a missing uri shows as
  // "?".
  if (type == "resource" && block.contains("resource") && block["resource"].is_object()) {
    const Json& r = block["resource"];
    std::string size = r.contains("blob") ? sized(r, "blob") : sized(r, "text");
    return "[resource " + r.value("uri", std::string("?")) + ": " +
           r.value("mimeType", std::string("unknown type")) + size + "]";
  }
  if (type == "resource_link") {
    return "[resource link " + block.value("uri", std::string("?")) + ": " +
           block.value("mimeType", std::string("unknown type")) + "]";
  }
  // Any other type, known or not, becomes a bare note of its type.
  return "[" + type + " content]";
}

}  // namespace

}  // namespace mcp

Event mcp_call_outcome(const Json& result) {
  using mcp::content_note;
  // parts keeps every block in order for the output; texts keeps only the text blocks, for the
  // repetition test below. Blocks that are not objects are dropped.
  std::vector<std::string> parts;
  std::vector<std::string> texts;
  if (auto it = result.find("content"); it != result.end() && it->is_array()) {
    for (const auto& block : *it) {
      if (!block.is_object()) continue;
      if (block.value("type", std::string()) == "text" && block.contains("text") &&
          block["text"].is_string()) {
        parts.push_back(block["text"].get<std::string>());
        texts.push_back(parts.back());
      } else {
        parts.push_back(content_note(block));
      }
    }
  }
  // A null structuredContent counts as absent.
  if (auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) {
    // Servers usually repeat structured content as text; it is added only when they did not.
    // A lone value is often wrapped as {"result": value} with the value itself as the text.
    const Json* lone =
        it->is_object() && it->size() == 1 && it->contains("result") ? &(*it)["result"] : nullptr;
    bool repeated = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      if (lone && lone->is_string() && *lone == t) return true;
      auto parsed = parse_json(t);
      return parsed && (*parsed == *it || (lone && *parsed == *lone));
    });
    // Added pretty-printed, after all content blocks.
    if (!repeated) parts.push_back(it->dump(2));
  }
  std::string output;
  // Parts are joined with single newlines, with none before the first.
  for (const auto& p : parts) output += (output.empty() ? "" : "\n") + p;
  bool is_error = result.value("isError", false);
  // An error with no content still gets a text, so the model never reads an empty failure.
  if (is_error) return failed(output.empty() ? "the tool reported an error" : output);
  return finished(std::move(output));
}

namespace mcp {

// One server's session within one run of one Mill.
class Session final : public RunResource, public std::enable_shared_from_this<Session> {
 public:
  // The Mill is held weakly, so the session does not keep it alive; emit falls back to it only
  // when the context carries no Mill.
  Session(std::shared_ptr<const McpServer> server, std::weak_ptr<Mill> mill)
      : server_(std::move(server)), mill_(std::move(mill)) {}
  ~Session() override { close(); }

  // The current listing, opening the session first when needed.
  Result<std::shared_ptr<const Listing>> listing(const ToolContext& context) {
    // When opening fails but an earlier open produced a listing, that listing is returned, and its
    // tools' calls fail with the reason.
    auto channel = ensure_open(context);
    if (!channel) {
      MutexLock lock(mutex_);
      // Once opened, a server's tools stay offered: calling them says why they fail.
      if (listing_) return listing_;
      return fail(channel.error());
    }
    // The notice count is copied under the lock, and the fetch below runs without it, so notices
    // and calls are not held up by a slow server.
    std::uint64_t changes;
    {
      MutexLock lock(mutex_);
      changes = changes_;
    }
    if (changes != listed_changes_.load()) {
      // Each refetch has its own start_timeout deadline, counted from now.
      auto fresh = fetch_listing(*channel, context.stop,
                                 runtime::Clock::now() + server_->settings().start_timeout);
      MutexLock lock(mutex_);
      // A change announced while this listing was fetched makes it stale again.
      if (fresh) {
        listing_ = *fresh;
        listed_changes_ = changes;
      }
    }
    MutexLock lock(mutex_);
    return listing_;
  }

  // Calls a tool; the outcome the model reads.
  Event call(const std::string& name, const Json& arguments, const ToolContext& context) {
    // At most two attempts: the second only follows a kNotFound on the first.
    for (int attempt = 0;; ++attempt) {
      auto channel = ensure_open(context);
      if (!channel) return failed(channel.error().display(), "execution_failed");
      Json params = {{"name", name},
                     {"arguments", arguments.is_object() ? arguments : Json::object()}};
      // No deadline of its own: only context.stop ends the wait.
      auto answer = ask(*channel, "tools/call", std::move(params), context.stop,
                        runtime::Clock::time_point::max());
      if (answer) return mcp_call_outcome(*answer);
      const Error& e = answer.error();
      if (e.code() == ErrorCode::kNotFound && attempt == 0) {
        // The server forgot the session (it restarted, or expired it): a new one, once.
        MutexLock lock(mutex_);
        // Only the channel that answered is marked; if another caller has already replaced it, the
        // new one is left alone. expired_ makes ensure_open open again without counting a restart.
        if (channel_ == *channel) expired_ = true;
        continue;
      }
      // A broken channel or a malformed answer records why, so the next ensure_open restarts the
      // server; a JSON-RPC error answer (kFailedPrecondition) leaves the channel in use.
      if (e.code() == ErrorCode::kUnavailable || e.code() == ErrorCode::kInvalidArgument) {
        MutexLock lock(mutex_);
        if (channel_ == *channel) broken_reason_ = e.display();
      }
      if (e.code() == ErrorCode::kCancelled) return failed("tool call cancelled");
      return failed(
          "MCP server " + server_->name() + ": tool `" + name + "` failed: " + e.display(),
          "execution_failed");
    }
  }

  // The channel is taken under the lock and closed outside it; with closed_ set, usable() fails
  // every later caller, and an open still in progress closes its own channel.
  void close() override {
    std::shared_ptr<Channel> channel;
    {
      MutexLock lock(mutex_);
      closed_ = true;
      channel = std::move(channel_);
    }
    if (channel) channel->close();
  }

 private:
  // A request with a fresh id; a JSON-RPC error answer is an error too. A request that is
  // stopped is cancelled at the server.
  Result<Json> ask(const std::shared_ptr<mcp::Channel>& channel, std::string_view method,
                   Json params, std::stop_token stop, runtime::Clock::time_point deadline) {
    // Ids come from one counter per session, starting at 1, so they stay unique across reopened
    // channels.
    std::int64_t id = next_id_.fetch_add(1);
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    auto answer = channel->request(message, stop, deadline);
    if (!answer) {
      auto code = answer.error().code();
      // Only a stop or a deadline sends notifications/cancelled, with the same id; a broken
      // channel does not. The original error is still returned.
      if (code == ErrorCode::kCancelled || code == ErrorCode::kDeadlineExceeded) {
        std::string reason = code == ErrorCode::kCancelled ? "the call was cancelled" : "timed out";
        // Best effort: a server that cannot hear it has nothing to stop either.
        ignore_error(channel->send({{"jsonrpc", "2.0"},
                                    {"method", "notifications/cancelled"},
                                    {"params", {{"requestId", id}, {"reason", reason}}}}));
      }
      return answer;
    }
    // An error answer becomes kFailedPrecondition carrying the server's code and message, with "?"
    // and "no message" for the parts it lacks.
    if (auto err = answer->find("error"); err != answer->end()) {
      std::string text = err->is_object() ? err->value("message", std::string("no message"))
                                          : std::string("no message");
      std::string code =
          err->is_object() && err->contains("code") ? to_compact((*err)["code"]) : std::string("?");
      return fail(
          session_error("answered " + std::string(method) + " with error " + code + ": " + text,
                        ErrorCode::kFailedPrecondition));
    }
    auto result = answer->find("result");
    // A missing or non-object result becomes kInvalidArgument, which call() treats as a broken
    // channel.
    if (result == answer->end() || !result->is_object()) {
      return fail(
          session_error(std::string("answered ") + std::string(method) + " without a result",
                        ErrorCode::kInvalidArgument));
    }
    return std::move(*result);
  }

  void on_message(Json message) {
    std::string method = message.value("method", std::string());
    // The count only grows; listing() compares it with listed_changes_ and refetches lazily.
    if (method == "notifications/tools/list_changed") {
      MutexLock lock(mutex_);
      ++changes_;
      return;
    }
    // Messages without an id are notifications; everything else is a request that needs a reply.
    if (!message.contains("id")) return;  // other notifications: nothing to do
    std::shared_ptr<Channel> channel;
    {
      MutexLock lock(mutex_);
      // Before the channel is installed, requests that arrive during the handshake are answered on
      // the handshake channel.
      channel = channel_ ? channel_ : handshake_;
    }
    if (!channel) return;
    Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (method == "ping") {
      reply["result"] = Json::object();
    } else {
      // -32601 is JSON-RPC's method-not-found code; only ping gets a result.
      reply["error"] = {{"code", -32601}, {"message", "taskmill does not offer " + method}};
    }
    // Sent from another thread: the reading thread must not wait on a write.
    runtime::Runtime::get().post([channel, reply] { ignore_error(channel->send(reply)); });
  }

  Result<std::shared_ptr<const Listing>> fetch_listing(const std::shared_ptr<Channel>& channel,
                                                       std::stop_token stop,
                                                       runtime::Clock::time_point deadline) {
    auto out = std::make_shared<Listing>();
    std::optional<std::string> cursor;
    for (std::size_t page = 0;; ++page) {
      // Checked before each request, so the 100th page is the last one asked for.
      if (page == kMaxListPages) {
        return fail(
            session_error("listed tools on more than " + std::to_string(kMaxListPages) + " pages"));
      }
      Json params = Json::object();
      if (cursor) params["cursor"] = *cursor;
      auto result = ask(channel, "tools/list", std::move(params), stop, deadline);
      if (!result) return fail(result.error());
      if (auto tools = result->find("tools"); tools != result->end() && tools->is_array()) {
        for (const auto& t : *tools) {
          // Entries without a string name are skipped without a warning and do not count toward
          // kMaxTools.
          if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
          if (out->tools.size() == kMaxTools) {
            return fail(session_error("listed more than " + std::to_string(kMaxTools) + " tools"));
          }
          ListedTool listed;
          listed.name = t["name"].get<std::string>();
          if (auto d = t.find("description"); d != t.end() && d->is_string())
            listed.description = d->get<std::string>();
          // A tool without inputSchema is given an empty object schema.
          listed.input_schema = t.value("inputSchema", Json{{"type", "object"}});
          if (auto a = t.find("annotations"); a != t.end() && a->is_object())
            listed.read_only = a->value("readOnlyHint", false) == true;
          Tool tool = Tool::named(listed.name);
          // A schema that fails to compile keeps the tool in the listing with its problem, so
          // Source can warn about it by name.
          if (auto compiled = tool.with_schema(listed.input_schema); compiled) {
            listed.compiled = std::move(tool);
          } else {
            listed.problem = compiled.error().display();
          }
          out->tools.push_back(std::move(listed));
        }
      }
      auto next = result->find("nextCursor");
      // A missing, non-string or empty nextCursor ends the listing.
      if (next == result->end() || !next->is_string() ||
          next->get_ref<const std::string&>().empty())
        break;
      cursor = next->get<std::string>();
    }
    return std::shared_ptr<const Listing>(std::move(out));
  }

  // Opens a channel, agrees on the protocol and lists the tools, all within the start-up
  // time-out.
  Result<std::pair<std::shared_ptr<Channel>, std::shared_ptr<const Listing>>> open(
      std::stop_token stop, std::string& version) {
    const McpServerSettings& s = server_->settings();
    // One deadline covers starting the channel (passed only to open_stdio), initialize and the
    // first listing.
    auto deadline = runtime::Clock::now() + s.start_timeout;
    std::weak_ptr<Session> weak = weak_from_this();
    // The callback holds the session weakly, so a channel outliving its session drops messages
    // instead of keeping it alive.
    OnServerMessage on_message = [weak](Json message) {
      if (auto self = weak.lock()) self->on_message(std::move(message));
    };
    auto channel = s.transport == McpServerSettings::Transport::kStdio
                       ? open_stdio(server_, on_message, deadline)
                       : open_http(server_, on_message);
    if (!channel) return fail(channel.error());
    {
      MutexLock lock(mutex_);
      handshake_ = *channel;  // the server's own requests during the handshake are answered
    }
    // Clears handshake_ on every return from open, whether it succeeds or fails.
    struct Done {
      Session& self;
      ~Done() {
        MutexLock lock(self.mutex_);
        self.handshake_.reset();
      }
    } done{*this};
    // Closes the half-open channel and, for a time-out, says how long was allowed and why the
    // channel broke. It then appends up to the last 1000 characters of standard error, unless the
    // text already mentions it.
    auto fail_open = [&](const Error& e) {
      (*channel)->close();
      std::string text = e.display();
      if (e.code() == ErrorCode::kDeadlineExceeded) {
        text = "did not finish starting within " + providers::format_duration(s.start_timeout) +
               " (raise start_timeout for a server that starts slowly)";
        if (auto why = (*channel)->broken()) text += "; " + *why;
      }
      std::string err = server_->stderr_text();
      std::string_view tail = text::trim(err);
      if (!tail.empty() && text.find("standard error") == std::string::npos) {
        if (tail.size() > 1000) tail = tail.substr(tail.size() - 1000);
        text += "; its standard error ends: " + std::string(tail);
      }
      return session_error(text, e.code());
    };
    Json init = {{"protocolVersion", mcp_protocol_versions().front()},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "taskmill"}, {"version", "1"}}}};
    auto initialized = ask(*channel, "initialize", std::move(init), stop, deadline);
    if (!initialized) return fail(fail_open(initialized.error()));
    // A missing protocolVersion gives "", which is not in the list, so the open fails.
    version = initialized->value("protocolVersion", std::string());
    const auto& known = mcp_protocol_versions();
    if (std::find(known.begin(), known.end(), version) == known.end()) {
      std::string spoken;
      for (const auto& v : known) spoken += (spoken.empty() ? "" : ", ") + v;
      return fail(fail_open(session_error(
          "speaks protocol version \"" + version + "\", and taskmill speaks " + spoken,
          ErrorCode::kFailedPrecondition)));
    }
    (*channel)->set_protocol_version(version);
    if (auto sent = (*channel)->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
        !sent) {
      return fail(fail_open(sent.error()));
    }
    auto listed = fetch_listing(*channel, stop, deadline);
    if (!listed) return fail(fail_open(listed.error()));
    return std::pair{*channel, *listed};
  }

  void emit(const ToolContext& context, std::string_view name, Json data) {
    // The context's Mill comes first; without either Mill the event is dropped.
    MillRef mill = context.mill ? context.mill : mill_.lock();
    if (!mill) return;
    Event e{std::string(name)};
    if (context.agent_id) e.agent_id = *context.agent_id;
    if (context.task_id) e.task_id = *context.task_id;
    e.data = std::move(data);
    mill->emit(std::move(e));
  }

  // The open channel: the current one, or a new one when there is none yet (the first
  // start), the old one broke (a restart, once per run) or the server forgot the session
  // (a renewal, which is no restart).
  Result<std::shared_ptr<Channel>> ensure_open(const ToolContext& context) {
    {
      // Fast path under mutex_ alone: a healthy channel needs no open_mutex_.
      MutexLock lock(mutex_);
      if (auto ready = usable()) return std::move(*ready);
    }
    // Opening is serialised; usable() is asked again after taking the lock, since the channel may
    // have been opened while this caller waited.
    MutexLock opening(open_mutex_);
    std::shared_ptr<Channel> old;
    std::string why;
    bool restart = false;
    std::optional<std::string> gave_up;
    {
      MutexLock lock(mutex_);
      if (auto ready = usable()) return std::move(*ready);
      old = std::move(channel_);
      // A restart is a reopen after a successful start that did not come from expiry. A first
      // start and a renewal are not restarts and do not use up the single restart.
      restart = !expired_ && ever_opened_;
      why = broken_reason_.value_or("it stopped answering");
      // A second restart is refused, and failure_ is set; usable() then fails every later caller
      // with this text for the rest of the session.
      if (restart && restarts_ >= 1) {
        failure_ = "MCP server " + server_->name() + " stopped working again after its restart (" +
                   why + "); its tools are unavailable for the rest of this run";
        gave_up = failure_;
      } else if (restart) {
        ++restarts_;
      }
    }
    if (old) old->close();
    if (gave_up) {
      emit(context, event_names::kMcpServerFailed,
           {{"server", server_->name()}, {"message", *gave_up}});
      return fail(session_error(*gave_up));
    }
    std::string version;
    // open() runs without mutex_, so on_message, call and close stay free meanwhile; only
    // open_mutex_ is held.
    auto opened = open(context.stop, version);
    if (!opened) {
      std::string text = "MCP server " + server_->name() + ": " + opened.error().display();
      bool announce;
      {
        MutexLock lock(mutex_);
        channel_.reset();
        // A stopped open leaves failure_ unset, so a later caller may try again.
        if (context.stop.stop_requested()) return fail(opened.error());
        // Any other failed open is lasting: failure_ makes every later ensure_open fail with this
        // text.
        failure_ = text;
        // A first start that fails is reported by the task loop, for each task it fails.
        announce = ever_opened_;
      }
      if (announce)
        emit(context, event_names::kMcpServerFailed,
             {{"server", server_->name()}, {"message", text}});
      return fail(session_error(text));
    }
    std::shared_ptr<Channel> result;
    Json data;
    bool first;
    {
      MutexLock lock(mutex_);
      if (closed_) {
        // The run ended while this one opened: it goes at once.
        opened->first->close();
        return fail(session_error("the session with " + server_->name() + " is closed"));
      }
      channel_ = opened->first;
      listing_ = opened->second;
      // The listing just fetched counts as current for every notice received so far.
      listed_changes_ = changes_;
      broken_reason_.reset();
      first = !ever_opened_;
      ever_opened_ = true;
      expired_ = false;
      data = {{"server", server_->name()},
              {"tools", listing_->tools.size()},
              {"protocol_version", version}};
      if (restart) data["message"] = why;
      result = channel_;
    }
    // A renewal emits nothing; a first start or a restart emits its event after the lock is
    // released.
    if (first || restart) {
      emit(context, restart ? event_names::kMcpServerRestarted : event_names::kMcpServerStarted,
           std::move(data));
    }
    return result;
  }

  // Returns an error when the session is closed or has given up, the channel when it is healthy,
  // and nothing when a new open is needed. A channel found broken has its reason recorded, so the
  // next reopen counts as a restart.
  std::optional<Result<std::shared_ptr<Channel>>> usable() REQUIRES(mutex_) {
    if (closed_) return fail(session_error("the session with " + server_->name() + " is closed"));
    if (failure_) return fail(session_error(*failure_));
    if (channel_ && !broken_reason_ && !expired_) {
      auto why = channel_->broken();
      if (!why) return channel_;
      broken_reason_ = *why;
    }
    return std::nullopt;
  }

 public:
  // Warnings about a tool are given once per session.
  bool first_warning(const std::string& key) {
    MutexLock lock(mutex_);
    return warned_.insert(key).second;
  }
  void warn(const ToolContext& context, const std::string& tool, const std::string& message) {
    // The key joins tool and message, so a tool warns again when the reason differs.
    if (!first_warning(tool + "\n" + message)) return;
    emit(context, event_names::kMcpToolSkipped,
         {{"server", server_->name()}, {"tool_name", tool}, {"message", message}});
  }
  const std::shared_ptr<const McpServer>& server() const { return server_; }

 private:
  const std::shared_ptr<const McpServer> server_;
  const std::weak_ptr<Mill> mill_;
  std::atomic<std::int64_t> next_id_{1};
  Mutex open_mutex_;  // held while opening, so that agents asking at once open one session
  Mutex mutex_;
  std::shared_ptr<Channel> channel_ GUARDED_BY(mutex_);
  std::shared_ptr<Channel> handshake_ GUARDED_BY(mutex_);  // being opened
  std::shared_ptr<const Listing> listing_ GUARDED_BY(mutex_);
  std::uint64_t changes_ GUARDED_BY(mutex_) = 0;  // list_changed notices received
  std::atomic<std::uint64_t> listed_changes_{0};  // the count the listing reflects
  bool closed_ GUARDED_BY(mutex_) = false;
  // Tells a first start from a restart and decides whether a failed open is announced.
  bool ever_opened_ GUARDED_BY(mutex_) = false;
  // Set when the server forgot the session; a reopen then counts as a renewal.
  bool expired_ GUARDED_BY(mutex_) = false;
  // Restarts used in this session; one is allowed.
  int restarts_ GUARDED_BY(mutex_) = 0;
  // Set by a broken channel or a malformed answer; its presence stops usable() from handing out
  // the channel.
  std::optional<std::string> broken_reason_ GUARDED_BY(mutex_);
  // Once set, the session fails every request with this text.
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  std::set<std::string> warned_ GUARDED_BY(mutex_);
};

namespace {

// Without a Mill there is nowhere to keep the session, so the tools fail.
Result<std::shared_ptr<Session>> session_for(const std::shared_ptr<const McpServer>& server,
                                             const ToolContext& context) {
  if (!context.mill) return fail(session_error("an MCP server's tools need a Mill"));
  MillRef mill = context.mill;
  // Keyed by the McpServer's address in the Mill's run resources; the lambda builds the Session
  // when one is needed.
  auto resource = mill->run_resources().get(server.get(), [&] {
    return std::static_pointer_cast<RunResource>(
        std::make_shared<Session>(server, std::weak_ptr<Mill>(mill)));
  });
  return std::static_pointer_cast<Session>(resource);
}

class Source final : public ToolSource {
 public:
  Source(std::shared_ptr<const McpServer> server, McpToolFilter filter)
      : server_(std::move(server)), filter_(std::move(filter)) {}

  std::string display_name() const override { return server_->name(); }

  // Filters on the server's names, prefixes them, and drops any tool whose schema failed to
  // compile or whose name is taken.
  Result<std::vector<Tool>> tools(const ToolContext& context,
                                  const std::vector<std::string>& taken) const override {
    auto session = session_for(server_, context);
    if (!session) return fail(session.error());
    auto listing = (*session)->listing(context);
    if (!listing) return fail(listing.error());
    std::vector<Tool> out;
    // Starts from the agent's other tool names and gains each tool added here, so a name repeated
    // within the listing is also refused after its first use.
    std::set<std::string> names(taken.begin(), taken.end());
    for (const ListedTool& listed : (*listing)->tools) {
      if (filter_.only &&
          std::find(filter_.only->begin(), filter_.only->end(), listed.name) == filter_.only->end())
        continue;
      if (std::find(filter_.exclude.begin(), filter_.exclude.end(), listed.name) !=
          filter_.exclude.end())
        continue;
      // only and exclude match the server's own names; the prefix applies only to what the model
      // sees.
      std::string shown = filter_.prefix + listed.name;
      if (!listed.compiled) {
        (*session)->warn(context, shown, listed.problem);
        continue;
      }
      if (names.contains(shown)) {
        (*session)->warn(context, shown,
                         "the name `" + shown +
                             "` is taken by another tool of the agent; give the server a prefix");
        continue;
      }
      // A copy, so renaming and configuring it leave the cached listing untouched.
      Tool tool = *listed.compiled;
      tool.name = shown;
      // An absent or blank description is replaced by one naming the tool and the server.
      tool.with_description(listed.description && !text::trim(*listed.description).empty()
                                ? *listed.description
                                : "Tool `" + listed.name + "` of " + server_->name() + ".");
      tool.with_timeout(TimeoutRule::fixed_for(server_->settings().call_timeout));
      tool.with_concurrent(listed.read_only);
      std::shared_ptr<const McpServer> server = server_;
      std::string remote = listed.name;
      // The handler captures the server and the remote name, not the session, and looks the
      // session up from each call's context, so a call reaches the session of the Mill it runs in.
      tool.with_handler([server, remote](const Json& arguments, const ToolContext& call) {
        auto s = session_for(server, call);
        if (!s) return failed(s.error().display(), "execution_failed");
        return (*s)->call(remote, arguments, call);
      });
      out.push_back(std::move(tool));
      names.insert(out.back().name);
    }
    return out;
  }

 private:
  std::shared_ptr<const McpServer> server_;
  McpToolFilter filter_;
};

}  // namespace

}  // namespace mcp

// Each source holds the server and its own filter; sessions are shared through the Mill, not
// through the source.
std::shared_ptr<const ToolSource> mcp_tool_source(std::shared_ptr<const McpServer> server,
                                                  McpToolFilter filter) {
  return std::make_shared<mcp::Source>(std::move(server), std::move(filter));
}

}  // namespace taskmill::tools
