#pragma once
// The exception that COM-style wrappers throw for a failed HRESULT, carrying
// the code and a description, as code written against smart-pointer
// wrappers catches it ("a COM error").

#include "platform/base/wintypes.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

class _com_error : public std::exception {
public:
    explicit _com_error(HRESULT hr, std::string descriptionUtf8 = {})
        : m_hr(hr), m_description(std::move(descriptionUtf8))
    {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        m_message = m_description.empty() ? std::string("COM error ") + code
                                          : m_description + " (" + code + ")";
    }

    HRESULT Error() const noexcept { return m_hr; }
    // The description as UTF-8; empty when the thrower gave none.
    const std::string& Description() const noexcept { return m_description; }
    // The description, or a text naming the code when there is none.
    const char* ErrorMessage() const noexcept { return m_message.c_str(); }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    HRESULT m_hr;
    std::string m_description;
    std::string m_message;
};

// Throws a _com_error for a failed HRESULT; returns it otherwise.
inline HRESULT ThrowIfFailed(HRESULT hr, const char* descriptionUtf8 = nullptr)
{
    if (FAILED(hr))
        throw _com_error(hr, descriptionUtf8 ? descriptionUtf8 : "");
    return hr;
}
