#pragma once
// Hooks for tests only: they let a test see the quantised coefficients the
// encoder codes, raise the progressive flag that only a progressive read
// raises otherwise, and pin the processor class of a parameter block.

#include "tv/jpeg/codec.h"

#include <cstdint>

namespace tv::jpeg {

// Receives the quantised coefficients of every block (natural order) with
// the block's column and row in its component's block grid.
class CCoefficientSink {
public:
    virtual ~CCoefficientSink() = default;
    virtual void Block(int component, DWORD blockColumn, DWORD blockRow, const std::int16_t* coefficients) = 0;
};

namespace testing {

// The sink stays in use until replaced; null removes it.
void SetCoefficientSink(JPEG_PARAMS* params, CCoefficientSink* sink);

// Writes become progressive while set, as after a progressive read.
void SetProgressive(JPEG_PARAMS* params, bool progressive);

// Refills the routine table for a processor class (0..6).
void SetProcessorClass(JPEG_PARAMS* params, DWORD processorClass);

} // namespace testing

} // namespace tv::jpeg
