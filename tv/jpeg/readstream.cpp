/*
 * Supplies the decoder's compressed bytes, either straight from a caller's memory buffer or from a
 * file through the stream's fixed window. CInputFile wraps a read-only descriptor. The
 * StreamOpenForRead overloads prepare an InputStream, and StreamRefill and StreamSeek move its
 * window. StreamTake, TakeByte and CSegmentBytes::Read hand out bytes from the current pointer, so
 * marker searches and segment reads work the same on both kinds of input. Payloads longer than the
 * window are gathered piece by piece across refills.
 */
#include "tv/jpeg/readstream.h"

#include "platform/base/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::jpeg {

// A null or empty name fails at once. Anything that is not a regular file, such as a directory or
// a pipe, is rejected after fstat, and its descriptor is closed. Callers outside the class cannot
// name PrivateTag, so this function is the only way to build one.
std::unique_ptr<CInputFile> CInputFile::Open(LPCSTR fileName)
{
    if (fileName == nullptr || *fileName == '\0')
        return nullptr;
    // The name is in the system's ANSI code page; the file system's is UTF-8.
    const std::string path = platform::base::Cp932ToUtf8(fileName);
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    struct stat info {};
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(descriptor);
        return nullptr;
    }
    return std::make_unique<CInputFile>(PrivateTag{}, descriptor);
}

CInputFile::CInputFile(PrivateTag, int descriptor) : m_descriptor(descriptor)
{
}

CInputFile::~CInputFile()
{
    Close();
}

long CInputFile::Read(BYTE* data, std::size_t count)
{
    if (m_descriptor < 0)
        return -1;
    for (;;) {
        const ssize_t got = read(m_descriptor, data, count);
        if (got < 0 && errno == EINTR)
            continue;
        return static_cast<long>(got);
    }
}

