#include "taskmill/base/result.h"

#include <cstring>

namespace taskmill {

Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(ErrorKind::kIo, std::string(text) + " (os error " + std::to_string(err) + ")");
}

}  // namespace taskmill
