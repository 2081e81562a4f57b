/*
 * Writes output files under a temporary name beside the target and renames that file over the
 * target on Commit. Create converts the name to UTF-8 and checks that the target is absent or is a
 * writable regular file. It then opens a new temporary file with O_EXCL, trying fresh names while
 * a name is taken. Write, Commit and Discard share the descriptor. Close sets it to -1, after
 * which Write and Commit fail and Discard returns true without doing anything. The destructor's
 * Discard removes any temporary file that was not committed.
 */
#include "tv/jpeg/file.h"

#include "platform/base/text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace tv::jpeg {

namespace {

std::string TemporaryNameBeside(const std::string& target)
{
    // The process id plus a counter shared by all threads gives each call its own name, for
    // example "photo.jpg.1234.0.part" and then "photo.jpg.1234.1.part".
    static std::atomic<unsigned> counter{0};
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%ld.%u.part", static_cast<long>(getpid()),
                  counter.fetch_add(1));
    return target + suffix;
}

bool TargetCanBeReplaced(const std::string& target)
{
    struct stat info {};
    // A missing target can be created, so ENOENT is accepted; any other stat failure refuses the
    // target.
    if (stat(target.c_str(), &info) != 0)
        return errno == ENOENT;
    // The target must be a regular file this process may write, so a folder of that name is
    // refused.
    return S_ISREG(info.st_mode) && access(target.c_str(), W_OK) == 0;
}

} // namespace

std::unique_ptr<COutputFile> COutputFile::Create(LPCSTR fileName)
{
    if (fileName == nullptr || *fileName == '\0')
        return nullptr;
    // The name is in the system's ANSI code page; the file system's is UTF-8.
    std::string target = platform::base::Cp932ToUtf8(fileName);
    if (!TargetCanBeReplaced(target))
        return nullptr;
    // O_EXCL fails with EEXIST when the name already exists. Only that error leads to another
    // name, with at most 16 names tried before giving up.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temporary = TemporaryNameBeside(target);
        int descriptor = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0)
            return std::make_unique<COutputFile>(PrivateTag{}, descriptor, std::move(target), std::move(temporary));
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

COutputFile::COutputFile(PrivateTag, int descriptor, std::string target, std::string temporary)
    : m_descriptor(descriptor), m_target(std::move(target)), m_temporary(std::move(temporary))
{
}

COutputFile::~COutputFile()
{
    Discard();
}

bool COutputFile::Write(const BYTE* data, std::size_t count)
{
    if (m_descriptor < 0)
        return false;
    while (count != 0) {
        ssize_t written = write(m_descriptor, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

bool COutputFile::Close()
{
    // The descriptor is marked closed before close runs, so a second Close, Commit or Discard
    // never reaches the same descriptor again.
    int descriptor = m_descriptor;
    m_descriptor = -1;
    return close(descriptor) == 0;
}

bool COutputFile::Commit()
{
    if (m_descriptor < 0)
        return false;
    // rename replaces an existing target in one step. If either close or rename fails, the
    // temporary file is unlinked and the target keeps its old contents.
    if (!Close() || rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        unlink(m_temporary.c_str());
        return false;
    }
    return true;
}

bool COutputFile::Discard()
{
    if (m_descriptor < 0)
        return true;
    const bool closed = Close();
    unlink(m_temporary.c_str());
    return closed;
}

} // namespace tv::jpeg
