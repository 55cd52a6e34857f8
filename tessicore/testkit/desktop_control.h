// Test support for the fixture desktop: its control socket (a Unix domain socket) takes
// one command a line and answers each with one line.
//   EXPECT_EQ(tessicore::testkit::DesktopControl(control, R"({"cmd":"click","element":"save"})"),
//   R"({"ok":true})");
//   const int fd = ConnectDesktopControl(control);  // a peer that stays connected
#pragma once

#include <string>

namespace tessicore::testkit {

// A connection to the control socket at path; -1 when nothing listens there.
int ConnectDesktopControl(const std::string& path);

// One command line on a connected control socket; the answer line without its "\n"
// ("send failed" when the line could not be sent whole).
std::string DesktopControlLine(int fd, const std::string& line);

// One line on a connection of its own; "connect failed" when nothing listens at path.
std::string DesktopControl(const std::string& path, const std::string& line);

}  // namespace tessicore::testkit
