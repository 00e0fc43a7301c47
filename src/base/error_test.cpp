/*
 * Checks that text, sentinel, code and detail survive wrapping, and that exceptions of other types
 * are taken in by their text. Chains are built in layers and questioned from the outermost error,
 * so the checks pass only if the walk along the causes works.
 */
#include "base/error.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace wendrift {
namespace {

constexpr Sentinel kNotFound{"Project not found"};
constexpr Sentinel kOther{"Project not found"};  // same text, other identity

TEST(Error, WrapKeepsTextAndSentinelThroughLayers) {
  Error inner(kNotFound);
  Error mid = Error::wrap("Loading project", inner);
  Error outer = Error::wrap("Saving config", mid);
  EXPECT_STREQ(outer.what(), "Saving config: Loading project: Project not found");
  EXPECT_TRUE(is(outer, kNotFound));
  EXPECT_FALSE(is(outer, kOther));
  // Equal text is not enough: a runtime_error carries no sentinel.
  EXPECT_FALSE(is(std::runtime_error("Project not found"), kNotFound));
}

TEST(Error, SentinelWrappingACauseTestsAsBoth) {
  // kNotFound sits on the outer error and kOther two causes down, so both are found from e.
  Error e = Error::wrapping(kNotFound, "Project not found: boom", Error::wrap("Reading", Error(kOther)));
  EXPECT_STREQ(e.what(), "Project not found: boom");
  EXPECT_TRUE(is(Error::wrap("Outer", e), kNotFound));
  EXPECT_TRUE(is(e, kOther));
}

TEST(Error, CodedErrorIsFoundAtAnyDepth) {
  Error coded = Error::coded("snapshot_basic_auth", "Snapshot needs basic auth");
  EXPECT_STREQ(coded.what(), "Snapshot needs basic auth");
  Error wrapped = Error::wrap("Publishing", Error::wrap("Checking", coded));
  EXPECT_EQ(codeOf(wrapped), "snapshot_basic_auth");
  EXPECT_EQ(codeOf(Error("plain")), std::nullopt);
}

struct StatusDetail : ErrorDetail {
  explicit StatusDetail(int s) : status(s) {}
  int status;
};

TEST(Error, DetailsAreFoundThroughWrapping) {
  Error inner = Error("HTTP 403").withDetail(std::make_shared<StatusDetail>(403));
  // Wrapping does not copy the detail outwards; it stays two causes down and findDetail has to
  // walk there.
  Error outer = Error::wrap("Policy", Error::wrap("Request", inner));
  ASSERT_NE(findDetail<StatusDetail>(outer), nullptr);
  EXPECT_EQ(findDetail<StatusDetail>(outer)->status, 403);
  EXPECT_EQ(findDetail<StatusDetail>(Error("plain")), nullptr);
}

TEST(Error, ForeignExceptionsWrapByText) {
  Error e = Error::wrap("Listen on /x", std::runtime_error("address in use"));
  EXPECT_STREQ(e.what(), "Listen on /x: address in use");
  // The runtime_error was converted to an Error on the way in, so there is a cause to look at.
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->message(), "address in use");
}

TEST(Error, PlatformErrorsAreLowerCase) {
  EXPECT_EQ(Error::fromErrno("mkdir", "/x", EACCES).message(), "mkdir /x: permission denied");
  // Goes through the exception_ptr overload, which rethrows to reach the same chain walk.
  EXPECT_TRUE(is(std::make_exception_ptr(Error::wrap("a", Error(kNotFound))), kNotFound));
}

}  // namespace
}  // namespace wendrift
