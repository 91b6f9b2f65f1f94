// The discovery datagram: its exact wire form, and the strict reader against what a
// stranger may send.
#include "corvane_network/discovery/lan_beacon.hpp"

#include <optional>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

namespace corvane_network::discovery::service {
namespace {

// The beacon every case starts from, its seven fields in the order the written text lists them:
// magic, name, address, ip, status, port and timestamp.
LanBeacon sample() {
  return {std::string(kBeaconMagic), "Desk", "123456789", "192.168.1.20", "online", 47899, 1700000000};
}

// Exactly what write_beacon gives for sample(): one compact object with no white space. The read
// cases build their inputs by replacing substrings of it, so a change to the wire form has to
// change this text and every substring replaced below.
constexpr std::string_view kSampleText =
    R"({"magic":"corvane-beacon-v1","name":"Desk","address":"123456789","ip":"192.168.1.20",)"
    R"("status":"online","port":47899,"timestamp":1700000000})";

// Comparing the whole string pins the key order and the absence of white space at once.
TEST(LanBeaconWrite, IsOneCompactObjectWithTheKeysInOrder) {
  const auto text = write_beacon(sample());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, kSampleText);
}

TEST(LanBeaconWrite, EscapesTextsAndReadsBackUnchanged) {
  LanBeacon beacon = sample();
  // The name holds a quote, a backslash, a line feed, a control byte, non-ASCII UTF-8 and an
  // embedded NUL. The NUL is appended as a char because a string literal would end at it. Port and
  // timestamp sit at their largest values, so the round trip also covers the widest numbers.
  beacon.name = std::string("Quote\" back\\slash\nnew line \x01 control, caf\xC3\xA9 ") + '\0' + "nul";
  beacon.port = 65535;
  beacon.timestamp = UINT64_MAX;
  const auto text = write_beacon(beacon);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find(R"(Quote\" back\\slash\nnew line \u0001 control)"), std::string::npos) << *text;
  // Reading the written text gives back an equal beacon, NUL and all, so the escaping loses
  // nothing.
  EXPECT_EQ(read_beacon(*text), beacon);
}

TEST(LanBeaconWrite, RefusesTextsBeyondTheLimitsPeersAccept) {
  LanBeacon longest = sample();
  // Exactly at both limits the beacon is written and read back unchanged; the limits count bytes,
  // since assign puts one byte per character.
  longest.name.assign(kMaxNameLength, 'n');
  longest.address.assign(kMaxFieldLength, '1');
  const auto fits = write_beacon(longest);
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(read_beacon(*fits), longest);

  LanBeacon long_name = sample();
  long_name.name.assign(kMaxNameLength + 1, 'n');
  // One byte over is refused by the writer with this full error text, so the writer never sends a
  // name that the reader's name_too_long case would drop.
  EXPECT_EQ(write_beacon(long_name).error().to_string(), "Serialization error: beacon name is too long");
  LanBeacon bad_utf8 = sample();
  bad_utf8.name = "caf\xC3";
  // The encoding is checked as well as the length: this short name fails on UTF-8 alone.
  EXPECT_EQ(write_beacon(bad_utf8).error().to_string(), "Serialization error: beacon name is not UTF-8");
}

TEST(LanBeaconWrite, ProbeIsTheBareMagic) {
  EXPECT_EQ(probe_datagram(), R"({"magic":"corvane-probe-v1"})");
  // read_datagram recognises the probe, while read_beacon yields nothing for it, since it lacks
  // the members a beacon must have.
  EXPECT_TRUE(std::holds_alternative<Probe>(read_datagram(probe_datagram())));
  EXPECT_EQ(read_beacon(probe_datagram()), std::nullopt);
}

// One input for read_beacon and what it must give, with nullopt meaning refused. The label becomes
// the gtest case name through the lambda at the end of the suite, so each label must be unique and
// made of name characters.
struct ReadCase {
  const char* label;
  std::string text;
  std::optional<LanBeacon> expected;
};

// The sample with only its timestamp changed, matching what the reader returns when the timestamp
// is absent (0) or given positionally.
LanBeacon with_timestamp(std::uint64_t timestamp) {
  LanBeacon beacon = sample();
  beacon.timestamp = timestamp;
  return beacon;
}

// The sample with one member's text replaced.
std::string sample_with(std::string_view from, std::string_view to) {
  // Replaces only the first occurrence. If `from` is absent, find gives npos and
  // std::string::replace throws std::out_of_range, so every `from` used below must occur in
  // kSampleText. For example, replacing "}" with nothing drops the closing brace.
  std::string text(kSampleText);
  text.replace(text.find(from), from.size(), to);
  return text;
}

