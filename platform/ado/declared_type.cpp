/*
 * Converts between an ADO column type with its defined size and the declared-type text kept in the
 * SQLite schema, in both directions. DeclaredTypeOf writes one of six forms and throws for types
 * or sizes the layer does not keep. ColumnTypeOfDeclared reads the same forms back without regard
 * to case. A column written by DeclaredTypeOf therefore comes back with its type and size, except
 * that text size 0 returns as 255.
 */
#include "platform/ado/declared_type.h"

#include "platform/ado/errors.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace platform::ado {

namespace {

// Reads "(n)" after a text type's name.
std::optional<LONG> SizeInParentheses(const char* text)
{
    // Only "(n)" with nothing after the ')' is accepted: "(50)" gives 50, while "(0)", "(256)" and
    // "(50)x" give nothing.
    if (*text != '(')
        return std::nullopt;
    char* end = nullptr;
    const long size = std::strtol(text + 1, &end, 10);
    if (end == text + 1 || std::strcmp(end, ")") != 0 || size < 1 || size > MaximumTextSize)
        return std::nullopt;
    return static_cast<LONG>(size);
}

} // namespace

std::string DeclaredTypeOf(ColumnType column)
{
    switch (column.type) {
    case adInteger:
        return "INTEGER";
    case adDouble:
        return "DOUBLE";
    case adDate:
        return "DATETIME";
    case adBoolean:
        return "BOOLEAN";
    case adVarWChar:
    case adWChar: {
        // Size 0 means the 255 default; a negative size or one above 255 throws, quoting the size
        // given.
        const LONG size = column.definedSize == 0 ? MaximumTextSize : column.definedSize;
        if (size < 0 || size > MaximumTextSize)
            ThrowAdoError(adErrInvalidArgument,
                          "a text column holds 1 to 255 characters, not " + std::to_string(column.definedSize));
        return (column.type == adVarWChar ? "TEXT(" : "CHAR(") + std::to_string(size) + ")";
    }
    default:
        ThrowAdoError(adErrInvalidArgument, "column type " + std::to_string(column.type) + " is not supported");
    }
}

std::optional<ColumnType> ColumnTypeOfDeclared(const char* declared)
{
    if (!declared)
        return std::nullopt;
    // The sizes are the byte widths of the values: 4 for a long, 8 for a double or DATE, 2 for a
    // VARIANT_BOOL.
    if (strcasecmp(declared, "INTEGER") == 0)
        return ColumnType{adInteger, 4};
    if (strcasecmp(declared, "DOUBLE") == 0)
        return ColumnType{adDouble, 8};
    if (strcasecmp(declared, "DATETIME") == 0)
        return ColumnType{adDate, 8};
    if (strcasecmp(declared, "BOOLEAN") == 0)
        return ColumnType{adBoolean, 2};
    // The rest must be exactly "(n)", so a bare "TEXT" or "TEXTUAL(5)" falls through to nothing.
    if (strncasecmp(declared, "TEXT", 4) == 0)
        if (const std::optional<LONG> size = SizeInParentheses(declared + 4))
            return ColumnType{adVarWChar, *size};
    if (strncasecmp(declared, "CHAR", 4) == 0)
        if (const std::optional<LONG> size = SizeInParentheses(declared + 4))
            return ColumnType{adWChar, *size};
    return std::nullopt;
}

} // namespace platform::ado
