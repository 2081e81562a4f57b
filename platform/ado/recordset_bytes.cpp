/*
 * Writes a recordset's snapshot to bytes and rebuilds a recordset from them. The layout is the
 * four magic bytes and a state byte. For an open recordset it continues with the column count,
 * each column's name, type and size, the row count, and then every cell row by row as a tag byte
 * and its payload. All integers are little-endian. ByteWriter appends to the caller's vector and
 * ByteReader walks a span, checking the remaining length before each read. Reading throws on a
 * malformed value, an unknown tag or type, or trailing bytes.
 */
#include "platform/ado/recordset_bytes.h"

#include "platform/ado/errors.h"
#include "platform/ado/recordset_impl.h"

#include <bit>
#include <cstring>
#include <optional>

namespace platform::ado {

namespace {

// "VRS" and the format's version.
constexpr BYTE Magic[4] = {'V', 'R', 'S', 1};

// The tag values are part of the byte format, so renumbering them would make stored buffers read
// as other types.
enum class CellTag : BYTE { Null = 0, Long = 1, Double = 2, Date = 3, Boolean = 4, Text = 5 };

class ByteWriter {
public:
    explicit ByteWriter(std::vector<BYTE>& out) : m_out(out) {}

    template <class Unsigned>
    void LittleEndian(Unsigned value)
    {
        // Lowest byte first, whatever the host's order: 0x01020304 is written as 04 03 02 01.
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
            m_out.push_back(static_cast<BYTE>(value >> (8 * i)));
    }
    void Byte(BYTE value) { m_out.push_back(value); }
    void Unsigned32(std::uint32_t value) { LittleEndian(value); }
    // The double's bit pattern is written unchanged, so -0.0 and NaN payloads round-trip exactly.
    void Double(double value) { LittleEndian(std::bit_cast<std::uint64_t>(value)); }
    void Text(const std::u16string& text)
    {
        // A text is its length in UTF-16 units followed by two bytes per unit; u"Ab" becomes 02 00
        // 00 00 41 00 62 00.
        Unsigned32(static_cast<std::uint32_t>(text.size()));
        for (char16_t c : text)
            LittleEndian(static_cast<std::uint16_t>(c));
    }

private:
    std::vector<BYTE>& m_out;
};

// Every read checks what is left, so a short or hostile buffer only fails.
class ByteReader {
public:
    explicit ByteReader(std::span<const BYTE> in) : m_in(in) {}

    std::size_t Left() const { return m_in.size() - m_position; }
    bool AtEnd() const { return m_position == m_in.size(); }

    template <class Unsigned>
    std::optional<Unsigned> LittleEndian()
    {
        if (Left() < sizeof(Unsigned))
            return std::nullopt;
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i)
            value = static_cast<Unsigned>(value | static_cast<Unsigned>(m_in[m_position + i]) << (8 * i));
        m_position += sizeof(Unsigned);
        return value;
    }
    std::optional<BYTE> Byte() { return LittleEndian<BYTE>(); }
    std::optional<std::uint32_t> Unsigned32() { return LittleEndian<std::uint32_t>(); }
    std::optional<double> Double()
    {
        const std::optional<std::uint64_t> bits = LittleEndian<std::uint64_t>();
        return bits ? std::optional<double>(std::bit_cast<double>(*bits)) : std::nullopt;
    }
    std::optional<std::u16string> Text()
    {
        const std::optional<std::uint32_t> length = Unsigned32();
        // Comparing against half the remaining bytes needs no multiplication and so cannot
        // overflow. Once the check passes, every read in the loop has its two bytes, which is why
        // the result is dereferenced unchecked.
        if (!length || Left() / 2 < *length)
            return std::nullopt;
        std::u16string text(*length, u'\0');
        for (char16_t& c : text)
            c = *LittleEndian<std::uint16_t>();
        return text;
    }

private:
    std::span<const BYTE> m_in;
    std::size_t m_position = 0;
};

void WriteCell(ByteWriter& out, const Cell& cell)
{
    struct Visitor {
        ByteWriter& out;
        void operator()(std::monostate) const { out.Byte(static_cast<BYTE>(CellTag::Null)); }
        void operator()(LONG value) const
        {
            out.Byte(static_cast<BYTE>(CellTag::Long));
            // A negative LONG is stored as its two's-complement bits and cast back on reading, so
            // -1 becomes FF FF FF FF.
            out.Unsigned32(static_cast<std::uint32_t>(value));
        }
        void operator()(double value) const
        {
            out.Byte(static_cast<BYTE>(CellTag::Double));
            out.Double(value);
        }
        void operator()(StoredDate value) const
        {
            out.Byte(static_cast<BYTE>(CellTag::Date));
            out.Double(value.value);
        }
        void operator()(bool value) const
        {
            out.Byte(static_cast<BYTE>(CellTag::Boolean));
            out.Byte(value ? 1 : 0);
        }
        void operator()(const std::u16string& value) const
        {
            out.Byte(static_cast<BYTE>(CellTag::Text));
            out.Text(value);
        }
    };
    std::visit(Visitor{out}, cell);
}

std::optional<Cell> ReadCell(ByteReader& in)
{
    const std::optional<BYTE> tag = in.Byte();
    if (!tag)
        return std::nullopt;
    // A tag that matches no case falls out of the switch and rejects the buffer.
    switch (static_cast<CellTag>(*tag)) {
    case CellTag::Null:
        return Cell(std::monostate());
    case CellTag::Long:
        if (const auto value = in.Unsigned32())
            return Cell(static_cast<LONG>(*value));
        return std::nullopt;
    case CellTag::Double:
        if (const auto value = in.Double())
            return Cell(*value);
        return std::nullopt;
    case CellTag::Date:
        if (const auto value = in.Double())
            return Cell(StoredDate{*value});
        return std::nullopt;
    case CellTag::Boolean:
        // Only 0 and 1 are accepted as a Boolean byte.
        if (const auto value = in.Byte(); value && *value <= 1)
            return Cell(*value == 1);
        return std::nullopt;
    case CellTag::Text:
        if (auto value = in.Text())
            return Cell(std::move(*value));
        return std::nullopt;
    }
    return std::nullopt;
}

bool IsKnownType(std::uint32_t type)
{
    // Only these column types are accepted from bytes; any other value fails the whole read.
    switch (type) {
    case adEmpty:
    case adInteger:
    case adDouble:
    case adDate:
    case adBoolean:
    case adWChar:
    case adVarWChar:
        return true;
    default:
        return false;
    }
}

std::optional<RecordsetData> ReadSnapshot(ByteReader& in)
{
    RecordsetData data;
    // Checking against the bytes left bounds the count before anything is allocated; 40 bytes left
    // allow at most 3 columns.
    const std::optional<std::uint32_t> columnCount = in.Unsigned32();
    // Every field takes at least 12 bytes, every value at least one.
    if (!columnCount || *columnCount == 0 || *columnCount > in.Left() / 12)
        return std::nullopt;
    for (std::uint32_t i = 0; i < *columnCount; ++i) {
        std::optional<std::u16string> name = in.Text();
        const std::optional<std::uint32_t> type = in.Unsigned32();
        const std::optional<std::uint32_t> size = in.Unsigned32();
        if (!name || !type || !size || !IsKnownType(*type))
            return std::nullopt;
        // The size is read as unsigned and cast back to LONG, mirroring how the writer stored it.
        data.columns.push_back({std::move(*name), static_cast<DataTypeEnum>(*type), static_cast<LONG>(*size)});
    }
    const std::optional<std::uint32_t> rowCount = in.Unsigned32();
    // The product is taken in 64 bits so that a huge row count cannot wrap. Each cell takes at
    // least its tag byte, so 3 rows of 2 columns need at least 6 bytes left. This also bounds the
    // reserve below.
    if (!rowCount || std::uint64_t{*rowCount} * *columnCount > in.Left())
        return std::nullopt;
    data.rowCount = *rowCount;
    data.cells.reserve(data.rowCount * data.columns.size());
    for (std::size_t i = 0; i < data.rowCount * data.columns.size(); ++i) {
        std::optional<Cell> cell = ReadCell(in);
        if (!cell)
            return std::nullopt;
        data.cells.push_back(std::move(*cell));
    }
    return data;
}

[[noreturn]] void ThrowNoRecordset() { throw _com_error(RPC_E_INVALID_DATA, "the bytes hold no recordset"); }

} // namespace