// `count` members "k0":0,"k1":0,… each followed by a comma.
std::string many_keys(int count) {
  std::string members;
  // The trailing comma lets the members be spliced in right before "port".
  for (int i = 0; i < count; ++i) members += "\"k" + std::to_string(i) + "\":0,";
  return members;
}

class LanBeaconRead : public testing::TestWithParam<ReadCase> {};

// Streaming the text makes a failing case print the input it was given.
TEST_P(LanBeaconRead, Reads) { EXPECT_EQ(read_beacon(GetParam().text), GetParam().expected) << GetParam().text; }

// The six positional values of the array form, in the object's key order, without the timestamp.
const std::string kFields = R"("corvane-beacon-v1","Desk","123456789","192.168.1.20","online",47899)";

// A missing timestamp reads as 0; UINT64_MAX is read and one more is refused. Unknown members are
// skipped whatever they hold, even a nested object that repeats its own key "y". A repeated
// top-level key, known or unknown, refuses the datagram, even among 200 others. Arrays take six or
// seven values but not five, eight or a null timestamp. Trailing text and oversize input are
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, LanBeaconRead,
    testing::Values(
        ReadCase{"written_form", std::string(kSampleText), sample()},
        ReadCase{"white_space_around", " \t\r\n" + std::string(kSampleText) + "\n ", sample()},
        ReadCase{"timestamp_missing", sample_with(R"(,"timestamp":1700000000)", ""), with_timestamp(0)},
        ReadCase{"timestamp_largest", sample_with("1700000000", "18446744073709551615"), with_timestamp(UINT64_MAX)},
        ReadCase{"extra_keys_any_value", sample_with(R"("port")", R"("x":{"y":[1,{"z":null}],"y":2},"port")"), sample()},
        ReadCase{"array_of_six", "[" + kFields + "]", with_timestamp(0)},
        ReadCase{"array_of_seven", "[" + kFields + ",5]", with_timestamp(5)},
        ReadCase{"timestamp_null", sample_with("1700000000", "null"), std::nullopt},
        ReadCase{"timestamp_negative", sample_with("1700000000", "-1"), std::nullopt},
        ReadCase{"timestamp_beyond_64_bits", sample_with("1700000000", "18446744073709551616"), std::nullopt},
        ReadCase{"port_70000", sample_with("47899", "70000"), std::nullopt},
        ReadCase{"port_fraction", sample_with("47899", "47899.0"), std::nullopt},
        ReadCase{"port_text", sample_with("47899", R"("47899")"), std::nullopt},
        ReadCase{"key_twice", sample_with(R"("port")", R"("name":"Other","port")"), std::nullopt},
        ReadCase{"unknown_key_twice", sample_with(R"("port")", R"("x":1,"x":1,"port")"), std::nullopt},
        ReadCase{"many_keys", sample_with(R"("port")", many_keys(200) + R"("port")"), sample()},
        ReadCase{"key_twice_among_many", sample_with(R"("port")", many_keys(200) + R"("k7":[],"port")"), std::nullopt},
        ReadCase{"text_after_the_object", std::string(kSampleText) + "x", std::nullopt},
        ReadCase{"second_value", std::string(kSampleText) + " {}", std::nullopt},
        ReadCase{"name_missing", sample_with(R"("name":"Desk",)", ""), std::nullopt},
        ReadCase{"name_not_text", sample_with(R"("Desk")", "7"), std::nullopt},
        ReadCase{"name_container", sample_with(R"("Desk")", R"(["Desk"])"), std::nullopt},
        ReadCase{"name_too_long", sample_with("Desk", std::string(kMaxNameLength + 1, 'n')), std::nullopt},
        ReadCase{"address_too_long", sample_with("123456789", std::string(kMaxFieldLength + 1, '1')), std::nullopt},
        ReadCase{"invalid_utf8", sample_with("Desk", "D\xC3sk"), std::nullopt},
        ReadCase{"array_of_five", R"(["corvane-beacon-v1","Desk","123456789","192.168.1.20","online"])", std::nullopt},
        ReadCase{"array_of_eight", "[" + kFields + ",5,6]", std::nullopt},
        ReadCase{"array_timestamp_null", "[" + kFields + ",null]", std::nullopt},
        ReadCase{"scalar", R"("corvane-beacon-v1")", std::nullopt},
        ReadCase{"unclosed", sample_with("}", ""), std::nullopt},
        ReadCase{"empty", "", std::nullopt},
        ReadCase{"longer_than_a_datagram", std::string(kSampleText) + std::string(kMaxDatagramSize, ' '),
                 std::nullopt}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.label); });

