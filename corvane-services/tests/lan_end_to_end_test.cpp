// Two instances on two machines: network namespaces joined by a veth pair, each instance's
// LAN side a program of its own (the LAN session driver). Machine A hosts the screen of an
// X server that shows a known picture; machine B finds it, views it and drives it, and
// misbehaves at it (a second viewer, a connection flood, junk datagrams).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_test/event_window.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/veth_pair.hpp"
#include "corvane_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_test::ChildOutcome;
using testing::AnyOf;
using testing::Eq;
using corvane_test::VethPair;

constexpr const char* kHostIp = VethPair::kAddressA;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The picture on A's screen: a colour per quadrant.
struct Quadrant {
  int x, y;
  unsigned long rgb;
};
constexpr Quadrant kQuadrants[] = {
    {0, 0, 0xd02020}, {kWidth / 2, 0, 0x20c040}, {0, kHeight / 2, 0x2040d0}, {kWidth / 2, kHeight / 2, 0xf0f0f0}};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually_contains(const std::string& path, const std::string& wanted, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (read_text(path).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A decoded JPEG as 8-bit RGB, through the libjpeg-turbo command-line decoder.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;

  unsigned long at(int x, int y) const {
    const auto* pixel = reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (y * width + x);
    return (static_cast<unsigned long>(pixel[0]) << 16) | (pixel[1] << 8) | pixel[2];
  }
};

std::optional<Picture> decode_jpeg(const std::string& path) {
  const auto decoded = corvane_test::run_program({"djpeg", "-pnm", path});
  if (decoded.exit_code != 0) return std::nullopt;
  std::istringstream in(decoded.output);
  std::string magic;
  int max = 0;
  Picture picture;
  in >> magic >> picture.width >> picture.height >> max;
  in.get();
  if (magic != "P6" || max != 255) return std::nullopt;
  picture.rgb = decoded.output.substr(static_cast<std::size_t>(in.tellg()));
  if (picture.rgb.size() != static_cast<std::size_t>(3 * picture.width * picture.height)) return std::nullopt;
  return picture;
}

bool close_colours(unsigned long a, unsigned long b) {
  for (int shift : {16, 8, 0}) {
    const int difference = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (difference > 24 || difference < -24) return false;
  }
  return true;
}

class LanEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!VethPair::available()) GTEST_SKIP() << "no permission for network namespaces";
    pair_.emplace();
    xvfb_.emplace(corvane_test::Xvfb::Options{kWidth, kHeight, 24, {}});
    window_.emplace(xvfb_->display());
    for (const auto& quadrant : kQuadrants) window_->fill(quadrant.x, quadrant.y, kWidth / 2, kHeight / 2, quadrant.rgb);
    // A's instance reaches the X server through its socket file, which no namespace hides.
    const std::string log = dir_.path() / "host.log";
    std::vector<std::string> host = {"env", "DISPLAY=" + xvfb_->display(), CORVANE_LAN_DRIVER, "host", listen_address(), "47900",
                                     "300", "--beacon", "Host A", "123456789"};
    for (auto& option : host_options()) host.push_back(std::move(option));
    host_.emplace(pair_->in_a(std::move(host)), log);
    ASSERT_TRUE(eventually_contains(log, "listening", 15s)) << read_text(log);
  }

  virtual std::vector<std::string> host_options() const { return {}; }
  virtual std::string listen_address() const { return kHostIp; }

  // Runs a driver mode on machine B to its end.
  ChildOutcome on_b(std::vector<std::string> arguments, std::chrono::seconds deadline = 30s) {
    arguments.insert(arguments.begin(), CORVANE_LAN_DRIVER);
    corvane_test::ProgramOptions options;
    options.deadline = deadline;
    auto outcome = corvane_test::run_program(pair_->in_b(std::move(arguments)), options);
    EXPECT_TRUE(outcome.finished) << "the driver ran over its deadline: " << outcome.output;
    return outcome;
  }

  // Starts a driver mode on machine B in the background; its output goes to `log`.
  corvane_test::BackgroundProgram in_background_on_b(std::vector<std::string> arguments, const std::string& log) {
    arguments.insert(arguments.begin(), CORVANE_LAN_DRIVER);
    return corvane_test::BackgroundProgram(pair_->in_b(std::move(arguments)), log);
  }

  // The text of the key presses delivered to the window, until none comes for a while.
  std::string typed_on_a() {
    std::string typed;
    while (auto event = window_->next_input(2s)) {
      if (event->type == KeyPress) typed += corvane_test::EventWindow::typed(*event);
    }
    return typed;
  }

  corvane_test::TempDir dir_;
  std::optional<VethPair> pair_;
  std::optional<corvane_test::Xvfb> xvfb_;
  std::optional<corvane_test::EventWindow> window_;
  std::optional<corvane_test::BackgroundProgram> host_;
};

