// The two halves of the LAN stream bench that run as processes of their own, each the bench
// program started again with a hidden first argument: the viewer inside the second network
// namespace, and the host's per-frame work alone (no network) for comparison. Each writes
// its results to stdout, one line per item, for the orchestrating process to read.
#pragma once

#include <string>

namespace corvane_services::bench {

// --viewer-side ADDRESS SECONDS: connects to the LAN host at ADDRESS, asks for the session
// and keeps every frame that arrives for SECONDS after approval, with its arrival time.
// Prints "approved MICROS", then per frame "frame RECEIVED_MICROS STAMP_MICROS BYTES"
// (STAMP "-" when the frame's stamp cannot be read), then "end". Exit 3 when refused.
int run_viewer_side(const std::string& address, int seconds);

// --pipeline-side WARMUP SECONDS: capture + JPEG encode + seal of $DISPLAY's screen at the
// host's frame rate and settings, first for WARMUP seconds, then measured for SECONDS; then
// each step timed apart. Prints one line "pipeline" followed by names and values: frames,
// cpu_us, minor_faults, wall_us, capture_us and seal_us (mean wall time per frame of capture + encode
// and of the seal), copy_us, encode_us, one_piece_encode_us (means of the steps apart),
// stamp_age_median_us and stamp_age_max_us (how old the screen's stamp was when a copy
// started).
int run_pipeline_side(int warmup_seconds, int seconds);

}  // namespace corvane_services::bench
