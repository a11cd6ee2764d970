// The Python Mill object: a shared handle to one coordinator and nothing else.
#pragma once

#include <string>

#include "errors.h"
#include "taskmill/mill/mill.h"

namespace taskmill::py {

struct MillHandle {
  MillRef core;

  // The coordinator for a call, refused (RuntimeError) from inside an edit_replies editor,
  // whose call would wait forever on the lock the edit holds.
  const MillRef& get() const {
    if (core->in_editor()) {
      raise_usage(
          "edit_replies: the editor called back into the Mill it is editing; it must only "
          "compute the new replies");
    }
    return core;
  }
  // The same for calls that change the Mill or run it, which a closed or read-only Mill
  // refuses.
  const MillRef& writer() const {
    const MillRef& mill = get();
    if (mill->closed()) raise_usage("this Mill is closed");
    if (mill->read_only()) {
      raise_usage("Mill directory " + mill->dir().string() +
                  " is open read-only: it cannot be changed or run");
    }
    return mill;
  }
};

}  // namespace taskmill::py
