/*
 * Enforces Jet's column rules inside SQLite through two SQL functions. ColumnKindOf turns an ADO
 * type into a kind code such as "i" or "t50", and those codes come back to the functions as
 * arguments. StoredFormOf holds the rules: for a kind and a value it says whether the value is
 * kept, rewritten as an integer or text, or refused. jet_row_keeps asks it about every value of a
 * row and answers whether nothing would change; jet_value returns the rewritten value or raises
 * SQLITE_MISMATCH. RegisterColumnRuleFunctions must run on a connection before SQL there calls
 * either function.
 */
#include "platform/ado/column_rules.h"

#include "platform/ado/declared_type.h"
#include "platform/ado/errors.h"
#include "platform/ado/jet_date.h"

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace platform::ado {

namespace {

// A parsed kind; textSize is the limit in characters for 't' and 0 for every other code.
struct ColumnKind {
    char code;      // i, a, d, b, D or t
    int textSize;   // for t
};

// Accepts exactly one letter of "iadbD", or "t" followed only by digits giving 1 to
// MaximumTextSize. "t50" gives {'t', 50}; "t", "t0", "i5" and "x" are refused.
std::optional<ColumnKind> ParseKind(std::string_view text)
{
    if (text.size() == 1 && std::string_view("iadbD").find(text[0]) != std::string_view::npos)
        return ColumnKind{text[0], 0};
    if (text.size() > 1 && text[0] == 't') {
        int size = 0;
        for (char c : text.substr(1)) {
            // Stopping once size passes the maximum keeps the running value from overflowing int
            // on a long run of digits.
            if (c < '0' || c > '9' || size > MaximumTextSize)
                return std::nullopt;
            size = size * 10 + (c - '0');
        }
        if (size < 1 || size > MaximumTextSize)
            return std::nullopt;
        return ColumnKind{'t', size};
    }
    return std::nullopt;
}

// sqlite3_value_text converts a non-text value to text first, and the byte count is read after
// that call so it matches the converted text; SQL NULL gives an empty view.
std::string_view TextArgument(sqlite3_value* value)
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

// The byte length of the first n characters of UTF-8 text.
std::size_t BytesOfCharacters(std::string_view text, int characters)
{
    std::size_t position = 0;
    for (int counted = 0; position < text.size(); ++position) {
        // Counts lead bytes, those not of the form 10xxxxxx, and stops on the lead byte of
        // character n+1. For "héllo" and n = 2: 'h' counts 1, 'é' counts 2, its second byte is
        // skipped, 'l' at 3 stops the loop, giving 3 bytes. Shorter text returns its full size.
        if ((static_cast<unsigned char>(text[position]) & 0xC0) != 0x80 && counted++ == characters)
            break;
    }
    return position;
}

std::string_view Trimmed(std::string_view text)
{
    // Only spaces are trimmed, not tabs or other whitespace.
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// lower must already be lowercase; only ASCII letters are folded.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// The stored form of a value; what a value that has none gives.
struct Stored {
    // Kept means store the argument unchanged, NULL included; Refused means the column cannot take
    // it.
    enum class Form { Kept, Integer, Text, Refused } form = Form::Kept;
    sqlite3_int64 integer = 0;
    std::string text;
};

Stored StoredFormOf(ColumnKind kind, sqlite3_value* value)
{
    const int storage = sqlite3_value_type(value);
    // NULL is kept for every kind, so whether a column is nullable is not decided here.
    if (storage == SQLITE_NULL)
        return {};
    const bool numeric = storage == SQLITE_INTEGER || storage == SQLITE_FLOAT;
    switch (kind.code) {
    case 'i':
    case 'a':
        if (storage == SQLITE_INTEGER) {
            const sqlite3_int64 integer = sqlite3_value_int64(value);
            // An integer within 32 bits is kept; one outside falls through and is refused, as is
            // any text.
            if (integer >= -2147483648LL && integer <= 2147483647LL)
                return {};
        } else if (storage == SQLITE_FLOAT) {
            const double number = sqlite3_value_double(value);
            // A float is rounded to the nearest integer, halves away from zero (2.5 gives 3, -2.5
            // gives -3); the bounds end at .5 so rounding cannot leave the 32-bit range.
            if (number > -2147483648.5 && number < 2147483647.5)
                return {Stored::Form::Integer, std::llround(number), {}};
        }
        return {Stored::Form::Refused, 0, {}};
    case 'd':
        // Any number, integer or float, is kept; text is refused.
        return numeric ? Stored{} : Stored{Stored::Form::Refused, 0, {}};
    case 'b': {
        if (numeric) {
            // Only integer 0 and -1 are already in stored form; 5 becomes -1, and 0.0 becomes
            // integer 0.
            if (storage == SQLITE_INTEGER && (sqlite3_value_int64(value) == 0 || sqlite3_value_int64(value) == -1))
                return {};
            return {Stored::Form::Integer, sqlite3_value_double(value) != 0 ? -1 : 0, {}};
        }
        // Text is trimmed and compared with the words, so " Yes " gives -1, while the text "1" is
        // refused.
        const std::string_view text = Trimmed(TextArgument(value));
        for (std::string_view word : {"true", "yes", "on"})
            if (EqualsIgnoringCase(text, word))
                return {Stored::Form::Integer, -1, {}};
        for (std::string_view word : {"false", "no", "off"})
            if (EqualsIgnoringCase(text, word))
                return {Stored::Form::Integer, 0, {}};
        return {Stored::Form::Refused, 0, {}};
    }
    case 'D': {
        std::optional<DATE> date;
        // A number is read as an OLE date; a blob gets no date and is refused, as is any date
        // FormatStoredDate cannot write.
        if (numeric)
            date = sqlite3_value_double(value);
        else if (storage == SQLITE_TEXT)
            date = ParseDateText(TextArgument(value));
        std::optional<std::string> text = date ? FormatStoredDate(*date) : std::nullopt;
        if (!text)
            return {Stored::Form::Refused, 0, {}};
        // Text already in the stored form is kept, so a value that went through jet_value once is
        // not changed again.
        if (storage == SQLITE_TEXT && TextArgument(value) == *text)
            return {};
        return {Stored::Form::Text, 0, std::move(*text)};
    }
    case 't': {
        // A non-text value in a text column is kept as it is; only the length of text is enforced.
        if (storage != SQLITE_TEXT)
            return {};
        const std::string_view text = TextArgument(value);
        const std::size_t bytes = BytesOfCharacters(text, kind.textSize);
        if (bytes == text.size())
            return {};
        // Longer text is cut at a character boundary: "abcdef" in a t3 column becomes "abc".
        return {Stored::Form::Text, 0, std::string(text.substr(0, bytes))};
    }
    default:
        return {Stored::Form::Refused, 0, {}};
    }
}

// The wording for the mismatch message; 'a' shares the integer wording, and any other code reads
// as text.
const char* KindName(char code)
{
    switch (code) {
    case 'i':
    case 'a':
        return "a 32-bit integer";
    case 'd':
        return "a number";
    case 'b':
        return "true or false";
    case 'D':
        return "a date";
    default:
        return "text";
    }
}

// arguments[0] lists one kind per following value, in order. The result is 0 as soon as a value
// would be rewritten or refused, or an 'a' value is NULL; it is 1 only when every value passes.
void RowKeepsFunction(sqlite3_context* context, int count, sqlite3_value** arguments)
{
    std::string_view kinds = TextArgument(arguments[0]);
    for (int i = 1; i < count; ++i) {
        const std::size_t comma = kinds.find(',');
        const std::optional<ColumnKind> kind = ParseKind(kinds.substr(0, comma));
        // When the kinds run out before the values, the next kind parsed is "" and the call fails
        // with an error; kinds beyond the values are ignored.
        kinds = comma == std::string_view::npos ? std::string_view() : kinds.substr(comma + 1);
        if (!kind) {
            sqlite3_result_error(context, "jet_row_keeps: bad column kinds", -1);
            return;
        }
        // NULL is not the stored form of an 'a' column, so a row that leaves it out counts as
        // needing change.
        const bool missingNumber = kind->code == 'a' && sqlite3_value_type(arguments[i]) == SQLITE_NULL;
        if (missingNumber || StoredFormOf(*kind, arguments[i]).form != Stored::Form::Kept) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    sqlite3_result_int(context, 1);
}

// Registered with exactly three arguments: the kind, the value, and the column name, used only in
// the error message.
void ValueFunction(sqlite3_context* context, int, sqlite3_value** arguments)
{
    const std::optional<ColumnKind> kind = ParseKind(TextArgument(arguments[0]));
    if (!kind) {
        sqlite3_result_error(context, "jet_value: bad column kind", -1);
        return;
    }
    Stored stored = StoredFormOf(*kind, arguments[1]);
    switch (stored.form) {
    case Stored::Form::Kept:
        // Returns the argument itself with its storage class, so an integer in a 'd' column stays
        // an integer.
        sqlite3_result_value(context, arguments[1]);
        break;
    case Stored::Form::Integer:
        sqlite3_result_int64(context, stored.integer);
        break;
    case Stored::Form::Text:
        // SQLITE_TRANSIENT makes SQLite copy the text, since stored.text is destroyed when the
        // function returns.
        sqlite3_result_text(context, stored.text.data(), static_cast<int>(stored.text.size()), SQLITE_TRANSIENT);
        break;
    case Stored::Form::Refused: {
        const std::string message = "Data type mismatch: " + std::string(TextArgument(arguments[2])) + " takes " +
                                    KindName(kind->code) + ".";
        sqlite3_result_error(context, message.c_str(), -1);
        // Replaces the SQLITE_ERROR code set by sqlite3_result_error, so the statement fails with
        // SQLITE_MISMATCH.
        sqlite3_result_error_code(context, SQLITE_MISMATCH);
        break;
    }
    }
}

} // namespace

// The autoIncrement flag matters only for adInteger. For text, size 0 means MaximumTextSize:
// adVarWChar with 50 gives "t50".
std::string ColumnKindOf(DataTypeEnum type, LONG definedSize, bool autoIncrement)
{
    switch (type) {
    case adInteger:
        return autoIncrement ? "a" : "i";
    case adDouble:
        return "d";
    case adBoolean:
        return "b";
    case adDate:
        return "D";
    case adVarWChar:
    case adWChar:
        return std::string("t").append(std::to_string(definedSize == 0 ? MaximumTextSize : definedSize));
    default:
        ThrowAdoError(adErrInvalidArgument, "column type " + std::to_string(type) + " is not supported");
    }
}

int RegisterColumnRuleFunctions(sqlite3* database)
{
    // SQLITE_DETERMINISTIC and SQLITE_INNOCUOUS let SQLite use the functions in triggers and
    // schema even when the schema is not trusted.
    const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
    int result = sqlite3_create_function_v2(database, "jet_row_keeps", -1, flags, nullptr, RowKeepsFunction, nullptr,
                                            nullptr, nullptr);
    // jet_value is registered only if jet_row_keeps was, so the first failing code is the one
    // returned.
    if (result == SQLITE_OK)
        result = sqlite3_create_function_v2(database, "jet_value", 3, flags, nullptr, ValueFunction, nullptr, nullptr,
                                            nullptr);
    return result;
}

} // namespace platform::ado
