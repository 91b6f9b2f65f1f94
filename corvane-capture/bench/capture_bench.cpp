// Screen capture and encoding at 1920 × 1080 on a desktop-like image drawn onto an Xvfb
// screen: copy time (XShm and XGetImage), encode time per format, and capture + JPEG
// frames per second on one thread; the JPEG in strips against the JPEG in one piece.
//
// CORVANE_CAPTURE_BENCH_PPM=path also writes the image as a PPM, for comparing with
// TurboJPEG's own `tjbench path 85 -subsamp 420 -componly -benchtime 5`.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "corvane_capture/encoder.hpp"
#include "corvane_capture/platform/capture.hpp"
#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/xvfb.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace platform = corvane_capture::platform;

// The frame size every benchmark uses: the Xvfb screen, the drawn image, the copied rectangle and
// the encoded frames all share it. One packed BGRA frame is 1920 × 1080 × 4 = 8,294,400 bytes.
constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

struct Colour {
  std::uint8_t r, g, b;
};

// A packed BGRA image of kWidth × kHeight that the drawing helpers paint into. Every pixel starts
// as 0xFF bytes, which is opaque white.
class Canvas {
public:
  Canvas() : pixels_(std::size_t{kWidth} * kHeight * 4, 0xFF) {}

  // Clips the rectangle at the right and bottom edges only. For example, fill(1900, 0, 100, 1, c)
  // paints columns 1900..1919. Callers must keep x and y on the canvas.
  void fill(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, Colour c) {
    for (std::uint32_t row = y; row < std::min(y + h, kHeight); ++row) {
      for (std::uint32_t col = x; col < std::min(x + w, kWidth); ++col) set(col, row, c);
    }
  }

  // Writes the bytes in B, G, R, A order, the layout of the Xvfb screen's 32-bit pixels. Alpha is
  // always 0xFF, which lets a screen copy compare byte for byte with this image.
  void set(std::uint32_t x, std::uint32_t y, Colour c) {
    std::uint8_t* p = &pixels_[(std::size_t{y} * kWidth + x) * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = 0xFF;
  }

  const Bytes& pixels() const { return pixels_; }

private:
  Bytes pixels_;
};

// Text-like lines of 6 × 9 pseudo-glyphs, dark on light, with word gaps.
void text_block(Canvas& canvas, std::mt19937& random, std::uint32_t x, std::uint32_t y,
                std::uint32_t w, std::uint32_t h) {
  // The background is filled first, so the word gaps and short lines stay light.
  canvas.fill(x, y, w, h, {250, 250, 250});
  // Lines are 16 pixels apart and start 8 below the top. A line is drawn only while its bottom
  // (line + 12) stays inside the block.
  for (std::uint32_t line = y + 8; line + 12 < y + h; line += 16) {
    // Each line ends at a random point between x + 8 and x + w − 9, which gives ragged text. The
    // block must be wider than 16 pixels.
    const std::uint32_t end = x + 8 + random() % (w - 16);
    for (std::uint32_t glyph = x + 8; glyph + 7 < end; glyph += 7) {
      if (random() % 6 == 0) continue;  // a space
      // One mt19937 draw gives only 32 bits, so two draws are joined to cover the 54 bits of a 6 ×
      // 9 glyph.
      const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
      for (int i = 0; i < 54; ++i) {
        // Bit i lands in column i % 6 and row i / 6. For example, bit 13 lands in column 1, row 2.
        // A glyph step of 7 leaves one blank column between glyphs.
        if ((bits >> i) & 1) canvas.set(glyph + i % 6, line + i / 6, {20, 20, 30});
      }
    }
  }
}

// A photo-like area: soft gradients with noise.
void photo(Canvas& canvas, std::mt19937& random, std::uint32_t x, std::uint32_t y, std::uint32_t w,
           std::uint32_t h) {
  std::normal_distribution<double> noise(0.0, 6.0);
  for (std::uint32_t row = 0; row < h; ++row) {
    for (std::uint32_t col = 0; col < w; ++col) {
      auto channel = [&](double base) {
        // The noise has a standard deviation of 6. The sum is clamped before the cast so that
        // values outside 0..255 saturate instead of wrapping.
        return static_cast<std::uint8_t>(std::clamp(base + noise(random), 0.0, 255.0));
      };
      // u and v run from 0 up to but not including 1 across the area. Red rises from 70 to about
      // 220 down the area, blue falls from 200 to about 80 across it, and green peaks at the top
      // right.
      const double u = double(col) / w, v = double(row) / h;
      canvas.set(x + col, y + row,
                 {channel(70 + 150 * v), channel(110 + 80 * u * (1 - v)), channel(200 - 120 * u)});
    }
  }
}

void window(Canvas& canvas, std::mt19937& random, std::uint32_t x, std::uint32_t y, std::uint32_t w,
            std::uint32_t h, bool with_photo) {
  // A one-pixel frame drawn around the window. It reads x − 1 and y − 1, so x and y must be at
  // least 1.
  canvas.fill(x - 1, y - 1, w + 2, h + 2, {90, 90, 100});
  canvas.fill(x, y, w, 28, {45, 60, 90});
  text_block(canvas, random, x, y + 28, w, h - 28);
  // The photo fills the right half of the body, inset from its edges. In the second window it
  // covers 530 × 680 pixels at (1250, 260).
  if (with_photo) photo(canvas, random, x + w / 2, y + 60, w / 2 - 20, h - 100);
}

Bytes desktop_image() {
  Canvas canvas;
  // A fixed seed makes the image the same on every run. The copy check and the PPM comparison both
  // depend on that.
  std::mt19937 random(20240531);
  for (std::uint32_t row = 0; row < kHeight; ++row) {  // wallpaper gradient
    // The green channel rises with the row: row 0 gets 60, row 1079 gets 60 + 86320 / 1080 = 139.
    canvas.fill(0, row, kWidth, 1, {30, static_cast<std::uint8_t>(60 + row * 80 / kHeight), 110});
  }
  canvas.fill(0, kHeight - 40, kWidth, 40, {35, 35, 40});  // task bar
  window(canvas, random, 80, 60, 900, 700, false);
  // Later windows are drawn over earlier ones where they overlap.
  window(canvas, random, 700, 200, 1100, 780, true);
  window(canvas, random, 1300, 40, 560, 400, false);
  return canvas.pixels();
}

void write_ppm(const char* path, const Bytes& bgra) {
  std::ofstream out(path, std::ios::binary);
  // A binary PPM (P6) header; the samples follow as R, G, B bytes.
  out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    // BGRA is reordered to RGB and alpha is dropped.
    const char rgb[3] = {static_cast<char>(bgra[i + 2]), static_cast<char>(bgra[i + 1]),
                         static_cast<char>(bgra[i])};
    out.write(rgb, 3);
  }
}

