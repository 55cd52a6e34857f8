// Test support for the fixture desktop: one line to its control socket (a Unix domain
// socket), the one-line answer back.
//   EXPECT_EQ(tessicore::testkit::DesktopControl(control, R"({"cmd":"click","element":"save"})"),
//   R"({"ok":true})");
#pragma once

#include <string>

namespace tessicore::testkit {

// The answer line without its "\n"; "connect failed" when nothing listens at path.
std::string DesktopControl(const std::string& path, const std::string& line);

}  // namespace tessicore::testkit
