#pragma once
// A decoded content item on its way to the cache: the file that holds its
// bytes and the values its content unit described. Texts are UTF-8.

#include "platform/base/oleauto.h"
#include "platform/base/wintypes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace decoder {

struct CContent {
    std::string fileName;           // the temporary file in the cache folder
    std::string Name;               // "/news/a.html"
    std::string m_strMime;          // lower case
    std::string GroupPath = "/";    // the folder part of Name, "/news"
    DWORD IP = 0;                   // server value of the channel pair
    DWORD Channel = 0;              // channel value, device byte removed
    BOOL Live = 0;
    std::string Title;              // 'A', then ", " and 'a' when there is one
    std::vector<std::string> Keywords;
    DATE tmCur = 0;                 // due time
    DATE tmTouched = 0;
    DATE tmExpired = 0;             // 0: never expires
    DATE Received = 0;
    LONG GroupID = 0;               // set when stored
    std::int64_t Length = 0;        // bytes in the file
};

} // namespace decoder
