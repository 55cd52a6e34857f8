/*
 * Drives the fixture desktop from outside, through JSON commands and the queries of its backend
 * interface, and compares what comes back with exact texts. One group of tests calls RunCommand
 * directly and records the resulting events in a log; the other starts the control socket in a
 * temporary directory and talks to it as a client. Where destruction itself is under test, the
 * desktop is moved out of its load result first, so that one reset ends it.
 */
#include "tessicore/desktop/fixture_desktop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testkit/temp_dir.h"
#include "tessicore/testkit/desktop_control.h"

namespace tessicore::desktop {
namespace {

const std::string kFixture = std::string(TESSIVA_TESTDATA_DIR) + "/desktop.json";

// Takes desktop events and input hooks into one log, so a test can check the order between the two
// kinds and not just within each. The log has no lock: events arrive on the thread that calls
// RunCommand, which here is the test's own. Set desktop before the first event, because naming the
// sender goes through it.
class Recorder : public DesktopEventSink, public InputHookSink {
 public:
  void OnAutomationEvent(ElementRef sender, int id) override {
    log += "event " + Name(sender) + " " + std::to_string(id) + "\n";
  }
  void OnPropertyChanged(ElementRef sender, int id, const PropertyValue& v) override {
    // Values of any type but kString are logged through their number, so a toggle state appears as
    // 1.
    log += "property " + Name(sender) + " " + std::to_string(id) + " " +
           (v.type == PropertyValue::Type::kString ? std::string(v.text) : std::to_string(v.number)) + "\n";
  }
  void OnLeftButtonUp(Point p) override {
    log += "up " + std::to_string(p.x) + "," + std::to_string(p.y) + "\n";
  }
  void OnKeyUp() override { log += "key\n"; }
  // Runs inside a sink callback and calls back into the desktop. That works because sinks run with
  // mu_ released; if it were held, Describe would deadlock. An element that can't be described
  // gets an empty name.
  std::string Name(ElementRef e) { return desktop->Describe(e).value_or(ElementInfo{}).automation_id; }
  FixtureDesktop* desktop = nullptr;
  std::string log;
};

TEST(FixtureDesktopTest, LoadErrors) {
  const struct {
    base::Result<std::shared_ptr<FixtureDesktop>> loaded;
    std::string error;
  } cases[] = {
      {FixtureDesktop::LoadFile("/no/such/file.json"), "desktop fixture cannot be read: /no/such/file.json"},
      {FixtureDesktop::LoadText("[]"), "desktop fixture is not a JSON object"},
      {FixtureDesktop::LoadText(R"({"windows":[{"handle":1},{"handle":1}]})"),
       "window handle missing or taken"},
      {FixtureDesktop::LoadText(R"({"windows":[{"handle":1,"elements":[7]}]})"), "element is not an object"},
  };
  for (const auto& c : cases) {
    // Stops before error() is read from a load that unexpectedly succeeded.
    ASSERT_FALSE(c.loaded) << c.error;
    EXPECT_EQ(c.loaded.error().text(), c.error);
  }
}

TEST(FixtureDesktopTest, CommandsChangeTheDesktopAndReachSubscribers) {
  const auto loaded = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::shared_ptr<FixtureDesktop> d = *loaded;
  Recorder sink;
  sink.desktop = d.get();
  const ElementRef root = d->ElementFromWindow(1001);
  // The id is checked but not kept, so this subscription lasts through the Unsubscribe further
  // down.
  ASSERT_NE(d->SubscribeAutomationEvent(root, kInvokedEventId, &sink), 0u);
  const uint64_t props = d->SubscribePropertyChanged(root, {kValuePropertyId, kToggleStatePropertyId}, &sink);
  const uint64_t hooks = d->InstallInputHooks(&sink);
  EXPECT_EQ(d->RunCommand(R"({"cmd":"click","element":"save"})"), R"({"ok":true})");
  // The press is latched until asked for: the first call reports and clears it, the second finds
  // nothing.
  EXPECT_TRUE(d->ConsumeLeftButtonPressed());
  EXPECT_FALSE(d->ConsumeLeftButtonPressed());
  EXPECT_EQ(d->RunCommand(R"({"cmd":"click","element":"agree"})"), R"({"ok":true})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"focus","element":"customer"})"), R"({"ok":true})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"type","text":"ab"})"), R"({"ok":true})");
  d->Unsubscribe(props);
  d->RemoveInputHooks(hooks);
  // Typed after the property subscription and the hooks are gone, so it must leave the log as it
  // was while still changing the value.
  EXPECT_EQ(d->RunCommand(R"({"cmd":"type","text":"c"})"), R"({"ok":true})");
  // Clicking save gives the button-up hook first, then the invoked event, then the change of the
  // status text. Typing "ab" gives one property change per character, with the value so far (a,
  // then ab), and both key events follow the property changes.
  EXPECT_EQ(sink.log,
            "up 0,0\nevent saveButton 20009\nproperty status 30045 Saved\n"
            "up 2,1\nproperty agree 30086 1\n"
            "property customer 30045 a\nproperty customer 30045 ab\nkey\nkey\n");
  EXPECT_EQ(d->Value(d->FocusedElement()), "abc");

