/*
 * Builds Huffman code tables for the encoder and codes baseline blocks with them.
 * BuildOptimalTable turns symbol frequencies into DHT-style counts and values, DeriveEncodingTable
 * turns counts and values into per-value code and length arrays, and EncodeBlockPlain looks its DC
 * and AC symbols up in two such tables. The predictor passed to EncodeBlockPlain carries over from
 * block to block, each call leaving it at that block's DC coefficient.
 */
#include "tv/jpeg/huffman.h"

#include "tv/jpeg/tables.h"

#include <algorithm>
#include <cstdlib>

namespace tv::jpeg {

int DeriveEncodingTable(const BYTE* counts, const BYTE* values, HuffmanEncodingTable& table)
{
    // Cleared first, so a rejected table leaves every length 0 and present false.
    table = HuffmanEncodingTable{};
    int total = 0;
    for (int length = 1; length <= 16; ++length)
        total += counts[length - 1];
    if (total > 256)
        return JPEG_E_BAD_HUFFMAN_TABLE;

    // Canonical codes: each length continues from the previous length's next code shifted left by
    // one. With one code each of lengths 1 and 2, the first value gets 0, the second 10, and 11
    // stays free.
    std::uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        for (int i = 0; i < counts[length - 1]; ++i) {
            BYTE value = values[index++];
            // A value listed twice keeps the code and length of its last listing.
            table.code[value] = static_cast<std::uint16_t>(code);
            table.size[value] = static_cast<std::uint8_t>(length);
            table.packed[value] = code << 8 | static_cast<std::uint32_t>(length);
            ++code;
        }
        // The codes of each length must fit in it, leaving the all-ones code
        // free, or the table describes no prefix code.
        if (code >= (1u << length)) {
            table = HuffmanEncodingTable{};
            return JPEG_E_BAD_HUFFMAN_TABLE;
        }
        code <<= 1;
    }
    table.present = true;
    return 0;
}

HuffmanSpecification BuildOptimalTable(const std::array<std::uint32_t, 257>& counts)
{
    // Merged frequencies are sums: 64 bits keep them from wrapping.
    constexpr std::uint64_t kStartingBound = 1000000000;
    std::array<std::uint64_t, 257> frequencies;
    std::copy(counts.begin(), counts.end(), frequencies.begin());
    std::array<int, 257> codeSize{};
    // others chains the symbols of each merged subtree, -1 ending a chain; a merge puts a whole
    // subtree one level deeper, so every member on a chain gains one bit.
    std::array<int, 257> others;
    others.fill(-1);
    // Symbol 256 gets one occurrence so that it takes a code in the tree; removing one code of the
    // longest length afterwards leaves that length's last, all-ones code unused.
    frequencies[256] = 1;

    for (;;) {
        // The smallest nonzero frequency, the higher symbol on ties; then the
        // next smallest.
        int c1 = -1;
        std::uint64_t v = kStartingBound;
        for (int i = 0; i <= 256; ++i) {
            if (frequencies[i] != 0 && frequencies[i] <= v) {
                v = frequencies[i];
                c1 = i;
            }
        }
        int c2 = -1;
        v = kStartingBound;
        for (int i = 0; i <= 256; ++i) {
            if (frequencies[i] != 0 && frequencies[i] <= v && i != c1) {
                v = frequencies[i];
                c2 = i;
            }
        }
        // One or no nonzero frequency left ends the merging. With symbols 0 and 1 counted once
        // each, 256 and 1 merge first (ties go to the higher symbol), then 0 joins them, giving
        // lengths 1, 2 and 2; dropping the reserved code leaves one code of length 1 and one of
        // length 2. With nothing counted, every size stays 0 and the result is empty.
        if (c2 < 0)
            break;
        frequencies[c1] += frequencies[c2];
        frequencies[c2] = 0;
        ++codeSize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codeSize[c1];
        }
        others[c1] = c2;
        ++codeSize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codeSize[c2];
        }
    }

    std::array<int, 33> bits{};
    for (int i = 0; i <= 256; ++i) {
        if (codeSize[i] != 0)
            ++bits[codeSize[i]];
    }
    // Fold lengths above 16 back: take two codes of the longest length and
    // one prefix from a shorter length.
    for (int i = 32; i > 16; --i) {
        // Each step keeps the number of codes: two leave length i, one is added at i - 1, and one
        // code of length j becomes two of length j + 1.
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // Drop the reserved code from the longest length in use.
    int longest = 16;
    while (longest > 0 && bits[longest] == 0)
        --longest;
    if (longest > 0)
        --bits[longest];

    HuffmanSpecification spec;
    for (int length = 1; length <= 16; ++length)
        spec.counts[length - 1] = static_cast<BYTE>(bits[length]);
    // Values follow by length, then by symbol; the reserved symbol 256 is never listed.
    for (int length = 1; length <= 32; ++length) {
        for (int symbol = 0; symbol < 256; ++symbol) {
            if (codeSize[symbol] == length)
                spec.values[spec.valueCount++] = static_cast<BYTE>(symbol);
        }
    }
    return spec;
}

int EncodeBlockPlain(OutputState& out, const HuffmanEncodingTable& dc, const HuffmanEncodingTable& ac,
                     int& predictor, const std::int16_t* block)
{
    int diff = block[0] - predictor;
    predictor = block[0];
    int size = MagnitudeBits(static_cast<unsigned>(std::abs(diff)));
    if (size > 15 || dc.size[size] == 0)
        return JPEG_E_BAD_HUFFMAN_TABLE;
    if (int result = WriteBitsPlain(out, dc.code[size], dc.size[size]); result != 0)
        return result;
    if (size != 0) {
        if (int result = WriteBitsPlain(out, ValueBits(diff), size); result != 0)
            return result;
    }

    int run = 0;
    for (int k = 1; k < 64; ++k) {
        int v = block[kZigzagToNatural[k]];
        if (v == 0) {
            ++run;
            continue;
        }
        // ZRL is written only before a nonzero coefficient, so trailing zeros cost one EOB. A run
        // of 20 zeros before the value 3 writes one ZRL, then symbol 0x42 (run 4, size 2).
        while (run > 15) {
            if (ac.size[0xF0] == 0)
                return JPEG_E_BAD_HUFFMAN_TABLE;
            if (int result = WriteBitsPlain(out, ac.code[0xF0], ac.size[0xF0]); result != 0)
                return result;
            run -= 16;
        }
        size = MagnitudeBits(static_cast<unsigned>(std::abs(v)));
        int symbol = (run << 4) + size;
        // A size above 15 would spill into the run half of the symbol.
        if (size > 15 || ac.size[symbol] == 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        if (int result = WriteBitsPlain(out, ac.code[symbol], ac.size[symbol]); result != 0)
            return result;
        // For -3 (size 2), ValueBits gives -4, whose low two bits are 00.
        if (int result = WriteBitsPlain(out, ValueBits(v), size); result != 0)
            return result;
        run = 0;
    }
    if (run > 0) {
        if (ac.size[0] == 0)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        if (int result = WriteBitsPlain(out, ac.code[0], ac.size[0]); result != 0)
            return result;
    }
    return 0;
}

} // namespace tv::jpeg
