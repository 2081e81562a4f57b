#pragma once
// Debug output, the stand-in for OutputDebugString. Every line goes to the
// installed hook (tests read it there) and to stderr when VARNICK_DEBUG is set.

#include "platform/base/wintypes.h"

#include <functional>
#include <string>
#include <string_view>

void OutputDebugStringA(LPCSTR lpOutputString);  // CP932 text
void OutputDebugStringW(LPCWSTR lpOutputString);

namespace platform::base {

// Receives each string as UTF-8. Passing an empty function removes the hook.
// Returns the previous hook so a scope can restore it.
using DebugHook = std::function<void(std::string_view utf8)>;
DebugHook SetDebugOutputHook(DebugHook hook);

} // namespace platform::base
