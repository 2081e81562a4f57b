/*
 * Decodes Huffman-coded JPEG data from an InputStream. The stream's bit accumulator is filled from
 * a byte window, which detects markers, unstuffs 0xFF 0x00 and reads memory input past its end as
 * zero bits. BuildDecodingTable derives several tables from counts and values: the canonical
 * maxcode/mincode/valptr tables, an 8-bit lookahead table, and a kFastBits table that can also
 * carry a symbol's value bits. Sequential blocks use either the plain path (FillBits then
 * DecodeHuffman) or a fast path that fills with FillBitsFast and falls back to the plain path when
 * fewer than 32 bits are held. The progressive DC and AC passes use the plain path and keep the
 * EOB run in the stream. A marker met inside a block ends that block with 0, and ProcessRestart
 * resets the predictions and stream state at each restart boundary.
 */
#include "tv/jpeg/huffdecode.h"

#include "tv/jpeg/tables.h"

#include <algorithm>
#include <cstring>

namespace tv::jpeg {

namespace {

constexpr int kFillTarget = 25;

inline void PushByte(InputStream& stream, BYTE byte)
{
    // The newest byte enters at the low end. Consuming bits only lowers bitCount, so the unread
    // bits are always the top bitCount bits of the low part.
    stream.bits = stream.bits << 8 | byte;
    stream.bitCount += 8;
}

// Fills the accumulator with plain data bytes and stuffed 0xFF bytes only,
// up to 56 bits or more; markers, fill bytes and a 0xFF at the window's edge
// are left to FillBits, so that both readers meet them at the same point.
inline void FillBitsFast(InputStream& stream)
{
    if (stream.pendingMarker != 0)
        return;
    // The loop ends with between 56 and 63 bits held, since it adds 8 at a time while at most 55
    // are held.
    while (stream.bitCount <= 55) {
        if (stream.current == stream.windowEnd) {
            if (stream.file == nullptr) {
                PushByte(stream, 0);  // memory input that has run out reads as 0-bits
                continue;
            }
            // A failed refill returns with the bits held so far. If that is under 32, DecodeSymbol
            // takes the plain path, whose FillBits returns the refill's error.
            if (StreamRefill(stream) != 0)
                return;
        }
        const BYTE byte = *stream.current;
        if (byte == 0xFF) {
            // A 0xFF is consumed here only when the window also holds the 0x00 after it; every
            // other 0xFF is left in place.
            if (stream.windowEnd - stream.current < 2 || stream.current[1] != 0)
                return;
            stream.current += 2;
            PushByte(stream, 0xFF);
            continue;
        }
        ++stream.current;
        PushByte(stream, byte);
    }
}

// The value bits of a symbol: 0, kMarkerReached or an error.
inline int ReceiveBits(InputStream& stream, int n, std::uint32_t& value)
{
    // A fill happens only when bits are short. A fill that reaches a marker still returns 0 if n
    // bits are then held.
    if (stream.bitCount < n) {
        if (int result = FillBits(stream, n); result != 0)
            return result;
    }
    value = GetBits(stream, n);
    return 0;
}

// Decoding by code length from length (T.81 Figure F.16).
int DecodeSlowly(InputStream& stream, const HuffmanDecodingTable& table, int length)
{
    std::uint32_t bit = 0;
    std::uint32_t code = 0;
    // Decoding begins with length bits already taken, for example 9 after the lookahead missed,
    // and adds one bit per length until code is no more than maxcode for that length.
    if (int result = ReceiveBits(stream, length, code); result != 0)
        return result;
    for (;;) {
        // When no code of up to 16 bits matches, symbol 0 is returned.
        if (length == 17)
            return 0;
        if (table.maxcode[length] != kNoCode && static_cast<std::int32_t>(code) <= table.maxcode[length])
            break;
        if (int result = ReceiveBits(stream, 1, bit); result != 0)
            return result;
        code = code << 1 | bit;
        ++length;
    }
    // The index is valptr + code − mincode. For example, length-3 codes starting at mincode 2 with
    // valptr 5 map code 3 to values[6].
    return table.values[static_cast<std::size_t>(table.valptr[length] + static_cast<std::int32_t>(code) - table.mincode[length])];
}

inline void StoreCoefficient(std::int16_t* block, int k, int value)
{
    // k is a zigzag position, and the block is stored in natural order.
    block[kZigzagToNatural[k]] = static_cast<std::int16_t>(value);
}

inline std::int16_t AddWrapped(std::int16_t a, int b)
{
    // The sum wraps modulo 2^16 through unsigned arithmetic, so corrupt input never overflows a
    // signed value; for example, 32767 + 1 gives −32768.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a + b));
}

// One symbol and its value bits through the fast table. The caller made sure
// that 32 bits are held, enough for any code and its value bits.
struct FastSymbol {
    int symbol;
    int value;
};

inline FastSymbol DecodeFastSymbol(InputStream& stream, const HuffmanDecodingTable& table)
{
    const FastHuffmanEntry& entry = table.fast[PeekBits(stream, kFastBits)];
    // A nonzero totalLength means the entry covers the code and its value bits together. A
    // codeLength alone means the value bits must still be read. Zero in both means the code is
    // longer than kFastBits.
    if (entry.totalLength != 0) {
        stream.bitCount -= entry.totalLength;
        return {entry.symbol, entry.value};
    }
    int symbol;
    if (entry.codeLength != 0) {
        stream.bitCount -= entry.codeLength;
        symbol = entry.symbol;
    } else {
        symbol = DecodeSlowly(stream, table, kFastBits);  // bits are held: no marker can be met
    }
    const int s = symbol & 15;
    // Sign extension follows T.81's EXTEND; for example, 3 bits 010 give −5.
    return {symbol, s == 0 ? 0 : Extend(GetBits(stream, s), s)};
}

// One symbol and its value bits: 0 with the symbol and value, kMarkerReached
// or an error.
template <bool kFast>
inline int DecodeSymbol(InputStream& stream, const HuffmanDecodingTable& table, int& symbol, int& value)
{
    if constexpr (kFast) {
        if (stream.bitCount < 32)
            FillBitsFast(stream);
        if (stream.bitCount >= 32) {
            const FastSymbol decoded = DecodeFastSymbol(stream, table);
            symbol = decoded.symbol;
            value = decoded.value;
            return 0;
        }
    }
    // The plain path decodes the code with DecodeHuffman, then reads s value bits with
    // ReceiveBits, either of which may meet a marker.
    const int decoded = DecodeHuffman(stream, table);
    if (decoded < 0 || decoded == kMarkerReached)
        return decoded;
    symbol = decoded;
    const int s = symbol & 15;
    value = 0;
    if (s != 0) {
        std::uint32_t bits = 0;
        if (int result = ReceiveBits(stream, s, bits); result != 0)
            return result;
        value = Extend(bits, s);
    }
    return 0;
}

template <bool kFast, bool kDcOnly>
int DecodeSequentialBlock(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                          std::int16_t& prediction, std::int16_t* block)
{
    // A DC-only decode leaves every coefficient but block[0] untouched, yet still consumes the AC
    // symbols so the stream stays in step.
    if constexpr (!kDcOnly)
        std::memset(block, 0, 64 * sizeof *block);
    int symbol = 0, value = 0;
    if (int result = DecodeSymbol<kFast>(stream, dc, symbol, value); result != 0)
        return result == kMarkerReached ? 0 : result;
    prediction = AddWrapped(prediction, value);
    block[0] = prediction;
    for (int k = 1; k < 64;) {
        if (int result = DecodeSymbol<kFast>(stream, ac, symbol, value); result != 0)
            return result == kMarkerReached ? 0 : result;
        const int run = symbol >> 4;
        if ((symbol & 15) != 0) {
            // For example, at k 1 symbol 0x32 (run 3, size 2) stores at k 4, and decoding
            // continues at k 5.
            k += run;
            if (k > 63)
                break;  // a run past the end stores nothing
            if constexpr (!kDcOnly)
                StoreCoefficient(block, k, value);
            ++k;
        } else if (run == 15) {
            // ZRL (0xF0) skips 16 zero coefficients.
            k += 16;
        } else {
            break;  // end of block
        }
    }
    return 0;
}

} // namespace

int BuildDecodingTable(const BYTE* counts, const BYTE* values, DWORD tableClass, DWORD identifier,
                       HuffmanDecodingTable& table)
{
    // Resetting the table first means every failure below leaves an empty table that is not marked
    // present.
    table = HuffmanDecodingTable{};
    table.tableClass = tableClass;
    table.identifier = identifier;

    std::array<std::uint8_t, 258> sizes{};
    int total = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            // Up to 257 codes are accepted; a 258th fails before it is written into sizes.
            if (total >= 257) {
                table = HuffmanDecodingTable{};
                return JPEG_E_BAD_HUFFMAN_TABLE;
            }
            sizes[total++] = static_cast<std::uint8_t>(length);
        }
    }

    // Canonical codes; the codes of each length must fit in it without the
    // all-ones code, or the table describes no prefix code and its codes
    // would index past the tables below.
    std::array<std::uint32_t, 257> codes{};
    std::uint32_t code = 0;
    int p = 0;
    for (int length = 1; length <= 16; ++length) {
        while (p < total && sizes[p] == length)
            codes[p++] = code++;
        // For example, three codes of length 1 get 0 and 1, then reach 2 ≥ 2 and fail. The
        // all-ones code of any length is never given out.
        if (code >= (1u << length)) {
            table = HuffmanDecodingTable{};
            return JPEG_E_BAD_HUFFMAN_TABLE;
        }
        code <<= 1;
    }

    p = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[length - 1];
        if (count == 0) {
            // kNoCode marks lengths that have no codes, so DecodeSlowly passes over them.
            table.maxcode[length] = kNoCode;
            continue;
        }
        table.valptr[length] = p;
        table.mincode[length] = static_cast<std::int32_t>(codes[p]);
        p += count;
        table.maxcode[length] = static_cast<std::int32_t>(codes[p - 1]);
    }
    table.maxcode[17] = kNoCode;
    for (int i = 0; i < total; ++i)
        table.values[i] = values[i];

    // sizes never decreases, so the loop stops at the first code longer than 8 bits. A code of
    // length L fills 2^(8−L) entries with value | L << 16; for example, code 101 fills entries
    // 0xA0 to 0xBF. Entries left at length 0 send decoding to DecodeSlowly from 9 bits.
    for (int i = 0; i < total && sizes[i] <= 8; ++i) {
        const int length = sizes[i];
        const std::uint32_t first = codes[i] << (8 - length);
        for (std::uint32_t e = 0; e < (1u << (8 - length)); ++e)
            table.lookahead[first + e] = values[i] | static_cast<std::uint32_t>(length) << 16;
    }

    for (int i = 0; i < total && sizes[i] <= kFastBits; ++i) {
        const int length = sizes[i];
        const int s = values[i] & 15;
        const bool valueKnown = tableClass == 0 || s != 0;  // AC symbols without value bits end runs
        const std::uint32_t first = codes[i] << (kFastBits - length);
        for (std::uint32_t e = 0; e < (1u << (kFastBits - length)); ++e) {
            FastHuffmanEntry& entry = table.fast[first + e];
            entry.symbol = values[i];
            entry.codeLength = static_cast<std::uint8_t>(length);
            // An entry gets a value only when the code and its value bits both fit in kFastBits.
            // EOB and ZRL symbols keep totalLength 0 and are taken through codeLength.
            if (valueKnown && length + s <= kFastBits) {
                // The value bits are the index bits just after the code, taken from the low part
                // of e.
                const std::uint32_t bits = (e >> (kFastBits - length - s)) & ((1u << s) - 1);
                entry.value = static_cast<std::int16_t>(Extend(bits, s));
                entry.totalLength = static_cast<std::uint8_t>(length + s);
            }
        }
    }
    table.present = true;
    return 0;
}