  // Lists handles rather than titles, with an h after those that are not visible.
  auto titles = [&] {
    std::string out;
    for (const auto& w : d->TopLevelWindows()) out += std::to_string(w.handle) + (w.visible ? "" : "h") + " ";
    return out;
  };
  EXPECT_EQ(d->RunCommand(R"({"cmd":"hide","window":1001})"), R"({"ok":true})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"close_window","window":1002})"), R"({"ok":true})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"add_window","window":{"handle":7,"pid":9,"title":"New"}})"),
            R"({"ok":true})");
  // Hiding keeps a window in the list (1001h), closing takes it out (1002), and the added 7 comes
  // first.
  EXPECT_EQ(titles(), "7 1001h 1003 1004 1005 1006h 1007 1008 1009 ");
  EXPECT_FALSE(d->IsWindow(1002));
  EXPECT_EQ(d->RunCommand(R"({"cmd":"close_window","window":1002})"),
            R"({"ok":false,"error":"unknown window"})");
  EXPECT_EQ(d->RunCommand("not json"), R"({"ok":false,"error":"command is not a JSON object"})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"add_window"})"), R"({"ok":false,"error":"bad window"})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"add_window","window":3})"),
            R"({"ok":false,"error":"window is not an object"})");
  // Handle 7 belongs to the window added above, so a duplicate is refused at run time just as it
  // is at load.
  EXPECT_EQ(d->RunCommand(R"({"cmd":"add_window","window":{"handle":7}})"),
            R"({"ok":false,"error":"window handle missing or taken"})");
  EXPECT_EQ(d->RunCommand(R"({"cmd":"click","element":"nope"})"),
            R"({"ok":false,"error":"unknown element"})");
}

