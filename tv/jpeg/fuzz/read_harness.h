#pragma once
// Reads arbitrary bytes as a JPEG stream in the ways a caller can, for the
// fuzzer and for the regression test that replays what it found. The first
// byte chooses the read: mode, output colours, smoothing, transform kind,
// region or incremental decoding; the rest is the stream.

#include <cstddef>
#include <cstdint>

namespace tv::jpeg::fuzz {

// False when the plain and the processor-specific decoders disagree on the
// stream's coefficients; every other fault is the sanitizers' to find.
bool ExerciseReader(const std::uint8_t* data, std::size_t size);

} // namespace tv::jpeg::fuzz
