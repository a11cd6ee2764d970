// The Python Mill object: a shared handle to one coordinator and nothing else.
#pragma once

#include "taskmill/mill/mill.h"

namespace taskmill::py {

struct MillHandle {
  MillRef core;
};

}  // namespace taskmill::py
