// Helpers of the capture tests: deterministic images, and ffprobe/ffmpeg as independent
// decoders of what the encoders write.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_test/subprocess.hpp"

namespace corvane_capture::testing {

using Bytes = std::vector<std::uint8_t>;

// Smooth gradients with a few flat blocks: opaque BGRA, different in every channel.
inline Bytes test_pattern(std::uint32_t width, std::uint32_t height) {
  Bytes pixels(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1u));
      p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 40.0));
      p[3] = 0xFF;
      if ((x / 64 + y / 64) % 5 == 0) {
        p[0] = 30;
        p[1] = 200;
        p[2] = 90;
      }
    }
  }
  return pixels;
}

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ffprobe's view of the first video stream: codec_name, width, height, pix_fmt,
// nb_read_frames. `demuxer` forces an input format ("h264" for a bare Annex B stream).
inline std::map<std::string, std::string> probe(const std::filesystem::path& path,
                                                const std::string& demuxer = {}) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  if (!demuxer.empty()) argv.insert(argv.end(), {"-f", demuxer});
  argv.insert(argv.end(), {"-select_streams", "v:0", "-count_frames", "-show_entries",
                           "stream=codec_name,width,height,pix_fmt,nb_read_frames", "-of",
                           "default=noprint_wrappers=1", path.string()});
  const auto run = corvane_test::run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  std::map<std::string, std::string> fields;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

// The first picture of the file decoded by ffmpeg, as BGRA.
inline Bytes decode_bgra(const std::filesystem::path& path, const std::string& demuxer = {}) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
  if (!demuxer.empty()) argv.insert(argv.end(), {"-f", demuxer});
  argv.insert(argv.end(), {"-i", path.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                           "bgra", "-"});
  const auto run = corvane_test::run_program(argv);
  EXPECT_EQ(run.exit_code, 0) << run.error_output;
  EXPECT_TRUE(run.error_output.empty()) << run.error_output;
  return Bytes(run.output.begin(), run.output.end());
}

// Mean absolute difference of the colour channels of two BGRA images of one size.
inline double mean_colour_error(const Bytes& a, const Bytes& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.size() != b.size() || a.empty()) return 1e9;
  double total = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    for (std::size_t c = 0; c < 3; ++c, ++count) total += std::abs(int{a[i + c]} - int{b[i + c]});
  }
  return total / static_cast<double>(count);
}

}  // namespace corvane_capture::testing
