#pragma once
// Debug output, the stand-in for OutputDebugString. Every line goes to the
// installed hook (tests read it there) and to stderr when VARNICK_DEBUG is set.

#include "platform/base/wintypes.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

void OutputDebugStringA(LPCSTR lpOutputString);  // CP932 text
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace platform::base {

// Receives each string as UTF-8. Passing an empty function removes the hook.
// Returns the previous hook so a scope can restore it. Calls are serialised:
// once SetDebugOutputHook returns, no other thread is still in the old hook.
using DebugHook = std::function<void(std::string_view utf8)>;
DebugHook SetDebugOutputHook(DebugHook hook);

// Collects every debug string while it lives (tests read it with text());
// restores the previous hook when destroyed.
class DebugOutputCapture {
public:
    DebugOutputCapture();
    ~DebugOutputCapture();
    DebugOutputCapture(const DebugOutputCapture&) = delete;
    DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;

    std::string text() const;

private:
    struct Buffer;
    std::shared_ptr<Buffer> m_buffer;
    DebugHook m_previous;
};

} // namespace platform::base
