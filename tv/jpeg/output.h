#pragma once
// The encoder's output: a byte area (the caller's buffer, or the 4096-byte
// file buffer that is written to the file whenever it fills), the entropy
// coder's pending bits, and the count of bytes written by this call.

#include "tv/jpeg/codec.h"

#include <cstddef>
#include <cstdint>

namespace tv::jpeg {

class COutputFile;

struct OutputState {
    BYTE* current = nullptr;
    BYTE* start = nullptr;
    BYTE* end = nullptr;
    std::uint64_t bits = 0;    // pending bits, right-aligned; only the low bitCount count
    int bitCount = 0;
    std::size_t written = 0;   // bytes stored, stuffing included
    COutputFile* file = nullptr;  // file mode when set

    std::size_t Free() const { return static_cast<std::size_t>(end - current); }
};

// Writes the buffered bytes to the file (file mode only): 0 or -23.
int DrainToFile(OutputState& out);

// Stores one byte: in a file mode a full buffer is written out first; in a
// buffer mode a full buffer is -28.
int PutByte(OutputState& out, BYTE value);

// Stores one byte of entropy-coded data, with a 0x00 after a 0xFF.
inline int PutEntropyByte(OutputState& out, BYTE value)
{
    int result = PutByte(out, value);
    if (result == 0 && value == 0xFF)
        result = PutByte(out, 0);
    return result;
}

// The plain bit writer: bits go into the current byte from its most
// significant bit down, and each byte is stored as soon as it is full.
int WriteBitsPlain(OutputState& out, std::uint32_t code, int length);

// Stores the pending bits, the last partial byte filled with 0-bits.
int CompletePendingByte(OutputState& out);

// Stores whole bytes after the pending bits; in a buffer mode the room for
// both is tested first (-28).
int WriteBytes(const BYTE* bytes, std::size_t count, OutputState& out);

// Completes the pending byte and, in a file mode, writes the buffer out.
int FlushOutput(OutputState& out);

// Starts an output area: counters and bit state cleared.
void OutputStart(OutputState& out, BYTE* buffer, std::size_t size);

// Writes a marker (0xFF, code) after completing the pending byte.
int WriteMarker(OutputState& out, BYTE code);

} // namespace tv::jpeg
