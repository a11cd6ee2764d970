/*
 * Checks that errno-based errors keep their kind, code, number and display suffix, and that the
 * code defaults from the kind and takes part in equality.
 */
#include "taskmill/base/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace taskmill {
namespace {

TEST(ErrorTest, AnErrnoKeepsItsNumberAndMapsToACode) {
  struct Case {
    int err;
    ErrorCode code;
  };
  // EIO is in none of code_of_errno's groups, so it exercises the kUnknown default.
  for (const Case& c :
       {Case{ENOENT, ErrorCode::kNotFound}, Case{EEXIST, ErrorCode::kAlreadyExists},
        Case{EACCES, ErrorCode::kPermissionDenied}, Case{ENOTDIR, ErrorCode::kFailedPrecondition},
        Case{ENOSPC, ErrorCode::kResourceExhausted}, Case{EIO, ErrorCode::kUnknown}}) {
    Error e = Error::from_errno(c.err);
    EXPECT_EQ(e.kind(), ErrorKind::kIo);
    EXPECT_EQ(e.code(), c.code) << c.err;
    EXPECT_EQ(e.os_errno(), c.err);
    EXPECT_TRUE(e.display().ends_with("(os error " + std::to_string(c.err) + ")")) << e.display();
  }
}

TEST(ErrorTest, TheCodeDefaultsFromTheKindAndTakesPartInEquality) {
  EXPECT_EQ(Error(ErrorKind::kQuery, "x").code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Error(ErrorKind::kJson, "x").code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Error::message("x").code(), ErrorCode::kUnknown);
  EXPECT_EQ(Error::message("x").os_errno(), 0);
  // Same kind and text, but an explicit kNotFound against the kind's default kUnknown, so the two
  // errors differ.
  EXPECT_NE(Error(ErrorKind::kTask, "x", ErrorCode::kNotFound), Error(ErrorKind::kTask, "x"));
  Error reasoned = Error(ErrorKind::kProvider, "x").with_reason("rate_limited");
  EXPECT_EQ(reasoned.reason(), "rate_limited");
  EXPECT_EQ(to_string(ErrorCode::kFailedPrecondition), "failed_precondition");
  EXPECT_EQ(to_string(ErrorCode::kAborted), "aborted");
}

}  // namespace
}  // namespace taskmill
