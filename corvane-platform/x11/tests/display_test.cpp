// The shared X11 display layer against a real X server (Xvfb): traps of two threads on
// two connections at once, nesting, errors that belong to nobody's trap, and a server
// that goes away under our connections and under another client's.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

// Last: Xlib's macros (None, Bool) collide with names in the headers above.
#include "corvane_x11/display.hpp"

namespace corvane_x11 {
namespace {

// An id that names no resource of any client.
constexpr XID kNoSuchResource = 0x3ffffe;

const std::string kBadWindow = "BadWindow (invalid Window parameter) on request 8.0";
const std::string kBadPixmap = "BadPixmap (invalid Pixmap parameter) on request 54.0";

// Errors that reached the process's own handler instead of a trap.
std::atomic<int> unclaimed_errors{0};
int count_unclaimed(Display*, XErrorEvent*) {
  ++unclaimed_errors;
  return 0;
}

// Installs the counting handler as the process's handler for one test.
class ProcessHandler {
public:
  ProcessHandler() : before_(XSetErrorHandler(&count_unclaimed)) { unclaimed_errors = 0; }
  ~ProcessHandler() { XSetErrorHandler(before_); }
  ProcessHandler(const ProcessHandler&) = delete;
  ProcessHandler& operator=(const ProcessHandler&) = delete;

private:
  XErrorHandler before_;
};

class X11Display : public ::testing::Test {
protected:
  std::unique_ptr<DisplayConnection> connect() {
    auto connection = DisplayConnection::open(xvfb_.display());
    EXPECT_NE(connection, nullptr);
    return connection;
  }