HRESULT RecordsetToBytes(_Recordset* recordset, std::vector<BYTE>& bytes)
{
    // Only recordsets made by this layer can be written, since the bytes come from their snapshot.
    // Any other recordset returns E_INVALIDARG.
    const auto* ours = dynamic_cast<RecordsetImpl*>(recordset);
    if (!ours)
        return E_INVALIDARG;
    return CallReportingErrors([&] {
        std::vector<BYTE> out(std::begin(Magic), std::end(Magic));
        ByteWriter writer(out);
        const RecordsetData* data = ours->Snapshot();
        // A closed recordset is written as just the magic and one state byte.
        writer.Byte(data ? adStateOpen : adStateClosed);
        if (data) {
            writer.Unsigned32(static_cast<std::uint32_t>(data->columns.size()));
            for (const ColumnSchema& column : data->columns) {
                writer.Text(column.name);
                writer.Unsigned32(static_cast<std::uint32_t>(column.type));
                writer.Unsigned32(static_cast<std::uint32_t>(column.definedSize));
            }
            writer.Unsigned32(static_cast<std::uint32_t>(data->rowCount));
            for (const Cell& cell : data->cells)
                WriteCell(writer, cell);
        }
        // bytes is replaced only after the whole buffer is built, so a failure leaves the caller's
        // vector unchanged.
        bytes = std::move(out);
    });
}

HRESULT RecordsetFromBytes(std::span<const BYTE> bytes, _Recordset** recordset)
{
    if (!recordset)
        return E_POINTER;
    *recordset = nullptr;
    return CallReportingErrors([&] {
        if (bytes.size() < sizeof Magic || std::memcmp(bytes.data(), Magic, sizeof Magic) != 0)
            ThrowNoRecordset();
        ByteReader in(bytes.subspan(sizeof Magic));
        const std::optional<BYTE> state = in.Byte();
        if (!state || *state > adStateOpen)
            ThrowNoRecordset();
        // A closed recordset must end right after its state byte; any trailing bytes reject it.
        if (*state == adStateClosed) {
            if (!in.AtEnd())
                ThrowNoRecordset();
            *recordset = MakeObject<RecordsetImpl>().Detach();
            return;
        }
        std::optional<RecordsetData> data = ReadSnapshot(in);
        // Bytes left after the last cell also reject the buffer, so a padded or joined buffer
        // never reads as a recordset.
        if (!data || !in.AtEnd())
            ThrowNoRecordset();
        *recordset = MakeObject<RecordsetImpl>(std::move(*data)).Detach();
    });
}

} // namespace platform::ado
