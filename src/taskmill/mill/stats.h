// Moved to taskmill/records/stats.h with the other records, below the Mill; this header keeps
// older includes compiling.
#pragma once

#include "taskmill/records/stats.h"