TEST(FixtureDesktopTest, ControlSocketAnswersLineByLine) {
  auto loaded = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Moved, not copied: a second reference left in loaded would keep the desktop alive past
  // d.reset(), and its socket file with it.
  std::shared_ptr<FixtureDesktop> d = std::move(*loaded);
  base::testkit::TempDir dir("tessicore-fixture");
  const std::string path = dir.File("c.sock");
  const auto served = d->StartControlSocket(path);
  ASSERT_TRUE(served) << served.error().text();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path is followed by a NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Two commands in one send: the server has to split the bytes at newlines and answer them in
  // order.
  const std::string lines = "{\"cmd\":\"show\",\"window\":1006}\n{\"cmd\":\"x\"}\n";
  ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
  std::string reply;
  char buf[256];
  // A stream may deliver the replies in pieces or together, so newlines are counted, not receives.
  while (std::count(reply.begin(), reply.end(), '\n') < 2) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed early; without this check the loop would spin on it.
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(reply, "{\"ok\":true}\n{\"ok\":false,\"error\":\"unknown command\"}\n");
  d.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A missing file reads as empty text, which fails the comparisons below.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Another local user must not drive the desktop, whatever the umask.
TEST(FixtureDesktopTest, ControlSocketIsForThisUserOnly) {
  auto loaded = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  base::testkit::TempDir dir("tessicore-fixture");
  const std::string path = dir.File("c.sock");
  // With an empty mask, the 0600 checked below has to come from the desktop itself. The mask
  // belongs to the whole process, so it is put back before any assertion can leave the test.
  const mode_t saved = ::umask(0);
  const auto served = (*loaded)->StartControlSocket(path);
  ::umask(saved);
  ASSERT_TRUE(served) << served.error().text();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The control path may be given wrong or left behind: only a socket nobody serves any
// more is replaced; a file, a link or a desktop still serving it stay as they are.
TEST(FixtureDesktopTest, ControlSocketReplacesOnlyAStaleSocket) {
  base::testkit::TempDir dir("tessicore-fixture");
  const std::string target = dir.File("notes.txt");
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // desktop is pointed at it.
  std::ofstream(target) << "keep me";
  const std::string stale = dir.File("stale.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, stale.data(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // a desktop that was killed: its file stays, nobody listens
  }
  const std::string link = dir.File("link.sock");
  std::filesystem::create_symlink(target, link);
  const std::string live = dir.File("live.sock");
  // Stays alive through the loop, so that live.sock has a desktop answering on it.
  auto first = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*first)->StartControlSocket(live));

  const struct {
    std::string name, path;
    bool starts;
  } cases[] = {
      {"regular file", target, false},
      {"symbolic link to a file", link, false},
      {"directory", dir.path().string(), false},
      {"socket another desktop serves", live, false},
      {"socket left by a killed desktop", stale, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = FixtureDesktop::LoadFile(kFixture);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(static_cast<bool>((*d)->StartControlSocket(c.path)), c.starts);
  }
  // Read after the refused desktops are destroyed too, so this covers both the failed start and
  // the cleanup.
  EXPECT_EQ(FileText(target), "keep me");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const int fd = testkit::ConnectDesktopControl(live);
  ASSERT_GE(fd, 0);
  // An answer shows that the refused start on this path left the first desktop's socket in place
  // and working.
  EXPECT_EQ(testkit::DesktopControlLine(fd, R"({"cmd":"show","window":1006})"), R"({"ok":true})");
  ::close(fd);
}

// A socket file that another program put in place of this desktop's one is not removed
// when the desktop goes.
TEST(FixtureDesktopTest, DestructionRemovesOnlyItsOwnSocket) {
  auto loaded = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::shared_ptr<FixtureDesktop> d = std::move(*loaded);
  base::testkit::TempDir dir("tessicore-fixture");
  const std::string path = dir.File("c.sock");
  ASSERT_TRUE(d->StartControlSocket(path));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Same path, different file: removal by path alone would delete it.
  std::ofstream(path) << "someone else's";
  d.reset();
  EXPECT_EQ(FileText(path), "someone else's");
}

// A client that connects and then stays silent must not keep the desktop from going
// away: the serving thread would wait in its receive for ever.
TEST(FixtureDesktopTest, SilentClientDoesNotHoldDestruction) {
  auto loaded = FixtureDesktop::LoadFile(kFixture);
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::shared_ptr<FixtureDesktop> d = std::move(*loaded);
  base::testkit::TempDir dir("tessicore-fixture");
  const std::string path = dir.File("c.sock");
  ASSERT_TRUE(d->StartControlSocket(path));
  const int fd = testkit::ConnectDesktopControl(path);
  ASSERT_GE(fd, 0);
  // Answered: the thread now serves this connection and waits for its next line.
  ASSERT_EQ(testkit::DesktopControlLine(fd, R"({"cmd":"show","window":1006})"), R"({"ok":true})");
  // Destruction runs on its own thread so that this one can watch the connection; a reset called
  // here would simply hang if the serving thread never woke.
  std::thread destroy([&d] { d.reset(); });
  // The end of the connection shows that destruction reached it. Without it the
  // receive gives up after a minute and closing the client lets destruction finish.
  timeval limit{60, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  ::close(fd);
  destroy.join();
  // Zero is an orderly end of the stream; a receive that timed out returns -1.
  EXPECT_EQ(n, 0);
}

// A button whose on_invoke clicks itself (twice) would recurse for ever; the chain is
// cut with an error, through a command and through the adapter's invoke alike.
TEST(FixtureDesktopTest, SelfInvokingFollowUpsEndWithAnError) {
  // Two follow-ups per click double the work at each level (2, 4, 8 clicks), so a limit on depth
  // alone would still allow a huge number of commands.
  const auto loaded = FixtureDesktop::LoadText(
      R"({"processes":[{"pid":1,"path":"/p"}],"windows":[{"handle":7,"pid":1,"title":"W","rect":[0,0,10,10],)"
      R"("elements":[{"key":"loop","automation_id":"loop","patterns":["invoke"],"rect":[0,0,10,10],)"
      R"("on_invoke":[{"cmd":"click","element":"loop"},{"cmd":"click","element":"loop"}]}]}]})");
  ASSERT_TRUE(loaded) << loaded.error().text();
  const std::shared_ptr<FixtureDesktop> d = *loaded;
  EXPECT_EQ(d->RunCommand(R"({"cmd":"click","element":"loop"})"),
            R"({"ok":false,"error":"too many on_invoke commands"})");
  ElementRef loop = 0;
  // Commands name an element by its key, but Invoke needs an ElementRef, so it is looked up by
  // automation id; 0 stands for not found.
  for (ElementRef e : d->Subtree(d->ElementFromWindow(7))) {
    if (d->Describe(e).value_or(ElementInfo{}).automation_id == "loop") loop = e;
  }
  ASSERT_NE(loop, 0u);
  // The invoke itself counts as done even though its follow-ups are cut; the command above reports
  // the cut as an error.
  EXPECT_TRUE(d->Invoke(loop));
  // A command after the cut starts with a whole budget again.
  EXPECT_EQ(d->RunCommand(R"({"cmd":"set","element":"loop","value":"v"})"), R"({"ok":true})");
}

}  // namespace
}  // namespace tessicore::desktop