TEST_F(LanEndToEndTest, FindsTheHostByProbeAndByBeaconButNotFromOutsideTheLan) {
  const auto found = on_b({"find", kHostIp, "10"});
  EXPECT_EQ(found.output, "probe 10.78.0.1 Host A 123456789\nbeacon 10.78.0.1 Host A 123456789\n");

  // From a public source address the host stays silent.
  corvane_test::run_program({"ip", "-n", pair_->name_a(), "addr", "add", "198.18.78.1/24", "dev", "va"});
  corvane_test::run_program({"ip", "-n", pair_->name_b(), "addr", "add", "198.18.78.2/24", "dev", "vb"});
  const auto outside = on_b({"find", "198.18.78.1", "0"});
  EXPECT_EQ(outside.output.rfind("probe failed: Network error: Probe timed out\n", 0), 0u) << outside.output;
}

TEST_F(LanEndToEndTest, ViewerSeesTheHostsScreenAndDrivesItsPointerAndKeyboard) {
  const std::string frame = dir_.path() / "frame.jpg";
  const auto viewed = on_b({"view", kHostIp, "47900", "--frame", frame, "--click", "200", "150", "--type", "corvane 42"});
  ASSERT_EQ(viewed.output, "approved\n") << viewed.error_output;

  const auto picture = decode_jpeg(frame);
  ASSERT_TRUE(picture.has_value()) << "the first frame is no JPEG";
  ASSERT_EQ(picture->width, kWidth);
  ASSERT_EQ(picture->height, kHeight);
  for (const auto& quadrant : kQuadrants) {
    const int x = quadrant.x + kWidth / 4, y = quadrant.y + kHeight / 4;
    EXPECT_TRUE(close_colours(picture->at(x, y), quadrant.rgb))
        << std::hex << "at " << std::dec << x << "," << y << ": 0x" << std::hex << picture->at(x, y) << " for 0x"
        << quadrant.rgb;
  }

  const auto click = window_->next_input();
  ASSERT_TRUE(click.has_value());
  EXPECT_EQ(click->type, ButtonPress);
  EXPECT_EQ(click->xbutton.button, 1u);
  EXPECT_EQ(std::make_pair(click->xbutton.x, click->xbutton.y), std::make_pair(200, 150));
  EXPECT_EQ(typed_on_a(), "corvane 42");
  EXPECT_EQ(xvfb_->pointer_location(), std::make_pair(200, 150));
}

TEST_F(LanEndToEndTest, SecondViewerIsRefusedWhileOneIsConnectedAndTheNextIsServedAfterIt) {
  const std::string first_log = dir_.path() / "first.log";
  auto first = in_background_on_b({"view", kHostIp, "47900", "--hold", "6"}, first_log);
  ASSERT_TRUE(eventually_contains(first_log, "approved", 15s)) << read_text(first_log);

  // The host's one slot is taken: the second viewer is told so after its handshake.
  const auto second = on_b({"view", kHostIp, "47900", "--handshake-timeout", "1"});
  EXPECT_EQ(second.output, "refused: Network error: Another peer is already connected\n");
  EXPECT_EQ(second.exit_code, 3);

  ASSERT_TRUE(eventually_contains(first_log, "frames", 15s));
  EXPECT_EQ(read_text(first_log).find("frames 0 "), std::string::npos) << read_text(first_log);

  // Disconnected, then connected again.
  const auto third = on_b({"view", kHostIp, "47900", "--frame", dir_.path() / "third.jpg"});
  EXPECT_EQ(third.output, "approved\n") << third.error_output;
  EXPECT_TRUE(decode_jpeg(dir_.path() / "third.jpg").has_value());
}

