// The two outputs of log lines: standard output and the daily file. Each record's
// payload is one finished line without its line feed.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "corvane_platform/unique_fd.hpp"

namespace corvane_common::logging {

// Writes through the C standard output under the stream's own lock and flushes each line,
// so lines of different threads stay whole and ordinary writes to stdout stay in order.
class StdoutLineSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

// Appends each line with one write under the sink's mutex and buffers nothing, so lines
// of different threads never interleave and a line has reached the file when log()
// returns. Appending lets several processes share the day's file. The file is owner-only,
// like the folder it lives in.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  // nullptr when the file cannot be opened or created.
  static std::shared_ptr<AppendFileSink> open(const std::filesystem::path& path);

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

private:
  explicit AppendFileSink(corvane_platform::UniqueFd file) : file_(std::move(file)) {}

  corvane_platform::UniqueFd file_;
};

}  // namespace corvane_common::logging
