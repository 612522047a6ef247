/*
 * Compares util::EscapeControl with expected texts: a control byte becomes \x and two hex digits,
 * so a newline turns into \x0a and cannot start a forged log line, while tabs and UTF-8 letters
 * pass unchanged.
 */
#include "util/escape.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControl, ControlBytesOtherThanTabBecomeHex) {
  static const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", "plain text"},
      {"tab\tstays", "tab\tstays"},
      {"line\nforged [INFO] x", "line\\x0aforged [INFO] x"},
      {"cr\rlf", "cr\\x0dlf"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"utf8 \xc3\xa9t\xc3\xa9", "utf8 \xc3\xa9t\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::EscapeControl(c.in), c.want) << c.in;
}

}  // namespace
