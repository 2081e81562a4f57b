/*
 * Sorts a frame's sampling factors into the layouts that have specialised input and output
 * routines. PatternOf tests, in order: the first four components all 1x1; then three components
 * whose second and third are 1x1 and whose first is 2x2 or 2x1; then four such components whose
 * fourth matches the first. Every other frame is Other.
 */
#pragma once
// The sampling layouts that the encoder's input stage and the decoder's
// output stage have specialised routines for.

#include "tv/jpeg/codec.h"

namespace tv::jpeg {

enum class SamplingPattern { All1x1, Y2x2, Y2x1, Y2x2Alpha2x2, Y2x1Alpha2x1, Other };

// With no components the loop never runs, so the result is All1x1.
inline SamplingPattern PatternOf(const JPEG_PROPERTIES& props)
{
    const JPEG_FRAME_COMPONENT* c = props.ComponentTable;
    auto is = [&](int i, DWORD h, DWORD v) { return c[i].HorizontalFactor == h && c[i].VerticalFactor == v; };
    bool all1x1 = true;
    for (DWORD i = 0; i < props.Components && i < 4; ++i)
        all1x1 = all1x1 && is(static_cast<int>(i), 1, 1);
    if (all1x1)
        return SamplingPattern::All1x1;
    if (props.Components == 3 && is(1, 1, 1) && is(2, 1, 1)) {
        if (is(0, 2, 2))
            return SamplingPattern::Y2x2;
        if (is(0, 2, 1))
            return SamplingPattern::Y2x1;
    }
    if (props.Components == 4 && is(1, 1, 1) && is(2, 1, 1)) {
        if (is(0, 2, 2) && is(3, 2, 2))
            return SamplingPattern::Y2x2Alpha2x2;
        if (is(0, 2, 1) && is(3, 2, 1))
            return SamplingPattern::Y2x1Alpha2x1;
    }
    return SamplingPattern::Other;
}

} // namespace tv::jpeg
