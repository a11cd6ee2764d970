/*
 * Maps errno values to ErrorCode, names each ErrorCode, and builds I/O errors from an errno value
 * with the OS description and the number.
 */
#include "taskmill/base/result.h"

#include <cerrno>
#include <cstring>

namespace taskmill {

namespace {

// Groups related errno values under one code; any value not listed, such as EIO, becomes kUnknown.
ErrorCode code_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorCode::kNotFound;
    case EEXIST:
      return ErrorCode::kAlreadyExists;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermissionDenied;
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY:
    case EROFS:
      return ErrorCode::kFailedPrecondition;
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
    case ENAMETOOLONG:
      return ErrorCode::kResourceExhausted;
    case EINVAL:
    case ELOOP:
      return ErrorCode::kInvalidArgument;
    case ETIMEDOUT:
      return ErrorCode::kDeadlineExceeded;
    case EINTR:
    case ECANCELED:
      return ErrorCode::kCancelled;
    case EAGAIN:
    case EBUSY:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kUnknown;
  }
}

}  // namespace

// Every enumerator has a case; the final return covers a value cast from an integer outside the
// enum.
std::string_view to_string(ErrorCode code) {
  switch (code) {
    case ErrorCode::kUnknown:
      return "unknown";
    case ErrorCode::kInvalidArgument:
      return "invalid_argument";
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kAlreadyExists:
      return "already_exists";
    case ErrorCode::kPermissionDenied:
      return "permission_denied";
    case ErrorCode::kUnauthenticated:
      return "unauthenticated";
    case ErrorCode::kResourceExhausted:
      return "resource_exhausted";
    case ErrorCode::kFailedPrecondition:
      return "failed_precondition";
    case ErrorCode::kUnavailable:
      return "unavailable";
    case ErrorCode::kDeadlineExceeded:
      return "deadline_exceeded";
    case ErrorCode::kCancelled:
      return "cancelled";
    case ErrorCode::kAborted:
      return "aborted";
    case ErrorCode::kDataLoss:
      return "data_loss";
    case ErrorCode::kInternal:
      return "internal";
  }
  return "unknown";
}

// For ENOENT the result has kind kIo, code kNotFound and os_errno ENOENT, with display text ending
// in "(os error N)", where N is the number.
Error Error::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text is copied into a std::string here because it may point into buf, which ends with this
  // frame.
  return Error(ErrorKind::kIo, std::string(text) + " (os error " + std::to_string(err) + ")",
               code_of_errno(err), err);
}

}  // namespace taskmill