bool CInputFile::Seek(std::uint64_t offset)
{
    return m_descriptor >= 0 && lseek(m_descriptor, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

// The member becomes -1 before close runs, so a second Close, including the destructor's, returns
// true without touching the descriptor.
bool CInputFile::Close()
{
    if (m_descriptor < 0)
        return true;
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    return close(descriptor) == 0;
}

namespace {

void ClearBitReader(InputStream& stream)
{
    stream.bits = 0;
    stream.bitCount = 0;
    stream.pendingMarker = 0;
    stream.eobRun = 0;
}

// All three pointers meet at the window's start, so Remaining() is 0 and the next take refills;
// fileOffset is where that refill's bytes come from.
void EmptyWindow(InputStream& stream, std::uint64_t fileOffset)
{
    stream.windowStart = stream.current = stream.windowEnd = stream.window.data();
    stream.windowFileOffset = fileOffset;
}

// n bytes at the current pointer, or null with the error.
const BYTE* StreamTake(InputStream& stream, std::size_t n, int& error)
{
    // A file refill throws away whatever the window still holds, so both callers first use the
    // window's rest and then ask for at most kFileWindowSize bytes. A short refill that still
    // cannot cover n gives JPEG_E_INTERNAL. Memory input cannot grow, so a shortfall there gives
    // JPEG_E_MEMORY.
    if (stream.file != nullptr && n > stream.Remaining()) {
        if ((error = StreamRefill(stream)) != 0)
            return nullptr;
        if (n > stream.Remaining()) {
            error = JPEG_E_INTERNAL;
            return nullptr;
        }
    } else if (n > stream.Remaining()) {
        error = JPEG_E_MEMORY;
        return nullptr;
    }
    const BYTE* taken = stream.current;
    stream.current += n;
    return taken;
}

// The next byte, refilling the file window: 0, or the error of the refill;
// memory input that has run out is -5.
int TakeByte(InputStream& stream, BYTE& byte)
{
    if (stream.current == stream.windowEnd) {
        if (stream.file == nullptr)
            return JPEG_E_MEMORY;
        if (int result = StreamRefill(stream); result != 0)
            return result;
    }
    byte = *stream.current++;
    return 0;
}

} // namespace

void StreamOpenForRead(InputStream& stream, const BYTE* buffer, DWORD size)
{
    ClearBitReader(stream);
    stream.file = nullptr;
    stream.buffer = buffer;
    stream.bufferSize = size;
    stream.windowStart = stream.current = buffer;
    stream.windowEnd = buffer + size;
    stream.windowFileOffset = 0;
}

void StreamOpenForRead(InputStream& stream, CInputFile* file, std::uint64_t fileOffset)
{
    ClearBitReader(stream);
    stream.file = file;
    stream.buffer = nullptr;
    stream.bufferSize = 0;
    EmptyWindow(stream, fileOffset);
}

int StreamRefill(InputStream& stream)
{
    if (stream.file == nullptr)
        return JPEG_E_FILE;
    // The next window starts where the present one ends: a window at offset 8192 holding 4096
    // bytes gives 12288. Because the window is emptied before the read, a failed read, including
    // end of file, leaves Remaining() at 0.
    const std::uint64_t next = stream.windowFileOffset + static_cast<std::uint64_t>(stream.windowEnd - stream.windowStart);
    EmptyWindow(stream, next);
    const long got = stream.file->Read(stream.window.data(), stream.window.size());
    if (got <= 0)
        return JPEG_E_FILE;
    stream.windowEnd = stream.window.data() + got;
    return 0;
}

int StreamSeek(InputStream& stream, std::uint64_t position)
{
    if (stream.file == nullptr) {
        // A memory seek past the end is clamped to the buffer's end, so the next take reports that
        // memory input has run out.
        stream.current = stream.buffer + std::min<std::uint64_t>(position, stream.bufferSize);
        return 0;
    }
    if (!stream.file->Seek(position))
        return JPEG_E_FILE;
    EmptyWindow(stream, position);
    return 0;
}

// A payload lying whole in the window is only pointed at; for file input that view lasts until the
// next refill overwrites the window. Otherwise the payload is gathered into m_copy: the window's
// rest first, then pieces of at most one window. A shortfall clears the copy and gives
// JPEG_E_DATA, leaving the stream past the bytes it took. Example: 10000 bytes with 1000 left in
// the window are taken as 1000, 4096, 4096 and 808.
int CSegmentBytes::Read(InputStream& stream, std::size_t count)
{
    m_size = count;
    if (count <= stream.Remaining()) {
        m_data = stream.current;
        stream.current += count;
        return 0;
    }
    try {
        m_copy.resize(count);
    } catch (const std::bad_alloc&) {
        return JPEG_E_MEMORY;
    }
    std::size_t have = stream.Remaining();
    std::memcpy(m_copy.data(), stream.current, have);
    stream.current += have;
    while (have < count) {
        const std::size_t piece = std::min(count - have, kFileWindowSize);
        int error = 0;
        const BYTE* bytes = StreamTake(stream, piece, error);
        if (bytes == nullptr) {
            m_copy.clear();
            return JPEG_E_DATA;
        }
        std::memcpy(m_copy.data() + have, bytes, piece);
        have += piece;
    }
    m_data = m_copy.data();
    return 0;
}

int ReadWord(InputStream& stream, unsigned& word)
{
    CSegmentBytes bytes;
    if (int result = bytes.Read(stream, 2); result != 0)
        return result;
    word = static_cast<unsigned>(bytes.data()[0]) << 8 | bytes.data()[1];
    return 0;
}

// Bytes other than 0xFF are skipped, and a run of 0xFF fill bytes is passed over. An 0xFF followed
// by 0x00 is a stuffed zero, so the search goes on. The final step back leaves the code byte for
// ReadNextMarker to take.
int StreamFindMarker(InputStream& stream)
{
    for (;;) {
        BYTE byte = 0;
        if (int result = TakeByte(stream, byte); result != 0)
            return result;
        if (byte != 0xFF)
            continue;
        do {
            if (int result = TakeByte(stream, byte); result != 0)
                return result;
        } while (byte == 0xFF);
        if (byte != 0x00) {
            --stream.current;  // on the code byte
            return 0;
        }
    }
}

int ReadNextMarker(InputStream& stream)
{
    if (stream.pendingMarker != 0) {
        const int code = stream.pendingMarker;
        stream.pendingMarker = 0;
        return code;
    }
    if (int result = StreamFindMarker(stream); result != 0)
        return result;
    BYTE code = 0;
    if (TakeByte(stream, code) != 0)
        return kNoMarker;
    return code;
}

int SkipSegment(InputStream& stream)
{
    unsigned length = 0;
    // The length word counts itself, so a value under 2 is malformed and 2 means an empty payload.
    // Bytes already in the window are skipped in place; the rest go in window-sized refills, so a
    // segment running past the input gives JPEG_E_DATA.
    if (ReadWord(stream, length) != 0 || length < 2)
        return JPEG_E_DATA;
    std::size_t left = length - 2;
    const std::size_t inWindow = std::min(left, stream.Remaining());
    stream.current += inWindow;
    left -= inWindow;
    while (left != 0) {
        const std::size_t piece = std::min(left, kFileWindowSize);
        int error = 0;
        if (StreamTake(stream, piece, error) == nullptr)
            return JPEG_E_DATA;
        left -= piece;
    }
    return 0;
}

} // namespace tv::jpeg