int FillBits(InputStream& stream, int need)
{
    // Bytes are added until kFillTarget bits are held, so one call may return with fewer bits than
    // a long code needs.
    while (stream.bitCount < kFillTarget) {
        if (stream.pendingMarker != 0)
            return stream.bitCount >= need ? 0 : kMarkerReached;
        if (stream.current == stream.windowEnd) {
            if (stream.file == nullptr) {
                PushByte(stream, 0);
                continue;
            }
            if (int result = StreamRefill(stream); result != 0)
                return result;
        }
        BYTE byte = *stream.current++;
        if (byte == 0xFF) {
            BYTE next = 0;
            bool dataEnded = false;
            // Runs of 0xFF are fill bytes and are skipped up to the byte after them.
            do {
                if (stream.current == stream.windowEnd) {
                    // Memory that ends inside a marker ends the data there:
                    // the bits after it read as 0, as at any end of the data,
                    // however far ahead a reader has filled.
                    if (stream.file == nullptr) {
                        dataEnded = true;
                        break;
                    }
                    if (int result = StreamRefill(stream); result != 0)
                        return result;
                }
                next = *stream.current++;
            } while (next == 0xFF);
            if (dataEnded) {
                PushByte(stream, 0);
                continue;
            }
            if (next != 0x00) {
                // The marker code is kept and its bytes are consumed. Every later fill stops at it
                // until ProcessRestart clears pendingMarker.
                stream.pendingMarker = next;
                return stream.bitCount >= need ? 0 : kMarkerReached;
            }
        }
        PushByte(stream, byte);
    }
    return 0;
}