TEST_F(LanEndToEndTest, FloodAndJunkLeaveTheApprovedViewerServedAndTheFloodThrottled) {
  const std::string viewer_log = dir_.path() / "viewer.log";
  auto viewer = in_background_on_b({"view", kHostIp, "47900", "--hold", "5"}, viewer_log);
  ASSERT_TRUE(eventually_contains(viewer_log, "approved", 15s)) << read_text(viewer_log);

  // Connections by the hundred while the viewer is served, and datagrams that are no beacon:
  // broken JSON, a beacon with fields of the wrong types, one far over the size limit.
  const auto flood = on_b({"flood", kHostIp, "47900", "300"});
  EXPECT_EQ(flood.output.rfind("flood connected ", 0), 0u) << flood.output << flood.error_output;
  const std::string junk = R"sh(
    for datagram in '{"magic":"corvane-beacon-v1",' \
        '{"magic":"corvane-beacon-v1","name":7,"address":[],"ip":"10.78.0.2","status":"online","port":"x","timestamp":1}' \
        "$(head -c 8000 /dev/zero | tr '\0' 'x')"; do
      printf '%s' "$datagram" > /dev/udp/10.78.0.1/47899
    done)sh";
  const auto sent = corvane_test::run_program(pair_->in_b({"bash", "-c", junk}));
  EXPECT_EQ(sent.exit_code, 0) << sent.error_output;

  // The host still answers probes with its own beacon, and the viewer's frames kept coming.
  EXPECT_EQ(on_b({"find", kHostIp, "0"}).output.rfind("probe 10.78.0.1 Host A 123456789\n", 0), 0u);
  ASSERT_TRUE(eventually_contains(viewer_log, "frames", 15s));
  int frames = 0, longest_gap_ms = 0;
  ASSERT_EQ(std::sscanf(read_text(viewer_log).c_str(), "approved\nframes %d longest_gap_ms %d", &frames, &longest_gap_ms), 2)
      << read_text(viewer_log);
  EXPECT_GT(frames, 0);
  EXPECT_LT(longest_gap_ms, 2000) << "the served viewer stalled during the flood";

  // Once the viewer has gone the flood's failed handshakes count against its address, which
  // is then turned away without a word, the real viewer too.
  const auto waited = on_b({"flood", kHostIp, "47900", "8", "--wait"}, 60s);
  int connected = 0, admitted = 0, throttled = 0;
  ASSERT_EQ(std::sscanf(waited.output.c_str(), "flood connected %d admitted %d throttled %d", &connected, &admitted,
                        &throttled),
            3)
      << waited.output;
  EXPECT_GT(throttled, 0);
  EXPECT_GE(admitted, 1);
  // Whether the host's close reaches the viewer as the end of the stream or as a reset
  // depends on whether the viewer's hello arrived before it: either way it is refused.
  const auto refused = on_b({"view", kHostIp, "47900", "--handshake-timeout", "5"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_THAT(refused.output,
              AnyOf(Eq("refused: Network error: P2P handshake read failed: unexpected end of file\n"),
                    Eq("refused: Network error: P2P handshake read failed: Connection reset by peer (os error 104)\n")));
}

// A host with a connection password: the password runs between the two machines.
class LanEndToEndPasswordTest : public LanEndToEndTest {
protected:
  std::vector<std::string> host_options() const override { return {"--password", "correct horse"}; }
};

TEST_F(LanEndToEndPasswordTest, OnlyAViewerWithThePasswordIsAsked) {
  const auto none = on_b({"view", kHostIp, "47900"});
  EXPECT_EQ(none.output, "refused: Authentication error: The remote PC requires a password\n");
  const auto wrong = on_b({"view", kHostIp, "47900", "--password", "battery staple"});
  EXPECT_EQ(wrong.output, "refused: Authentication error: Wrong password or the connection was not approved\n");
  const std::string frame = dir_.path() / "frame.jpg";
  const auto right = on_b({"view", kHostIp, "47900", "--password", "correct horse", "--frame", frame});
  EXPECT_EQ(right.output, "approved\n") << right.error_output;
  const auto picture = decode_jpeg(frame);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->width, kWidth);
}

// A host listening on every address of its machine announces, and answers probes with,
// the address of its interface.
class LanEndToEndEveryAddressTest : public LanEndToEndTest {
protected:
  std::string listen_address() const override { return "0.0.0.0"; }
};

TEST_F(LanEndToEndEveryAddressTest, TheHostIsFoundAtItsInterfacesAddressAndServesThere) {
  const auto found = on_b({"find", kHostIp, "10"});
  EXPECT_EQ(found.output, "probe 10.78.0.1 Host A 123456789\nbeacon 10.78.0.1 Host A 123456789\n");
  const auto viewed = on_b({"view", kHostIp, "47900"});
  EXPECT_EQ(viewed.output, "approved\n") << viewed.error_output;
}

}  // namespace