  corvane_test::Xvfb xvfb_;
};

void map_missing_window(const DisplayConnection& connection) {
  XMapWindow(connection.get(), kNoSuchResource);
}

void free_missing_pixmap(const DisplayConnection& connection) {
  XFreePixmap(connection.get(), kNoSuchResource);
}

TEST_F(X11Display, EachTrapReportsItsFirstErrorOnceAndNothingAfterwards) {
  auto connection = connect();
  ErrorTrap trap(*connection);
  EXPECT_EQ(trap.sync(), std::nullopt);

  map_missing_window(*connection);
  free_missing_pixmap(*connection);
  EXPECT_EQ(trap.sync(), kBadWindow);
  // Reported, so cleared: a later good request reports nothing.
  XNoOp(connection->get());
  EXPECT_EQ(trap.sync(), std::nullopt);

  // A call that waited for its reply needs no round trip.
  free_missing_pixmap(*connection);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(connection->get(), DefaultRootWindow(connection->get()), &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  EXPECT_EQ(trap.check(), kBadPixmap);
}

TEST_F(X11Display, TwoThreadsTrapTheirOwnErrorsOnTheirOwnConnectionsAtOnce) {
  ProcessHandler handler;
  constexpr int kRounds = 200;
  struct Side {
    std::unique_ptr<DisplayConnection> connection;
    void (*fail)(const DisplayConnection&);
    std::string expected;
    std::vector<std::string> wrong = {};
  };
  std::array<Side, 2> sides = {Side{connect(), &map_missing_window, kBadWindow},
                               Side{connect(), &free_missing_pixmap, kBadPixmap}};
  ASSERT_TRUE(sides[0].connection && sides[1].connection);

  std::latch start(2);
  auto run = [&](Side& side) {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      ErrorTrap trap(*side.connection);
      side.fail(*side.connection);
      if (auto error = trap.sync(); error != side.expected) side.wrong.push_back(error.value_or("nothing"));
      XNoOp(side.connection->get());
      if (auto error = trap.sync()) side.wrong.push_back(*error);
    }
  };
  std::thread other(run, std::ref(sides[1]));
  run(sides[0]);
  other.join();

  for (const Side& side : sides) {
    EXPECT_TRUE(side.wrong.empty()) << side.expected << " trap saw " << side.wrong.size()
                                    << " wrong reports, first: " << side.wrong.front();
  }
  EXPECT_EQ(unclaimed_errors.load(), 0);
}

TEST_F(X11Display, NestedTrapsTakeTheErrorsOfTheirOwnConnection) {
  auto first = connect();
  auto second = connect();
  ErrorTrap outer(*first);
  {
    ErrorTrap inner(*second);
    map_missing_window(*first);
    free_missing_pixmap(*second);
    EXPECT_EQ(inner.sync(), kBadPixmap);
    {
      // Nested on the same connection: the innermost trap takes it, and waits for its
      // requests as it ends even though nobody asked it.
      ErrorTrap innermost(*second);
      map_missing_window(*second);
    }
    EXPECT_EQ(inner.sync(), std::nullopt);
  }
  EXPECT_EQ(outer.sync(), kBadWindow);
}

TEST_F(X11Display, ErrorsNoTrapAskedForGoToTheHandlerThatWasThere) {
  ProcessHandler handler;
  auto trapped = connect();
  // Another client's connection, used by another thread while this one holds a trap.
  Display* foreign = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(foreign, nullptr);
  {
    ErrorTrap trap(*trapped);
    std::thread other([&] {
      XMapWindow(foreign, kNoSuchResource);
      XSync(foreign, False);
    });
    other.join();
    // This thread's error on the foreign connection, inside the trap, is not the trap's either.
    XFreePixmap(foreign, kNoSuchResource);
    XSync(foreign, False);
    EXPECT_EQ(trap.sync(), std::nullopt);
    EXPECT_EQ(unclaimed_errors.load(), 2);

    // A request left unanswered when the trap ends still reports to the trap.
    map_missing_window(*trapped);
  }
  XSync(trapped->get(), False);
  EXPECT_EQ(unclaimed_errors.load(), 2);
  // The trap gave the process's handler back.
  EXPECT_EQ(XSetErrorHandler(&count_unclaimed), &count_unclaimed);
  XCloseDisplay(foreign);
}

CORVANE_TEST_REPORTING_SCENARIO(requests_after_the_server_is_gone) {
  std::optional<corvane_test::Xvfb> server(std::in_place);
  auto connection = DisplayConnection::open(server->display());
  if (!connection) return std::string("not opened");
  std::string report = connection->lost() ? "lost early;" : "";
  server.reset();
  std::thread([&] {
    ErrorTrap trap(*connection);
    XNoOp(connection->get());
    report += trap.sync().value_or("no error") + ";";
  }).join();
  // Another thread goes on with the connection (as a pool's next task would), and
  // closes it.
  {
    ErrorTrap trap(*connection);
    XWindowAttributes attributes{};
    const Status status =
        XGetWindowAttributes(connection->get(), DefaultRootWindow(connection->get()), &attributes);
    report += std::to_string(status) + ";" + trap.check().value_or("no error") + ";";
  }
  report += connection->lost() ? "lost" : "not lost";
  connection.reset();
  return report + ";closed";
}

TEST(X11DisplayLost, RequestsFailInsteadOfEndingTheProcessOnEveryThread) {
  const auto child = corvane_test::run_scenario("requests_after_the_server_is_gone");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, 0) << child.stderr_text;
  EXPECT_EQ(child.output, "X server connection lost;0;X server connection lost;lost;closed");
  // Nothing said on the process's streams: the loss is a value, not a message.
  EXPECT_EQ(child.stderr_text, "");
}

CORVANE_TEST_REPORTING_SCENARIO(foreign_connection_losing_the_server) {
  std::optional<corvane_test::Xvfb> server(std::in_place);
  // Ours installs the process's handler of lost connections.
  auto ours = DisplayConnection::open(server->display());
  Display* foreign = XOpenDisplay(server->display().c_str());
  if (!ours || foreign == nullptr) return std::string("not opened");
  server.reset();
  XSync(foreign, False);
  return std::string("survived");
}

TEST(X11DisplayLost, AnotherClientsConnectionKeepsXlibsExit) {
  const auto child = corvane_test::run_scenario("foreign_connection_losing_the_server");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.output, "");
  // Xlib's own handler had its say before the exit.
  EXPECT_NE(child.stderr_text.find("X connection to :"), std::string::npos) << child.stderr_text;
}

}  // namespace
}  // namespace corvane_x11
