// The directive filter, field texts, and what a statement does before logging is set up.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_common/logging.hpp"
#include "corvane_core/error.hpp"

namespace corvane_common::logging {
namespace {

using L = LogLevel;

// One question put to a parsed filter: is this target enabled at this level, with the expected
// answer.
struct Probe {
  const char* target;
  LogLevel level;
  bool passes;
};

// A directive text and the probes it must decide; name becomes the test's name.
struct FilterCase {
  const char* name;
  const char* text;
  std::vector<Probe> probes;
};

class FilterMatching : public testing::TestWithParam<FilterCase> {};

// ASSERT stops before filter is dereferenced when parse rejects the text.
TEST_P(FilterMatching, DecidesEachProbe) {
  const auto filter = Filter::parse(GetParam().text);
  ASSERT_TRUE(filter.has_value());
  for (const auto& probe : GetParam().probes) {
    EXPECT_EQ(filter->enabled(probe.target, probe.level), probe.passes)
        << probe.target << " at " << filter_text(probe.level);
  }
}

// Cases show a target takes the level of the longest matching plain-text prefix, case-sensitive
// and without needing "::"; a bare level covers every other target, including the empty one; a
// later directive for the same target, or a later bare level, overrides an earlier one; levels
// ignore case and surrounding spaces; empty entries are skipped; an empty text enables nothing.
// The final lambda names each instance after FilterCase::name, so names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterMatching,
    testing::Values(
        FilterCase{"StartUpDefault",
                   "corvane=info,warn",
                   {{"corvane_services::app", L::Info, true},
                    {"corvane_services::app", L::Debug, false},
                    {"corvane_app_lib", L::Info, true},
                    {"hyper::client", L::Warn, true},
                    {"hyper::client", L::Info, false},
                    {"", L::Warn, true}}},
        // Plain text prefixes: no "::" boundary is needed, and case matters.
        FilterCase{"PlainPrefix",
                   "corvane_net=debug",
                   {{"corvane_network::lan_session", L::Debug, true},
                    {"corvane_net", L::Debug, true},
                    {"corvane_ne", L::Error, false},
                    {"Corvane_network", L::Error, false}}},
        FilterCase{"LongestPrefixWins",
                   "corvane_services::events=trace,corvane=warn,corvane_services=error",
                   {{"corvane_services::events", L::Trace, true},
                    {"corvane_services::events::bus", L::Trace, true},
                    {"corvane_services::app", L::Warn, false},
                    {"corvane_services::app", L::Error, true},
                    {"corvane_db", L::Warn, true},
                    {"corvane_db", L::Info, false}}},
        FilterCase{"NoBareLevelMeansOthersSilent",
                   "corvane=trace",
                   {{"corvane_db", L::Trace, true}, {"sqlite", L::Error, false}}},
        FilterCase{"OffAndCaseInsensitiveLevels",
                   "corvane=OFF, corvane_db = Debug ,Error",
                   {{"corvane_services", L::Error, false},
                    {"corvane_db", L::Debug, true},
                    {"corvane_db", L::Trace, false},
                    {"other", L::Error, true},
                    {"other", L::Warn, false}}},
        FilterCase{"LaterDirectiveForSameTargetCounts",
                   "corvane=error,trace,corvane=debug,warn",
                   {{"corvane_db", L::Debug, true}, {"other", L::Info, false}}},
        FilterCase{"EmptyEntriesSkipped",
                   ",,corvane=debug,, ,",
                   {{"corvane_db", L::Debug, true}, {"other", L::Error, false}}},
        FilterCase{"EmptyTextPassesNothing",
                   "",
                   {{"corvane_services::app", L::Error, false}, {"other", L::Error, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A single bad entry makes parse return nullopt for the whole text: an unknown level, a missing
// target or level, no "=", two "=", brackets or braces in the target, inner spaces, or a bare
// number.
TEST(FilterParse, AnyInvalidEntryRejectsTheWholeText) {
  for (const char* text : {"corvane=info,bogus", "corvane=verbose", "corvane", "=info",
                           "corvane=", "corvane=info=debug", "corvane[span]=info",
                           "corvane{field}=debug", "info,warn extra", "3"}) {
    EXPECT_FALSE(Filter::parse(text).has_value()) << text;
  }
}

// most_verbose yields the most verbose level any directive enables; e.g.
// "corvane=off,a=error,debug" gives Debug from its bare entry, and nullopt means nothing passes at
// all.
TEST(FilterParse, MostVerbosePassingLevel) {
  EXPECT_EQ(Filter::parse("corvane=info,warn")->most_verbose(), L::Info);
  EXPECT_EQ(Filter::parse("corvane=off,a=error,debug")->most_verbose(), L::Debug);
  EXPECT_EQ(Filter::parse("corvane=off")->most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->most_verbose(), std::nullopt);
}

// default_filter_text(level) builds "corvane=<level>,warn", and default_for behaves like that text
// parsed.
TEST(FilterDefault, IsOwnLevelThenWarn) {
  EXPECT_EQ(default_filter_text(L::Info), "corvane=info,warn");
  EXPECT_EQ(default_filter_text(L::Trace), "corvane=trace,warn");
  const auto filter = Filter::default_for(L::Debug);
  EXPECT_TRUE(filter.enabled("corvane_services::app", L::Debug));
  EXPECT_FALSE(filter.enabled("corvane_services::app", L::Trace));
  EXPECT_TRUE(filter.enabled("tokio", L::Warn));
  EXPECT_FALSE(filter.enabled("tokio", L::Info));
}

// filter_text gives the lowercase names that Filter::parse accepts.
TEST(LevelText, NamesInOrder) {
  EXPECT_EQ(filter_text(L::Trace), "trace");
  EXPECT_EQ(filter_text(L::Debug), "debug");
  EXPECT_EQ(filter_text(L::Info), "info");
  EXPECT_EQ(filter_text(L::Warn), "warn");
  EXPECT_EQ(filter_text(L::Error), "error");
}

// field keeps the text unchanged, while debug_field wraps it in quotes and escapes quotes,
// newlines and tabs; signed and unsigned integers widen to int64 and uint64, a char becomes a
// one-character string, and an error uses to_string or debug_string.
TEST(FieldText, DisplayAndDebugForms) {
  const std::string text = "say \"hi\"\n";
  EXPECT_EQ(field("t", text).value, FieldValue(text));
  EXPECT_EQ(debug_field("t", text).value, FieldValue(std::string(R"("say \"hi\"\n")")));
  EXPECT_EQ(debug_field("t", "tab\there").value, FieldValue(std::string(R"("tab\there")")));
  EXPECT_EQ(field("n", 7).value, FieldValue(std::int64_t{7}));
  EXPECT_EQ(field("n", 7u).value, FieldValue(std::uint64_t{7}));
  EXPECT_EQ(debug_field("n", -3).value, FieldValue(std::int64_t{-3}));
  EXPECT_EQ(field("b", true).value, FieldValue(true));
  EXPECT_EQ(field("c", 'x').value, FieldValue(std::string("x")));

  const auto error = corvane_core::CoreError::network("Connection \"lost\"");
  EXPECT_EQ(field("error", error).value, FieldValue(error.to_string()));
  EXPECT_EQ(debug_field("error", error).value, FieldValue(error.debug_string()));
}

CORVANE_LOG_TARGET("corvane_common::logging_filter_test");

// This process never sets logging up: statements are dropped and their fields are never
// evaluated.
TEST(StatementBeforeInit, DropsWithoutEvaluatingFields) {
  // evaluated counts calls of costly, so a value of 0 shows the field argument was never computed.
  int evaluated = 0;
  const auto costly = [&] { return ++evaluated; };
  // Three passes check that repeated statements are dropped as well, not only the first.
  for (int i = 0; i < 3; ++i) {
    CORVANE_ERROR("before set-up", field("n", costly()));
    CORVANE_TRACE("before set-up");
  }
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace corvane_common::logging
