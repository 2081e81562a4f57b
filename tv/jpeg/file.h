#pragma once
// The file a write mode produces. The bytes go to a temporary file beside the
// target, which takes the target's name only when the write has completed:
// a failed or abandoned write leaves no partial file behind, and an existing
// file of that name stays as it was.

#include "tv/jpeg/codec.h"

#include <cstddef>
#include <memory>
#include <string>

namespace tv::jpeg {

class COutputFile {
    struct PrivateTag {
        explicit PrivateTag() = default;
    };

public:
    // Null when the target cannot be written (no such folder, a folder of
    // that name, no rights).
    static std::unique_ptr<COutputFile> Create(LPCSTR fileName);

    COutputFile(PrivateTag, int descriptor, std::string target, std::string temporary);
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Writes the whole count; false on a failed or short write.
    bool Write(const BYTE* data, std::size_t count);

    // Closes the file and gives it the target's name; false when that fails
    // (the temporary file is removed).
    bool Commit();

    // Closes and removes the temporary file; false when closing fails.
    bool Discard();

private:
    bool Close();

    int m_descriptor;
    std::string m_target;
    std::string m_temporary;
};

} // namespace tv::jpeg
