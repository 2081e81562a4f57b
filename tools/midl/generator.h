#pragma once
// Turns a parsed interface definition file into C++: a header with the
// interfaces, GUIDs, DISPIDs, enums and structs; a source with the GUID
// definitions, the IDispatch tables and the registration of proxies and
// stubs; and a source with the proxies, stubs and wire codecs.

#include "tools/midl/model.h"

#include <string>

namespace midl {

struct GeneratedFiles {
    std::string header;  // <base>.h
    std::string source;  // <base>_i.cpp
    std::string proxy;   // <base>_p.cpp
};

// baseName names the outputs ("pellcove" gives pellcove.h ...). Throws
// SyntaxError for declarations the generator cannot translate.
GeneratedFiles Generate(const File& file, const std::string& baseName);

} // namespace midl
