#pragma once
// The codec's version texts.

namespace tv::jpeg {

inline constexpr char kVersionText[] = "3.00.01";
inline constexpr char kInternalVersionText[] = "[3.00.01.17]";
inline constexpr char kBuildDateText[] = "Oct 15 2002";

} // namespace tv::jpeg
