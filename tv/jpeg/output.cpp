/*
 * Buffers encoder output in a caller-given area that is drained to a file whenever it fills, if a
 * file is set; without a file, running out of room is an error. Entropy-coded bits collect in bits
 * and bitCount and leave through PutEntropyByte. WriteBytes and FlushOutput flush them with
 * CompletePendingByte before anything else is written. OutputStart must come first, and written
 * counts every byte across drains.
 */
#include "tv/jpeg/output.h"

#include "tv/jpeg/file.h"

#include <algorithm>
#include <cstring>

namespace tv::jpeg {

int DrainToFile(OutputState& out)
{
    if (out.file == nullptr)
        return 0;
    // A drain writes everything from start to current and rewinds current, while written keeps its
    // running total.
    std::size_t count = static_cast<std::size_t>(out.current - out.start);
    if (count != 0 && !out.file->Write(out.start, count))
        return JPEG_E_FILE;
    out.current = out.start;
    return 0;
}

int PutByte(OutputState& out, BYTE value)
{
    if (out.current == out.end) {
        // Without a file, a full buffer cannot be drained, so the byte is refused.
        if (out.file == nullptr)
            return JPEG_E_OUTPUT_BUFFER_TOO_SMALL;
        if (int result = DrainToFile(out); result != 0)
            return result;
    }
    *out.current++ = value;
    ++out.written;
    return 0;
}

int WriteBitsPlain(OutputState& out, std::uint32_t code, int length)
{
    // With 6 bits pending, a 4-bit code makes 10; the top 8 leave as one byte (bits shifted right
    // by 2), and 2 stay pending.
    out.bits = (out.bits << length) | (code & ((1ull << length) - 1));
    out.bitCount += length;
    while (out.bitCount >= 8) {
        out.bitCount -= 8;
        if (int result = PutEntropyByte(out, static_cast<BYTE>(out.bits >> out.bitCount)); result != 0)
            return result;
    }
    return 0;
}

int CompletePendingByte(OutputState& out)
{
    while (out.bitCount >= 8) {
        out.bitCount -= 8;
        if (int result = PutEntropyByte(out, static_cast<BYTE>(out.bits >> out.bitCount)); result != 0)
            return result;
    }
    if (out.bitCount > 0) {
        // A partial byte is padded with 0-bits at the low end: 3 pending bits 101 become 0xA0.
        BYTE last = static_cast<BYTE>(out.bits << (8 - out.bitCount));
        out.bitCount = 0;
        if (int result = PutEntropyByte(out, last); result != 0)
            return result;
    }
    out.bits = 0;
    return 0;
}

namespace {

// The bytes the pending bits become: whole bytes with their stuffing, and a
// last partial byte, which its 0-bits keep from being 0xFF.
std::size_t PendingBytes(const OutputState& out)
{
    std::size_t bytes = 0;
    int count = out.bitCount;
    while (count >= 8) {
        count -= 8;
        bytes += static_cast<BYTE>(out.bits >> count) == 0xFF ? 2 : 1;
    }
    return bytes + (count > 0 ? 1 : 0);
}

} // namespace

int WriteBytes(const BYTE* bytes, std::size_t count, OutputState& out)
{
    // In buffer mode the room for the pending bits and the new bytes is checked up front, so a
    // refusal writes nothing.
    if (out.file == nullptr && count + PendingBytes(out) > out.Free())
        return JPEG_E_OUTPUT_BUFFER_TOO_SMALL;
    if (int result = CompletePendingByte(out); result != 0)
        return result;
    while (count != 0) {
        if (out.current == out.end) {
            if (int result = DrainToFile(out); result != 0)
                return result;
        }
        // The copy goes in pieces no larger than the free room, with a drain between pieces when a
        // file is set.
        std::size_t chunk = std::min(count, out.Free());
        std::memcpy(out.current, bytes, chunk);
        out.current += chunk;
        out.written += chunk;
        bytes += chunk;
        count -= chunk;
    }
    return 0;
}

int FlushOutput(OutputState& out)
{
    if (int result = CompletePendingByte(out); result != 0)
        return result;
    return DrainToFile(out);
}

void OutputStart(OutputState& out, BYTE* buffer, std::size_t size)
{
    out.current = buffer;
    out.start = buffer;
    out.end = buffer + size;
    out.bits = 0;
    out.bitCount = 0;
    out.written = 0;
}

int WriteMarker(OutputState& out, BYTE code)
{
    const BYTE marker[2] = {0xFF, code};
    return WriteBytes(marker, 2, out);
}

} // namespace tv::jpeg