int DecodeHuffman(InputStream& stream, const HuffmanDecodingTable& table)
{
    if (stream.bitCount < 8) {
        if (int result = FillBits(stream, 0); result != 0)
            return result;
        // Fewer than 8 bits after a successful fill means a marker is pending. Slow decoding then
        // starts from a single bit with what is held.
        if (stream.bitCount < 8)
            return DecodeSlowly(stream, table, 1);
    }
    const std::uint32_t entry = table.lookahead[PeekBits(stream, 8)];
    const int length = static_cast<int>(entry >> 16);
    // Length 0 in the lookahead table means the code is longer than 8 bits, so slow decoding
    // continues from 9 bits.
    if (length == 0)
        return DecodeSlowly(stream, table, 9);
    stream.bitCount -= length;
    return static_cast<int>(entry & 0xFFFF);
}

int DecodeBlockPlain(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                     std::int16_t& prediction, std::int16_t* block)
{
    return DecodeSequentialBlock<false, false>(stream, dc, ac, prediction, block);
}

int DecodeBlockDcOnlyPlain(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                           std::int16_t& prediction, std::int16_t* block)
{
    return DecodeSequentialBlock<false, true>(stream, dc, ac, prediction, block);
}

int DecodeBlockFast(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                    std::int16_t& prediction, std::int16_t* block)
{
    return DecodeSequentialBlock<true, false>(stream, dc, ac, prediction, block);
}

