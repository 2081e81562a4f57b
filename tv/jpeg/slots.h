#pragma once
// The table slots a caller may fill in JPEG_PROPERTIES, checked the same way
// by the writer and the reader before either builds its tables from them.

#include "tv/jpeg/codec.h"

namespace tv::jpeg {

// use(slot) for each quantisation slot in use: 0, -7 for a slot that names
// no table, or the first nonzero result of use.
template <class Use>
int ForEachQuantSlot(const JPEG_PROPERTIES& props, Use use)
{
    if (props.QuantTableCount > 4)
        return JPEG_E_BAD_QUANT_TABLE;
    for (DWORD i = 0; i < props.QuantTableCount; ++i) {
        const JPEG_QUANT_SLOT& slot = props.QuantTables[i];
        if (slot.Values == nullptr || slot.Number > 3)
            return JPEG_E_BAD_QUANT_TABLE;
        if (int result = use(slot); result != 0)
            return result;
    }
    return 0;
}

// use(slot) for each Huffman slot of the DC/AC pairs in use: 0, -6 for a
// slot that names no table, or the first nonzero result of use.
template <class Use>
int ForEachHuffmanSlot(const JPEG_PROPERTIES& props, Use use)
{
    if (props.HuffTablePairs > 4)
        return JPEG_E_BAD_HUFFMAN_TABLE;
    for (DWORD i = 0; i < 2 * props.HuffTablePairs; ++i) {
        const JPEG_HUFF_SLOT& slot = props.HuffTables[i];
        if (slot.Counts == nullptr || slot.Values == nullptr || slot.Class > 1 || slot.Number > 3)
            return JPEG_E_BAD_HUFFMAN_TABLE;
        if (int result = use(slot); result != 0)
            return result;
    }
    return 0;
}

} // namespace tv::jpeg
