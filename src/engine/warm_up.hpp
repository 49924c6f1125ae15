// The warm-up document: a one-page PDF of the agent's own that MinerU parses before the first
// assignment is claimed, so its models are downloaded and loaded while no lease is held.
#pragma once

#include <string>
#include <string_view>

namespace inkfold {

// The file name the warm-up document is parsed under.
inline constexpr std::string_view kWarmUpDocumentName = "inkfold-warm-up.pdf";

// A valid PDF 1.4 file (cross-reference table with exact offsets) of one A4 page that shows one
// line of text in Helvetica, in an uncompressed content stream.
std::string warmUpPdf();

}  // namespace inkfold