int DecodeBlockDcOnlyFast(InputStream& stream, const HuffmanDecodingTable& dc, const HuffmanDecodingTable& ac,
                          std::int16_t& prediction, std::int16_t* block)
{
    return DecodeSequentialBlock<true, true>(stream, dc, ac, prediction, block);
}

int DecodeDcFirst(InputStream& stream, const HuffmanDecodingTable& dc, std::int16_t* block, std::int16_t& prediction,
                  int al)
{
    int symbol = 0, value = 0;
    if (int result = DecodeSymbol<false>(stream, dc, symbol, value); result != 0)
        return result == kMarkerReached ? 0 : result;
    prediction = AddWrapped(prediction, value);
    // The shift is done unsigned, so negative predictions shift without undefined behaviour; for
    // example, −3 with al 1 gives −6.
    block[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(prediction) << al));
    return 0;
}

int DecodeDcRefine(InputStream& stream, std::int16_t* block, int al)
{
    std::uint32_t bit = 0;
    if (int result = ReceiveBits(stream, 1, bit); result != 0)
        return result == kMarkerReached ? 0 : result;
    // A refinement bit sets bit al of the DC value; for example, 4 with al 0 and bit 1 becomes 5.
    if (bit != 0)
        block[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0]) | (1u << al));
    return 0;
}

int DecodeAcFirst(InputStream& stream, std::int16_t* block, const HuffmanDecodingTable& ac, int ss, int se, int al)
{
    // Blocks inside an EOB run are skipped, and their band keeps its zeros.
    if (stream.eobRun > 0) {
        --stream.eobRun;
        return 0;
    }
    for (int k = ss; k <= se; ++k) {
        int symbol = 0, value = 0;
        if (int result = DecodeSymbol<false>(stream, ac, symbol, value); result != 0)
            return result == kMarkerReached ? 0 : result;
        const int run = symbol >> 4;
        if ((symbol & 15) != 0) {
            k += run;
            if (k > se)
                break;
            StoreCoefficient(block, k, static_cast<int>(static_cast<std::uint32_t>(value) << al));
        } else if (run == 15) {
            // Adding 15 here plus the loop's increment skips 16 positions.
            k += 15;
        } else {
            std::uint32_t extra = 0;
            // EOBn with run r covers 2^r plus r extra bits of blocks, the current block included,
            // hence the decrement. For example, r 2 with extra 3 gives 7 blocks, leaving 6 to
            // skip.
            stream.eobRun = 1u << run;
            if (run > 0) {
                if (int result = ReceiveBits(stream, run, extra); result != 0)
                    return result == kMarkerReached ? 0 : result;
            }
            stream.eobRun += extra;
            --stream.eobRun;
            break;
        }
    }
    return 0;
}