// The magic text is kept as sent, whatever it is; what a magic means is decided by read_datagram
// and by the nearby table, which refuses the probe's.
TEST(LanBeaconRead, NeverChecksTheMagic) {
  const auto beacon = read_beacon(sample_with("corvane-beacon-v1", "something-else"));
  ASSERT_TRUE(beacon.has_value());
  EXPECT_EQ(beacon->magic, "something-else");
}

// The size limit counts the whole text, white space included: padded to exactly kMaxDatagramSize
// bytes it is read, and with one byte more it is refused.
TEST(LanBeaconRead, AFullDatagramFitsAndOneByteMoreDoesNot) {
  std::string padded(kSampleText);
  padded.resize(kMaxDatagramSize, ' ');
  EXPECT_EQ(read_beacon(padded), sample());
  padded.push_back(' ');
  EXPECT_EQ(read_beacon(padded), std::nullopt);
}

TEST(LanBeaconRead, DatagramKinds) {
  // The sample object with only its magic changed, so every beacon member is present and valid.
  const std::string probe_beacon = sample_with("corvane-beacon-v1", "corvane-probe-v1");
  // Whatever else an object holds, the probe's magic makes it a probe.
  EXPECT_TRUE(std::holds_alternative<Probe>(read_datagram(probe_beacon)));
  EXPECT_TRUE(std::holds_alternative<Probe>(read_datagram(R"({"port":"x","magic":"corvane-probe-v1"})")));
  // An array is read by position, never as a probe.
  const auto array = read_datagram(R"(["corvane-probe-v1","Desk","123456789","192.168.1.20","online",47899])");
  // The array form takes the probe's magic as a beacon's magic field.
  ASSERT_TRUE(std::holds_alternative<LanBeacon>(array));
  EXPECT_EQ(std::get<LanBeacon>(array).magic, kProbeMagic);

  EXPECT_EQ(std::get<LanBeacon>(read_datagram(kSampleText)), sample());
  // None of these is a probe or a beacon: a magic that is not text, another probe version, a magic
  // given twice, text that is not JSON, and a probe followed by more text.
  for (const std::string& other : {std::string(R"({"magic":5})"), std::string(R"({"magic":"corvane-probe-v2"})"),
                                   std::string(R"({"magic":"corvane-probe-v1","magic":"corvane-probe-v1"})"),
                                   std::string("not json"), std::string(R"({"magic":"corvane-probe-v1"} x)")}) {
    EXPECT_TRUE(std::holds_alternative<NotDiscovery>(read_datagram(other))) << other;
  }
}

TEST(NearbyLanDeviceTest, ShowsFourTextsInOrder) {
  const auto device = nearby_device(sample());
  // The device keeps name, address, ip and status and drops magic, port and timestamp; its JSON
  // uses the beacon's key names.
  EXPECT_EQ(device, (NearbyLanDevice{"Desk", "123456789", "192.168.1.20", "online"}));
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(device)),
            R"({"name":"Desk","address":"123456789","ip":"192.168.1.20","status":"online"})");
}

// A name is judged by what is shown of it: cleaned and cut first. A name that fits only once
// its visible end is cut off, or whose blank part is all that fits, shows nothing.
TEST(CleanPeerTexts, ANameThatShowsNothingOnceCleanedAndCutIsAbsent) {
  std::string braille;
  // 86 copies of a three-byte character make 258 bytes, just past the 256 bytes the cases below
  // show to fit.
  for (int i = 0; i < 86; ++i) braille += "\xE2\xA0\x80";  // U+2800, three bytes each
  // The cases put the cut at 256 bytes of cleaned text. 253 spaces plus the three-byte U+FFFD make
  // 256 bytes and are shown. 254 spaces plus it make 257 bytes and show nothing. 256 spaces keep
  // only blanks once "Eve" is cut off.
  const struct {
    std::string name, shown;
  } cases[] = {
      {std::string(256, ' ') + "Eve", std::string(kUnnamedDevice)},
      {braille + "Eve", std::string(kUnnamedDevice)},
      {std::string(254, ' ') + "\x01", std::string(kUnnamedDevice)},  // its U+FFFD does not fit
      {std::string(253, ' ') + "\x01", std::string(253, ' ') + "\xEF\xBF\xBD"},
      {std::string(252, ' ') + "Eve", std::string(252, ' ') + "Eve"},
      {"\xE2\x80\x8B", std::string(kUnnamedDevice)},
      {"Desk", "Desk"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sample, so only the name differs; clean_peer_texts changes it
    // in place.
    LanBeacon beacon = sample();
    beacon.name = c.name;
    clean_peer_texts(beacon);
    EXPECT_EQ(beacon.name, c.shown) << c.name;
  }
}

}  // namespace
}  // namespace corvane_network::discovery::service
