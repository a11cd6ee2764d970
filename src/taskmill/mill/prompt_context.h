// The values the system prompt and a task's text can read, and the Mill's template
// functions.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "taskmill/prompts/template.h"
#include "taskmill/records/policy.h"
#include "taskmill/records/stats.h"

namespace taskmill {
class Mill;
}

namespace taskmill::prompts {

// task_id, date, dir, platform, os_version, turns_remaining, input_tokens_remaining,
// output_tokens_remaining, time_remaining, context: in that order.
TemplateValues context_values(const std::filesystem::path& dir, const Policy& policy,
                              const Stats& stats, std::string_view task_id);

// The kernel release from `uname -r`, read once per process; empty when it cannot run.
const std::string& os_version();

// Registers find_task, find_tasks, find_event, find_events, find_result and find_results on
// the Mill's prompt builder; each holds the Mill weakly.
void register_template_functions(const std::shared_ptr<Mill>& mill);

}  // namespace taskmill::prompts
