#pragma once
// The decoder's input: the compressed stream read from a caller's memory
// buffer, or from a file through a 4096-byte window, with the marker search
// and the segment access that the marker readers use. The bit reader of the
// entropy-coded data (huffdecode.h) works on the same stream.

#include "tv/jpeg/codec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tv::jpeg {

// A file opened for reading by its ANSI name.
class CInputFile {
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

public:
    // Null when the file cannot be opened for reading.
    static std::unique_ptr<CInputFile> Open(LPCSTR fileName);

    CInputFile(PrivateTag, int descriptor);
    ~CInputFile();
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    // Bytes read (0 at the end of the file), or -1 on failure.
    long Read(BYTE* data, std::size_t count);
    bool Seek(std::uint64_t offset);
    // Closes the file; false when closing fails.
    bool Close();

private:
    int m_descriptor;
};

constexpr std::size_t kFileWindowSize = 4096;
constexpr int kNoMarker = 256;

struct InputStream {
    // The bit reader: valid bits are the low bitCount bits of the accumulator.
    std::uint64_t bits = 0;
    int bitCount = 0;
    int pendingMarker = 0;  // the code of a marker the bit reader ran into; 0 none
    DWORD eobRun = 0;       // end-of-band run of progressive AC scans

    const BYTE* current = nullptr;
    const BYTE* windowStart = nullptr;
    const BYTE* windowEnd = nullptr;

    // Memory input: the caller's buffer. File input: the file and the offset
    // of the window's first byte in it.
    const BYTE* buffer = nullptr;
    DWORD bufferSize = 0;
    CInputFile* file = nullptr;
    std::uint64_t windowFileOffset = 0;
    alignas(16) std::array<BYTE, kFileWindowSize> window{};

    std::size_t Remaining() const { return static_cast<std::size_t>(windowEnd - current); }
    // The offset of the byte at the current pointer: in the file, or from the
    // buffer's start.
    std::uint64_t Position() const
    {
        if (file != nullptr)
            return windowFileOffset + static_cast<std::uint64_t>(current - windowStart);
        return static_cast<std::uint64_t>(current - buffer);
    }
};

// Memory input from the buffer, or file input through an empty window that
// the first read refills from the file's current offset. The bit reader is
// cleared.
void StreamOpenForRead(InputStream& stream, const BYTE* buffer, DWORD size);
void StreamOpenForRead(InputStream& stream, CInputFile* file, std::uint64_t fileOffset);

// Reads the next window from the file: 0, or -23 when nothing can be read.
int StreamRefill(InputStream& stream);

// Places the stream at an offset (memory: from the buffer's start; file: in
// the file, the window emptied): 0, or -23 when the file cannot be sought.
int StreamSeek(InputStream& stream, std::uint64_t position);

// A segment's payload as one contiguous run: a view into the window when it
// lies there whole, else a copy. Errors: -5, -21.
class CSegmentBytes {
public:
    const BYTE* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    int Read(InputStream& stream, std::size_t count);

private:
    const BYTE* m_data = nullptr;
    std::size_t m_size = 0;
    std::vector<BYTE> m_copy;
};

// A 16-bit big-endian word: 0 or an error.
int ReadWord(InputStream& stream, unsigned& word);

// Moves to the next marker's code byte, stepping over fill bytes and stuffed
// zero bytes: 0, -5 (memory input ran out) or -23.
int StreamFindMarker(InputStream& stream);

// The next marker code, 0..255, or kNoMarker when no code byte follows; a
// marker that the bit reader stopped at comes first. Negative on error.
int ReadNextMarker(InputStream& stream);

// Skips a segment whose marker has been read: 0 or -21.
int SkipSegment(InputStream& stream);

} // namespace tv::jpeg