int DecodeAcRefine(InputStream& stream, std::int16_t* block, const HuffmanDecodingTable& ac, int ss, int se, int al)
{
    // p1 is the bit this pass refines and m1 its negative; for example, al 2 gives +4 and −4.
    const int p1 = 1 << al;
    const int m1 = -p1;
    // Adds a correction bit to a coefficient that earlier scans made nonzero.
    auto correct = [&](int k) {
        std::uint32_t bit = 0;
        if (int result = ReceiveBits(stream, 1, bit); result != 0)
            return result;
        std::int16_t& coefficient = block[kZigzagToNatural[k]];
        // The bit is applied only when not set yet, and moves the coefficient away from zero.
        if (bit != 0 && (coefficient & p1) == 0)
            coefficient = AddWrapped(coefficient, coefficient >= 0 ? p1 : m1);
        return 0;
    };
    auto finish = [](int result) { return result == kMarkerReached ? 0 : result; };

    int k = ss;
    if (stream.eobRun == 0) {
        for (; k <= se; ++k) {
            const int symbol = DecodeHuffman(stream, ac);
            if (symbol < 0 || symbol == kMarkerReached)
                return finish(symbol);
            int run = symbol >> 4;
            const int s = symbol & 15;
            int value = 0;
            if (s != 0) {
                std::uint32_t sign = 0;
                if (int result = ReceiveBits(stream, 1, sign); result != 0)
                    return finish(result);
                value = sign != 0 ? p1 : m1;
            } else if (run != 15) {
                std::uint32_t extra = 0;
                if (run > 0) {
                    if (int result = ReceiveBits(stream, run, extra); result != 0)
                        return finish(result);
                }
                // The count includes the current block. The tail loop below corrects the rest of
                // this block and then decrements it.
                stream.eobRun = (1u << run) + extra;
                break;
            }
            // Pass run zero coefficients, correcting the nonzero ones met on
            // the way; the new value goes into the next zero one.
            for (; k <= se; ++k) {
                if (block[kZigzagToNatural[k]] != 0) {
                    if (int result = correct(k); result != 0)
                        return finish(result);
                } else if (--run < 0) {
                    break;
                }
            }
            // For ZRL the value is 0, so the pass only moves across 16 zeros while correcting the
            // nonzero coefficients it meets.
            if (value != 0 && k <= se)
                StoreCoefficient(block, k, value);
        }
    }
    // Inside an EOB run, a block gets only correction bits for its nonzero coefficients.
    if (stream.eobRun > 0) {
        for (; k <= se; ++k) {
            if (block[kZigzagToNatural[k]] != 0) {
                if (int result = correct(k); result != 0)
                    return finish(result);
            }
        }
        --stream.eobRun;
    }
    return 0;
}

int ProcessRestart(InputStream& stream, std::array<std::int16_t, 4>& predictions, DWORD restartInterval,
                   DWORD unitsPerRow, std::uint64_t unitCount, DWORD column, DWORD row)
{
    // n is the 1-based count of units done; for example, column 3 of row 1 with 10 units per row
    // gives 14. A restart is due when n is a multiple of the interval, and never after the last
    // unit.
    const std::uint64_t n = column + static_cast<std::uint64_t>(row) * unitsPerRow + 1;
    if (restartInterval == 0 || n % restartInterval != 0 || n >= unitCount)
        return 0;
    predictions.fill(0);
    // Dropping the held bits discards the padding before the marker, and the EOB run does not
    // carry across the interval.
    stream.bitCount = 0;
    stream.eobRun = 0;
    // When a fill has already met the marker, that marker is taken as the restart without reading
    // more.
    if (stream.pendingMarker != 0) {
        stream.pendingMarker = 0;
        return 0;
    }
    const int code = ReadNextMarker(stream);
    // Otherwise the next marker is read from the stream, and only a negative code counts as an
    // error.
    return code < 0 ? code : 0;
}

} // namespace tv::jpeg