// Takes the pixels by value, so the vector owns the buffer that the XImage borrows for XPutImage.
void draw_on_screen(const std::string& display_name, Bytes bgra) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) throw std::runtime_error("cannot open " + display_name);
  // Depth 24 with 32-bit padding and bytes_per_line 0 lets Xlib derive 7680 bytes per row from the
  // width.
  XImage* image = XCreateImage(display, DefaultVisual(display, 0), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(bgra.data()), kWidth, kHeight, 32, 0);
  XPutImage(display, DefaultRootWindow(display), DefaultGC(display, 0), image, 0, 0, 0, 0, kWidth, kHeight);
  // XDestroyImage frees image->data. Clearing the pointer leaves the vector to free its own
  // buffer.
  image->data = nullptr;
  XDestroyImage(image);
  // Waits until the server has drawn the image, so no benchmark copies the screen before the image
  // is on it.
  XSync(display, False);
  XCloseDisplay(display);
}

const Bytes& image() {
  // Built once, on first use; main makes that call before any benchmark runs, so generating the
  // image is never timed.
  static const Bytes pixels = desktop_image();
  return pixels;
}

void copy_screen(benchmark::State& state, bool shared_memory) {
  auto source = platform::open_screen_source({.use_shared_memory = shared_memory});
  if (!source) {
    state.SkipWithError(source.error().to_string().c_str());
    return;
  }
  // Reused in every iteration, so after the first copy the buffer no longer has to be allocated.
  Bytes out;
  for (auto _ : state) {
    if (!(*source)->copy({0, 0, kWidth, kHeight}, out)) state.SkipWithError("copy failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Only the last copy is checked, after timing has ended, so the check costs nothing inside the
  // timed loop.
  if (out != image()) state.SkipWithError("the copy differs from the drawn image");
  state.SetItemsProcessed(state.iterations());
}

void BM_CaptureXShm(benchmark::State& state) { copy_screen(state, true); }
void BM_CaptureXGetImage(benchmark::State& state) { copy_screen(state, false); }

void encode(benchmark::State& state, corvane_capture::FrameFormat format, std::uint8_t quality) {
  // Keeps the size of the last successful frame for the frame_kib counter.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = corvane_capture::encoder::encode_frame(corvane_capture::format_code(format), quality,
                                                        image(), kWidth, kHeight);
    if (!frame) state.SkipWithError(frame.error().to_string().c_str());
    else bytes = frame->data->size();
  }
  state.counters["frame_kib"] = static_cast<double>(bytes) / 1024.0;
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeJpeg85(benchmark::State& state) { encode(state, corvane_capture::FrameFormat::Jpeg, 85); }

// The frame's JPEG in `strips` strips (1: in one piece), side by side: wall time per frame,
// and the whole process's CPU per frame (the strip threads included).
void encode_in_strips(benchmark::State& state, unsigned strips) {
  // Quality 85 is below 90, so the frames are 4:2:0, the subsampling that encode_frame's JPEG uses
  // at 85.
  const auto subsampling = corvane_capture::encoder::jpeg_subsampling(85);
  const auto cpu_us = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system time in microseconds. RUSAGE_SELF covers every thread of the process,
    // including the strip encoder's threads.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000.0 + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
  };
  const double cpu_start = cpu_us();
  for (auto _ : state) {
    // The image is packed, so the stride is kWidth × 4 = 7680 bytes. The alpha byte goes unread.
    auto jpeg = corvane_capture::encoder::encode_jpeg_strips(85, subsampling, image().data(), kWidth * 4, kWidth,
                                                             kHeight, strips);
    if (!jpeg) state.SkipWithError(jpeg.error().to_string().c_str());
    benchmark::DoNotOptimize(jpeg);
  }
  // One CPU reading is taken around the whole loop and divided by the iteration count. For
  // example, 2,000,000 µs over 100 frames is 20 ms per frame.
  state.counters["cpu_ms_per_frame"] = (cpu_us() - cpu_start) / 1000.0 / static_cast<double>(state.iterations());
  state.counters["strips"] = strips;
  state.SetItemsProcessed(state.iterations());
}

