// The module function copy_mill: a whole Mill copied between a directory and a PostgreSQL
// pool (taskmill/copy/copy.h), with the GIL released while it runs.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "bind.h"
#include "errors.h"
#include "taskmill/copy/copy.h"

namespace taskmill::py {

void bind_copy(nb::module_& m) {
  m.def(
      "copy_mill",
      [](const std::string& source, const std::string& target) {
        // The copy runs with the GIL released. The Result is unwrapped only after the lambda
        // returns and the GIL is held again.
        Result<copy::Summary> copied = [&] {
          nb::gil_scoped_release release;
          return copy::copy_mill(source, target);
        }();
        copy::Summary summary = unwrap(std::move(copied));
        nb::list left_out;
        // Each damaged folder becomes a dict whose path gets a "tasks/" prefix, so a folder named
        // "abc" is reported as "tasks/abc".
        for (const store::DamagedFolder& f : summary.left_out) {
          nb::dict entry;
          entry["folder"] = "tasks/" + f.name;
          entry["message"] = f.message;
          left_out.append(entry);
        }
        // The summary is returned as a plain dict with fixed keys rather than as a bound class.
        nb::dict out;
        out["source"] = summary.source;
        out["target"] = summary.target;
        out["tasks"] = summary.tasks;
        out["replies"] = summary.replies;
        out["results"] = summary.results;
        out["events"] = summary.events;
        out["left_out"] = left_out;
        out["outputs_not_copied"] = summary.outputs_not_copied;
        return out;
      },
      nb::arg("source"), nb::arg("target"),
      "Copy a whole Mill between a directory and a PostgreSQL pool, either way:\n"
      "exactly one of `source` and `target` is a pool URL (postgresql://...?pool=NAME).\n"
      "Tasks keep their ids, records, replies and results, and the event log its order.\n"
      "The target must be empty: a pool holding no task or event, a directory that does\n"
      "not exist or is empty (UsageError otherwise, with nothing written).\n\n"
      "Returns a dict: `source` and `target` as shown (a URL's password redacted), the\n"
      "counts `tasks`, `replies`, `results` and `events` copied, `left_out` (a list of\n"
      "{folder, message}: damaged task folders and tasks not copied whole) and\n"
      "`outputs_not_copied` (tool output files left in the directory: a pool keeps no\n"
      "files).");
}

}  // namespace taskmill::py
