#pragma once
// Content units: a unit of type 0 is a list of tagged elements describing one
// content item, a terminating tag 0, and the item's bytes. Decoding writes the
// bytes to a new temporary file in the cache folder and fills a CContent.

#include "decoder/content.h"
#include "platform/base/wintypes.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace decoder {

// The element values of one unit and where its content bytes start.
struct ParsedContentUnit {
    CContent content;            // texts, flags and times; no file yet
    std::size_t contentOffset;   // index of the first content byte in the unit
};

// Parses the element list of a content unit (type byte included). now is the
// local time taken when decoding starts. An 'S' element sets pendingDelayMs,
// also when the unit is rejected later. Nothing when the unit is malformed.
std::optional<ParsedContentUnit> ParseContentElements(std::span<const BYTE> unit,
                                                      ULONGLONG ullIdentifier, DATE now,
                                                      DWORD& pendingDelayMs);

// The duration of count units of a time-unit letter, in days.
double DurationInDays(BYTE unitLetter, WORD count);

// Names the temporary files of the process: the counter in lower-case
// hexadecimal and ".tmp", one number for every name made.
class CTemporaryFileNames {
public:
    std::string Next(const std::string& folder);
    std::uint64_t next() const { return m_next; }

private:
    std::uint64_t m_next = 0;
};

// Decodes a content unit into a file in temporaryFolder and a record (steps
// after the elements: due time from the pending delay, file, title, live).
// Nothing when the unit is malformed, the folder is empty or the file cannot
// be made.
std::unique_ptr<CContent> DecodeContentUnit(std::span<const BYTE> unit, ULONGLONG ullIdentifier,
                                            DATE now, DWORD& pendingDelayMs,
                                            const std::string& temporaryFolder,
                                            CTemporaryFileNames& fileNames);

} // namespace decoder