void BM_EncodeJpeg85OnePiece(benchmark::State& state) { encode_in_strips(state, 1); }
void BM_EncodeJpeg85Strips(benchmark::State& state) {
  encode_in_strips(state, corvane_capture::encoder::default_jpeg_strips());
}
void BM_EncodeWebP85(benchmark::State& state) { encode(state, corvane_capture::FrameFormat::WebP, 85); }
void BM_EncodeH264_85(benchmark::State& state) { encode(state, corvane_capture::FrameFormat::H264, 85); }

void BM_CaptureAndEncodeJpeg85(benchmark::State& state) {
  platform::CaptureStateCell capture;
  platform::EncoderSettingsCell encoder;
  encoder.settings = {corvane_capture::format_code(corvane_capture::FrameFormat::Jpeg), 85};
  // Index 0 is the first monitor: Xvfb's only screen, found through the DISPLAY that main sets.
  auto started = platform::start_capture(0);
  if (!started) {
    state.SkipWithError(started.error().to_string().c_str());
    return;
  }
  capture.active = std::move(started).value();
  for (auto _ : state) {
    // Copies through the screen connection that the capture keeps and encodes with the cell's
    // settings, all on this one thread.
    auto frame = platform::capture_frame(capture, encoder);
    if (!frame) state.SkipWithError(frame.error().to_string().c_str());
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

// Real time is reported because the strip encoder works on other threads, whose work the main
// thread's CPU time would leave out.
BENCHMARK(BM_CaptureXShm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureXGetImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeJpeg85)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeJpeg85OnePiece)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeJpeg85Strips)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeWebP85)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeH264_85)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureAndEncodeJpeg85)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Any flag the library did not take is rejected before an X server is started.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The Xvfb screen has the benchmark's own size, so the copied rectangle {0, 0, kWidth, kHeight}
  // covers the whole screen. The server lives until main returns.
  corvane_test::Xvfb server({.width = kWidth, .height = kHeight, .depth = 24});
  ::setenv("DISPLAY", server.display().c_str(), 1);
  draw_on_screen(server.display(), image());
  if (const char* ppm = std::getenv("CORVANE_CAPTURE_BENCH_PPM")) write_ppm(ppm, image());

  return corvane_test::run_benchmarks() ? 0 : 1;
}
