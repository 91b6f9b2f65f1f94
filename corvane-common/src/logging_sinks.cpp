// Standard-output and append-only file outputs for log lines.
#include "logging_sinks.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace corvane_common::logging {
namespace {

// A lost line is said on standard error; logging itself goes on.
void report_lost_line(const char* output, int error) {
  char buffer[256];
  const char* reason = ::strerror_r(error, buffer, sizeof buffer);
  std::fprintf(stderr, "corvane logging: a line could not be written to %s: %s\n", output,
               reason);
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::string_view payload(const spdlog::details::log_msg& msg) {
  return {msg.payload.data(), msg.payload.size()};
}

}  // namespace

void StdoutLineSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto line = payload(msg);
  ::flockfile(stdout);
  ::clearerr_unlocked(stdout);
  ::fwrite_unlocked(line.data(), 1, line.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  const bool failed = ::fflush_unlocked(stdout) != 0 || ::ferror_unlocked(stdout) != 0;
  const int error = errno;
  ::funlockfile(stdout);
  if (failed) report_lost_line("standard output", error);
}

std::shared_ptr<AppendFileSink> AppendFileSink::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  return std::shared_ptr<AppendFileSink>(new AppendFileSink(fd));
}

AppendFileSink::~AppendFileSink() { ::close(fd_); }

void AppendFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::string line(payload(msg));
  line.push_back('\n');
  if (const int error = write_all(fd_, line); error != 0) report_lost_line("the log file", error);
}

}  // namespace corvane_common::logging
