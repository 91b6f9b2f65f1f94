// The update check: it answers "none known" and logs the URL it was built with, whatever
// that URL holds, without contacting anything.
#include "corvane_services/services/update.hpp"

#include <gtest/gtest.h>

#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/logged_records.hpp"

namespace corvane_services::services::update {
namespace {

// Unparseable and unreachable URLs alike: the check only logs them.
CORVANE_TEST_LOGGED_SCENARIO(check_three_urls) {
  corvane_runtime::Runtime runtime("update-test", 1);
  std::string answers;
  for (const char* url : {"https://updates.corvane.example/latest.json", "", "::not a url::"}) {
    UpdateService service(url);
    const auto checked = corvane_runtime::block_on(runtime, service.check_for_updates());
    answers += !checked.ok() ? "error;" : checked->has_value() ? "version;" : "none;";
  }
  return answers;
}

TEST(UpdateService, EveryCheckAnswersNoneAndLogsItsUrl) {
  const auto run = corvane_test::run_logged("check_three_urls");
  EXPECT_EQ(run.outcome.output, "none;none;none;");
  std::vector<std::string> urls;
  for (const auto& record : run.records) {
    if (record.message != "Checking for updates") continue;
    EXPECT_EQ(record.level, "INFO");
    EXPECT_EQ(record.target, "corvane_services::services::update");
    EXPECT_EQ(record.fields.at("current").as_string(), "0.2.0");
    urls.emplace_back(record.fields.at("url").as_string());
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"https://updates.corvane.example/latest.json", "", "::not a url::"}));
}

}  // namespace
}  // namespace corvane_services::services::update
