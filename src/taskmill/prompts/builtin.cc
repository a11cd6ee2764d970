// The built-in templates: every corrective, error and instruction text the system sends to
// the model, under a stable key. A host replaces one by setting a template under its key.
#include "taskmill/prompts/builtin.h"

#include <unordered_map>

namespace taskmill::prompts {

namespace {
const std::vector<BuiltinTemplate> kTable = {
    {"command_cancelled", "Command cancelled: the run is ending."},
    {"command_not_started",
     "`{{ program }}` could not be started: {{ error }}. Check the program name before calling "
     "again."},
    {"command_missing", "`command` is empty. Give the one program to run."},
    {"command_shell_operator_found",
     "Command '{{ command }}' holds the shell operator `{{ operator }}`. This tool runs one "
     "program directly, with no shell, so make one call per command."},
    {"command_quote_unterminated",
     "Command '{{ command }}' ends inside a quote or an escape. Close it before calling again."},
    {"command_control_character_found",
     "Command '{{ command }}' holds a control character. Remove it before calling again."},
    {"command_assignment_found",
     "Command '{{ command }}' sets an environment variable. This tool runs one program with the "
     "environment it was started in, so drop the assignment."},
    {"command_flag_denied",
     "Command '{{ command }}' carries the denied flag '{{ flag }}'. Call it without that flag."},
    {"command_pattern_denied",
     "Command '{{ command }}' matches the denied pattern '{{ pattern }}'. Call something this tool "
     "permits."},
    {"command_not_allowed",
     "Command '{{ command }}' is not allowed by tool '{{ tool }}'. {{ allowed }}"},
    {"command_flag_not_allowed",
     "Command '{{ command }}' carries the flag '{{ flag }}', which tool '{{ tool }}' does not "
     "allow. Allowed flags: {{ allowed }}, and no other."},
    {"fetch_too_long",
     "`url` is {{ length }} characters, over the {{ limit }} character limit. Fetch one page "
     "rather than a long generated address."},
    {"fetch_scheme_missing",
     "`url` names no scheme. Write the full address, starting with https://."},
    {"fetch_scheme_unsupported", "Scheme `{{ scheme }}` cannot be fetched. Use http or https."},
    {"fetch_credentials_present",
     "`url` carries embedded credentials, which are never sent. Remove the part before the @."},
    {"fetch_host_missing",
     "`url` names no host. Write the full address, such as https://example.com/page."},
    {"fetch_host_not_resolvable",
     "`{{ host }}` is not a publicly resolvable host name. Fetch a public address instead."},
    {"fetch_too_many_redirects",
     "The address redirected more than {{ limit }} times and was not followed further. Fetch the "
     "final address directly."},
    {"fetch_request_failed",
     "The request failed: {{ error }}. Check the address, or fetch a different one."},
    {"fetch_body_not_read",
     "The response body could not be read: {{ error }}. Fetch the address again, or another one."},
    {"fetch_response_too_large",
     "The response is {{ bytes }} bytes, over the {{ limit }} byte limit, and was not read. Fetch "
     "a smaller page."},
    {"fetch_redirect_location_missing",
     "The address redirected without a Location header, so there is nowhere to follow. Fetch the "
     "final address directly."},
    {"fetch_address_refused",
     "`{{ host }}` resolves to the {{ kind }} address {{ address }}; this tool never connects to "
     "such addresses. Fetch a public address instead."},
    {"edit_file_read_failed",
     "{{ path }} could not be read: {{ error }}. Check the path with `list_directory` before "
     "editing it."},
    {"edit_file_old_string_not_found",
     "No `old_string` match in {{ path }}. Read the file and copy the text exactly, including "
     "indentation, because `edit_file` matches byte for byte."},
    {"edit_file_old_string_not_unique",
     "`old_string` matches {{ count }} places in {{ path }}. Extend it with the surrounding lines "
     "until it is unique, or set `replace_all` to true to change every one."},
    {"edit_file_write_failed",
     "{{ path }} could not be written: {{ error }}. The file is unchanged."},
    {"write_file_parent_not_created",
     "The parent directories of {{ path }} could not be created: {{ error }}. Nothing was "
     "written."},
    {"write_file_failed", "{{ path }} could not be written: {{ error }}. Nothing was written."},
    {"read_file_path_is_directory", "'{{ path }}' is a directory, not a file."},
    {"read_file_path_is_directory_with_entries",
     "'{{ path }}' is a directory, not a file. Read one of its entries by appending the name to "
     "the path:\n  {{ entries }}"},
    {"read_file_is_binary",
     "{{ path }} is a binary file ({{ bytes }} bytes), not text; it cannot be read as source. "
     "Judge from the information you already have."},
    {"read_file_not_found", "File does not exist: {{ path }}. {{ hint }}"},
    {"read_file_output_cut",
     "\n[output cut at {{ size }}. Read on from line {{ next }} with `offset` = {{ next }}; read "
     "a long line in parts with `column` and `length`.]"},
    {"read_file_failed",
     "{{ path }} could not be read: {{ error }}. Check the path with `list_directory` before "
     "retrying."},
    {"list_directory_path_is_file",
     "Path is not a directory: {{ path }}. Read it with `read_file` instead."},
    {"list_directory_not_found", "Directory does not exist: {{ path }}. {{ hint }}"},
    {"list_directory_failed", "{{ path }} could not be listed: {{ error }}."},
    {"path_hint_directory_listed", "'{{ dir }}' contains:\n  {{ entries }}"},
    {"path_hint_suggestion",
     "Note: your current working directory is {{ dir }}. Did you mean {{ suggestion }}?"},
    {"path_hint_working_directory", "Note: your current working directory is {{ dir }}."},
    {"path_outside_working_directory",
     "{{ path }} is outside the working directory {{ dir }}, and this agent's file tools are "
     "confined to it. Use a path inside it."},
    {"knowledge_page_not_found",
     "No page found for `{{ slug }}`. The `list` action shows every page that exists: an unlisted "
     "slug cannot be read."},
    {"knowledge_write_failed", "The page could not be saved: {{ error }}. Nothing was written."},
    {"knowledge_remove_failed", "The page could not be removed: {{ error }}. It is still there."},
    {"reply_rejected",
     "Your previous reply was not accepted.\n\n{{ detail }}\n\nDo not write any text. Your next "
     "reply must be a tool call only."},
    {"no_tool_called",
     "Your last reply called no tool. Call `finish` with your result when the work is complete, or "
     "another tool to continue. A reply with no tool call leaves the task unfinished."},
    {"arguments_rejected",
     "`{{ tool }}` rejected your arguments. Call it again with arguments that match its "
     "schema.\n\n{{ violations }}"},
    {"arguments_expected", "The arguments `{{ tool }}` accepts:\n{{ schema }}"},
    {"result_schema_required",
     "Call `finish` with a JSON object matching this schema:\n{{ schema }}"},
    {"summary_requested",
     "Respond with plain text only. Do not call any tools: a tool call is rejected and wastes your "
     "only turn.\n\nSummarize the conversation above so the agent can continue the same task "
     "without losing context. Cover every section that applies:\n\n1. Primary request and "
     "intent\n2. Key technical concepts\n3. Files and code sections examined, modified, or "
     "created, with full snippets where they matter\n4. Errors encountered and how they were "
     "fixed\n5. Problem solving and ongoing troubleshooting\n6. All non-tool-result messages from "
     "the user, verbatim where their wording matters\n7. Pending tasks\n8. Current work: what was "
     "being worked on immediately before this summary\n9. Next step: quote directly from the most "
     "recent messages so the language stays anchored\n\nReply with the summary only. Do not call "
     "any tools."},
    {"knowledge_index_truncated",
     "{{ remaining }} more {{ pages }} not listed. Read the full index at {{ path }}."},
    {"tool_not_found",
     "No tool named `{{ name }}`. Call one of: {{ available }}. A name outside that list never "
     "resolves."},
    {"no_tools_registered",
     "No tool named `{{ name }}`. No tools are registered here, so no call resolves."},
    {"tool_panicked",
     "`{{ tool }}` did not finish: it panicked. Its work did not happen; call it again or take "
     "another route."},
    {"tool_timed_out", "Tool `{{ tool }}` timed out after {{ milliseconds }}ms."},
    {"tool_call_denied",
     "The call to `{{ tool }}` was denied by the person who reviews this agent's calls, so it "
     "did not run. Reason: {{ reason }}"},
    {"tool_call_interrupted",
     "The call to `{{ tool }}` was approved and started, but the process running it stopped "
     "before it ended. Its outcome is unknown and it was not run again; check its effects "
     "before calling it again."},
    {"tool_output_empty", "({{ tool }} completed with no output)"},
    {"tool_threads_exhausted",
     "Tool `{{ tool }}` could not run: {{ abandoned }} earlier calls of Python tools were "
     "abandoned at their time-out and still hold their threads, so no more can start. Use "
     "another tool, or finish without this one."},
    {"tool_output_cut", "\n[output cut: {{ size }} in all, only the first {{ shown }} shown]"},
    {"tool_output_offloaded",
     "Output too large ({{ size }}). Full output saved to: {{ path }}\nPreview (first {{ "
     "preview_size }}):\n{{ preview }}"},
    {"schema_false_rejected", "value is rejected by `false` schema"},
    {"schema_type_mismatched", "expected type {{ expected }}, got {{ got }}"},
    {"schema_const_mismatched", "expected {{ expected }}"},
    {"schema_enum_mismatched", "value is not in `enum`"},
    {"schema_any_of_unmatched", "value does not match any of the anyOf schemas"},
    {"schema_one_of_ambiguous",
     "value matches {{ count }} of the oneOf schemas, expected exactly 1"},
    {"schema_not_matched", "value must not match the `not` schema"},
    {"schema_property_missing", "missing required property `{{ name }}`"},
    {"schema_property_unexpected", "unexpected property `{{ name }}`"},
    {"schema_array_too_short", "array has {{ count }} items, expected at least {{ min }}"},
    {"schema_array_too_long", "array has {{ count }} items, expected at most {{ max }}"},
    {"schema_string_too_short", "string length {{ length }} is below minimum {{ min }}"},
    {"schema_string_too_long", "string length {{ length }} is above maximum {{ max }}"},
    {"schema_pattern_unmatched", "string does not match pattern `{{ pattern }}`"},
    {"schema_number_too_small", "value {{ value }} is below minimum {{ min }}"},
    {"schema_number_too_large", "value {{ value }} is above maximum {{ max }}"},
    {"schema_hint_unquote", "send the value unquoted"},
    {"schema_hint_json", "send it as JSON, not as a string"},
    {"schema_hint_quote", "send the value quoted"},
    {"grep_cancelled", "Search cancelled: the run is ending."},
    {"grep_results_cut",
     "The search stopped once it held {{ size }} of results, so later ones are missing. Narrow "
     "it with a more precise `pattern`, or with `path`, `glob` or `type`."},
    {"grep_failed",
     "The search did not run. Narrow `path` and call `grep` once more; an identical retry fails "
     "the same way."},
    {"grep_glob_rejected",
     "`glob` is not a valid glob: {{ error }}. Write it as a path pattern such as `**/*.rs`."},
    {"grep_file_type_unknown",
     "No file type named `{{ file_type }}`: {{ error }}. Drop `type` and narrow with `glob` "
     "instead."},
    {"grep_pattern_rejected",
     "Search failed: {{ error }}. `pattern` is a regular expression. To find a call or code shape, "
     "use `syntax: \"code\"` (`Name(...)`); otherwise escape the metacharacters."},
    {"code_pattern_rejected",
     "`pattern` is not a valid code pattern: {{ error }}. Write it as source, with `$NAME` where "
     "the code varies."},
    {"code_constraint_incomplete",
     "Each entry in `constraints` needs a `metavariable` and a `regex`. Give both, or drop the "
     "entry."},
    {"code_constraint_metavariable_unknown",
     "`constraints` names ${{ name }}, which `pattern` does not declare. Constrain a metavariable "
     "the pattern writes."},
    {"code_constraint_regex_rejected",
     "The `regex` for ${{ name }} is not a valid regular expression: {{ error }}. Escape the "
     "metacharacters and call again."},
    {"task_id_missing", "No task was selected. Provide its `id` and retry."},
    {"task_not_assigned", "No task is assigned to you. Provide a task `id` and retry."},
    {"task_not_found", "No task with `id` {{ id }} exists. Use `list` to see the available tasks."},
    {"task_result_missing",
     "Task {{ id }} is {{ status }} and has no result yet. Read it again after it finishes."},
    {"task_query_invalid", "Invalid task query: {{ error }}"},
    {"task_edit_incomplete",
     "An edit requires `task`, `label`, or both. Provide the fields to change and retry."},
    {"task_transition_rejected", "Task transition rejected: {{ error }}"},
};
}  // namespace

const std::vector<BuiltinTemplate>& builtin_templates() { return kTable; }

std::optional<std::string_view> builtin_text(std::string_view key) {
  static const auto* by_key = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& t : kTable) m->emplace(t.key, t.text);
    return m;
  }();
  auto it = by_key->find(key);
  if (it == by_key->end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> builtin_key(std::string_view text) {
  static const auto* by_text = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& t : kTable) m->emplace(t.text, t.key);
    return m;
  }();
  auto it = by_text->find(text);
  if (it == by_text->end()) return std::nullopt;
  return it->second;
}

std::string_view builtin(std::string_view key) {
  auto text = builtin_text(key);
  return text ? *text : std::string_view();
}

}  // namespace taskmill::prompts
