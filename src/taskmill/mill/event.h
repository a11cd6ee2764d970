// Moved to taskmill/records/event.h with the other records, below the Mill; this header keeps
// older includes compiling.
#pragma once

#include "taskmill/records/event.h"
