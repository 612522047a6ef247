/*
 * Checks how util::Error reports itself: as a condition it is true for a failure, and its kind
 * decides the printed status and whether it counts as transient.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace {

using util::Error;
using util::ErrorKind;

TEST(Error, DefaultIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Status(), 0);
  EXPECT_EQ(ok.Message(), "");
}

// Busy and Transport both print 600, yet only Transport is transient, so the status alone does not
// tell them apart. HTTP 408 becomes transient only when the caller passes true.
TEST(Error, StatusAndTransienceFollowTheKind) {
  static const struct {
    Error err;
    int status;         // printed status with the default local status
    bool transient;     // without 408
    bool transient408;  // with 408
  } cases[] = {
      {Error("bad option"), -1, false, false},
      {Error::Local("open failed"), -1, false, false},
      {Error::Busy("locked"), 600, false, false},
      {Error::Transport("reset"), 600, true, true},
      {Error::Http(500, "x"), 500, true, true},
      {Error::Http(599, "x"), 599, true, true},
      {Error::Http(408, "x"), 408, false, true},
      {Error::Http(404, "x"), 404, false, false},
      {Error::InvalidReply("no RetCode"), -1, false, false},
      {Error::Interrupted("stop"), -1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_TRUE(c.err);
    EXPECT_EQ(c.err.Status(), c.status);
    EXPECT_EQ(c.err.Transient(), c.transient);
    EXPECT_EQ(c.err.Transient(true), c.transient408);
  }
  // The argument replaces the -1 printed for errors that carry no status of their own.
  EXPECT_EQ(Error::Local("x").Status(0), 0);
  EXPECT_EQ(Error::Http(403, "x").Kind(), ErrorKind::kHttp);
  EXPECT_EQ(Error::Http(403, "x").HttpStatus(), 403);
}

}  // namespace
