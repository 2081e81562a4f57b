/*
 * Sends each debug string, converted to UTF-8, to stderr when VARNICK_DEBUG is set and to an
 * optional hook, all under one process-wide mutex. Because the hook is called with that mutex
 * held, installing a new hook waits until any call in progress has returned.
 */
#include "platform/base/debug.h"

#include "platform/base/text.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform::base {
namespace {

// A recursive mutex, so that a hook may itself write debug output; the hook
// runs through a shared copy, so a hook that replaces itself stays alive
// until it returns.
struct DebugOutput {
    std::recursive_mutex mutex;
    std::shared_ptr<const DebugHook> hook;
};

DebugOutput& Output()
{
    static DebugOutput output;
    return output;
}

bool StderrWanted()
{
    // Read on every call, so setting or clearing the variable at run time takes effect at the next
    // string.
    const char* value = std::getenv("VARNICK_DEBUG");
    return value && *value;
}

void Emit(std::string_view utf8)
{
    DebugOutput& output = Output();
    std::lock_guard lock(output.mutex);
    if (StderrWanted()) {
        std::fwrite(utf8.data(), 1, utf8.size(), stderr);
        std::fflush(stderr);
    }
    const std::shared_ptr<const DebugHook> hook = output.hook;
    if (hook && *hook)
        (*hook)(utf8);
}

} // namespace

DebugHook SetDebugOutputHook(DebugHook hook)
{
    DebugOutput& output = Output();
    std::lock_guard lock(output.mutex);
    DebugHook previous = output.hook ? *output.hook : DebugHook();
    // An empty function is stored as no hook at all, which Emit skips.
    output.hook = hook ? std::make_shared<const DebugHook>(std::move(hook)) : nullptr;
    return previous;
}

struct DebugOutputCapture::Buffer {
    mutable std::mutex mutex;
    std::string text;
};

DebugOutputCapture::DebugOutputCapture() : m_buffer(std::make_shared<Buffer>())
{
    // The lambda shares the buffer, so any copy of this hook still running keeps the buffer alive
    // even after this object is gone.
    m_previous = SetDebugOutputHook([buffer = m_buffer](std::string_view utf8) {
        std::lock_guard lock(buffer->mutex);
        buffer->text.append(utf8);
    });
}

DebugOutputCapture::~DebugOutputCapture() { SetDebugOutputHook(std::move(m_previous)); }

std::string DebugOutputCapture::text() const
{
    std::lock_guard lock(m_buffer->mutex);
    return m_buffer->text;
}

} // namespace platform::base

void OutputDebugStringA(LPCSTR lpOutputString)
{
    if (lpOutputString)
        platform::base::Emit(platform::base::Cp932ToUtf8(lpOutputString));
}

void OutputDebugStringW(LPCWSTR lpOutputString)
{
    if (lpOutputString)
        platform::base::Emit(platform::base::Utf16ToUtf8(lpOutputString));
}
