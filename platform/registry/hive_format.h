#pragma once
// A hive in memory (a tree of keys holding values) and its text file form.
//
// The file is UTF-8 text, one key after another, each a header line with
// the key's path from the hive root followed by its values:
//
//     ; comment lines start with ";" or "#"; blank lines are ignored
//     [Software\CORVANTA\Varnick\3.0]
//     @=sz:"the key's default value"
//     "InstallPath"=sz:"/opt/varnick"
//     "Path"=expand_sz:"%HOME%\\x"
//     "Sources"=multi_sz:"first","second"
//     "size"=dword:0000002a
//     "Big"=qword:000000000000002a
//     "0000"=hex:01,02,ff
//     "Odd"=hex(1):41,00,42
//
// - A header names every key, also one without values. "[]" is the hive's
//   root. Path components are separated by "\"; in them "%" is written
//   "%25", a control character "%XX", and a lone UTF-16 surrogate "%uXXXX".
//   A header whose parents were not declared creates them.
// - A value line is the name (@ for the default value, else a quoted
//   string), "=", the form and the data. Quoted strings take the escapes
//   \\ \" \n \r \t \0 \xHH (a control character) and \uXXXX (a UTF-16 code
//   unit: a lone surrogate, or a C1 control character).
// - sz, expand_sz: UTF-16 text with exactly one terminator at the end
//   (embedded NULs are written \0). multi_sz: strings, none empty, each
//   terminated, then the final terminator; an empty list is "multi_sz:".
//   dword and qword: exactly 4 and 8 bytes, as hexadecimal numbers.
//   hex: REG_BINARY bytes. hex(N): any other type N (hexadecimal) or data
//   that fits none of the forms above, so every value round-trips exactly.
// - Keys are written depth first with subkeys sorted; values in their
//   order. A key declared twice or a value named twice in one key is an
//   error, as is anything the grammar above does not allow.

#include "platform/base/wintypes.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class Key {
public:
    explicit Key(std::u16string name) : m_name(std::move(name)) {}

    const std::u16string& name() const { return m_name; }

    // Subkeys, sorted by name without regard to case.
    const std::vector<std::unique_ptr<Key>>& subkeys() const { return m_subkeys; }
    Key* FindSubkey(std::u16string_view name) const;
    Key& AddSubkey(std::u16string name);  // the name must not be taken
    bool RemoveSubkey(std::u16string_view name);

    // Values, in creation order.
    const std::vector<Value>& values() const { return m_values; }
    const Value* FindValue(std::u16string_view name) const;
    // Replaces the data of a value in place or appends a new one; false when
    // the value already held exactly this.
    bool SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    bool RemoveValue(std::u16string_view name);

    // Removes every value and subkey; false when there was none.
    bool Clear();

private:
    std::vector<std::unique_ptr<Key>>::const_iterator LowerBound(std::u16string_view name) const;

    std::u16string m_name;
    std::vector<std::unique_ptr<Key>> m_subkeys;
    std::vector<Value> m_values;
};

bool SameTree(const Key& a, const Key& b);

// String data as UTF-16 code units (little-endian; an odd last byte is
// left out) and back.
std::u16string UnitsOf(const BYTE* data, std::size_t size);
std::vector<BYTE> DataOf(std::u16string_view units);

struct HiveParseError {
    std::size_t line = 0;
    std::string message;
};

// The tree in the text, or null with the error's line and message.
std::unique_ptr<Key> ParseHive(std::string_view text, HiveParseError& error);
std::string SerializeHive(const Key& root);

} // namespace platform::registry
