// Fuzzes the decoders of the coordinator's answers (registration, heartbeat, claim, renewal,
// upload URLs, multipart creation and parts) through decodeRecord, the decoder APIClient uses.
// Input: one selector byte ('0'..'6', or any byte modulo 7), then the answer body.
//
// Properties: decoding never throws; an accepted answer encodes again; encode, decode, encode
// gives the same text; and every member of the decoded record holds what nlohmann's own parser
// reads from the input for that key (or zero when the input has none).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/records.hpp"
#include "json_oracle.hpp"

namespace {

using inkfold::fuzz::check;

template <class T>
void roundTrip(std::string_view body) {
  auto decoded = inkfold::decodeRecord<T>(body);
  if (!decoded) return;
  auto first = inkfold::encodeRecord(*decoded);
  check(first.has_value(), "an accepted answer encodes again", first ? "" : first.error().message());
  auto again = inkfold::decodeRecord<T>(*first);
  check(again.has_value(), "the encoding decodes", again ? *first : again.error().message());
  auto second = inkfold::encodeRecord(*again);
  check(second.has_value() && *second == *first, "encode, decode, encode is stable", *first);
  auto redecoded = inkfold::decodeRecord<T>(*second);
  check(redecoded.has_value() && *redecoded == *again, "decoding the stable text gives the same record", *second);

  auto input = inkfold::fuzz::firstJsonValue(body);
  check(input.has_value(), "an accepted answer is JSON to an independent parser");
  auto encoded = inkfold::parseJson(*first);
  check(encoded.has_value(), "the encoding is JSON");
  inkfold::fuzz::checkAgrees(*encoded, *input, "answer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned selector = data[0];
  if (selector >= '0' && selector <= '9') selector -= '0';
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector % 7) {
    case 0: roundTrip<inkfold::RegisteredNode>(body); break;
    case 1: roundTrip<inkfold::ComputeNode>(body); break;
    case 2: roundTrip<inkfold::ClaimResponse>(body); break;
    case 3: roundTrip<inkfold::RenewResult>(body); break;
    case 4: roundTrip<inkfold::OutputUploadsResponse>(body); break;
    case 5: roundTrip<inkfold::MultipartUpload>(body); break;
    case 6: roundTrip<inkfold::MultipartPartsResponse>(body); break;
  }
  return 0;
}
