// The viewer's request against hosts that are not what they claim: what it gives away
// before the host has proved anything.
#include "corvane_network/lan_session/viewer.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

constexpr std::string_view kSalt = "c29tZXNhbHRzb21lc2FsdA";

struct FakeHostRun {
  std::string viewer;  // the viewer's outcome
  FakeHostCapture capture;
};

// The real viewer asks a fake host, which announces `params`, for a session with `password`.
awaitable<FakeHostRun> ask_fake_host(std::shared_ptr<LanHost> host, std::string params, std::string password,
                                     const corvane_crypto::X25519KeyPair& pair) {
  auto listener = co_await loopback_listener();
  const auto port = port_of(listener);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto fake = corvane_runtime::spawn(executor, fake_password_host(std::move(listener), std::move(params), pair));
  auto stream = co_await connect_to(port);
  ViewerRequest request;
  request.request = ConnectionRequestTexts{"Viewer", "123456789"};
  request.password = std::move(password);
  LanViewer viewer(host);
  auto requesting = viewer.request_session(std::move(stream), std::move(request));
  auto outcome = co_await std::move(requesting);
  auto joined = co_await fake.join();
  co_return FakeHostRun{outcome_text(outcome), std::move(joined).value()};
}

class ViewerAgainstFakeHostTest : public RuntimeTest {
protected:
  void TearDown() override { run(host_->shutdown()); }

  std::shared_ptr<LanHost> host_ = LanHost::create(fast_settings());
};

// A host may name the cost of the password derivation, and the viewer proves its password
// first: costs below this program's own would let a fake host test guesses against the tag
// cheaply, so the viewer refuses them before it derives or sends anything.
TEST_F(ViewerAgainstFakeHostTest, ParametersBelowTheProgramsOwnGetNoTag) {
  const std::string password = "tr0ub4dor&3";
  const std::string weak = "Cryptography error: Remote PC asked for weak password parameters";
  struct Case {
    std::string params;
    std::string viewer;
  };
  const std::string salt(kSalt);
  const Case cases[] = {
      {"$argon2id$v=19$m=8,t=1,p=1$" + salt, weak},
      {"$argon2id$v=19$m=19455,t=2,p=1$" + salt, weak},
      {"$argon2id$v=19$m=19456,t=1,p=1$" + salt, weak},
      {"$argon2id$v=19$m=262144,t=1,p=8$" + salt, weak},
      {"$argon2i$v=16$m=4096,t=3,p=1$" + salt, weak},
      {"$argon2d$v=19$m=19455,t=10,p=1$" + salt, weak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto pair = corvane_crypto::x25519_keypair().value();
    const FakeHostRun ran = run(ask_fake_host(host_, c.params, password, pair));
    EXPECT_EQ(ran.viewer, c.viewer);
    EXPECT_FALSE(ran.capture.tag.has_value()) << "the viewer handed the fake host a tag to test guesses against";
    EXPECT_FALSE(guess_holds(ran.capture, pair, c.params, password));
  }

  // The program's own costs: the viewer proves its password, and a fake host holding the
  // tag could test guesses only at that price each.
  const std::string own = "$argon2id$v=19$m=19456,t=2,p=1$" + salt;
  auto pair = corvane_crypto::x25519_keypair().value();
  const FakeHostRun ran = run(ask_fake_host(host_, own, password, pair));
  EXPECT_EQ(ran.viewer, "Authentication error: Wrong password or the connection was not approved");
  ASSERT_TRUE(ran.capture.tag.has_value());
  EXPECT_TRUE(guess_holds(ran.capture, pair, own, password));
  EXPECT_FALSE(guess_holds(ran.capture, pair, own, "password"));
}

}  // namespace
}  // namespace corvane_network::lan_session
