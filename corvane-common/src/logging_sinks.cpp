// Standard-output and append-only file outputs for log lines.
#include "logging_sinks.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "corvane_platform/files.hpp"
#include "corvane_platform/standard_output.hpp"

namespace corvane_common::logging {
namespace {

// A lost line is said on standard error; logging itself goes on.
void report_lost_line(const char* output, const corvane_core::CoreError& error) {
  // Goes straight to standard error with fprintf rather than back through a sink, so reporting a
  // lost line never asks for another log line to be written.
  std::fprintf(stderr, "corvane logging: a line could not be written to %s: %s\n", output,
               error.to_string().c_str());
}

// A view into the message's own buffer: it is valid only while msg lives, so AppendFileSink copies
// it before adding the line feed.
std::string_view payload(const spdlog::details::log_msg& msg) {
  return {msg.payload.data(), msg.payload.size()};
}

}  // namespace

void StdoutLineSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (auto written = corvane_platform::write_stdout_line(payload(msg)); !written) {
    report_lost_line("standard output", written.error());
  }
}

// A failure to open or create is turned into nullptr, and the error itself is dropped; the caller
// decides what logging does without a file.
std::shared_ptr<AppendFileSink> AppendFileSink::open(const std::filesystem::path& path) {
  auto file = corvane_platform::open_for_append(path, corvane_platform::FileAccess::OwnerOnly);
  if (!file) return nullptr;
  // The constructor is private, so std::make_shared cannot reach it and the object is built with
  // new.
  return std::shared_ptr<AppendFileSink>(new AppendFileSink(std::move(file).value()));
}

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The line feed is added to a copy so that the whole line goes to write_all as one piece, under
  // the sink's mutex.
  std::string line(payload(msg));
  line.push_back('\n');
  if (auto written = corvane_platform::write_all(file_, line); !written) {
    report_lost_line("the log file", written.error());
  }
}

}  // namespace corvane_common::logging
