// Base64 (RFC 4648 alphabet, "=" fill, no line breaks) over byte arrays and
// streams. The decoder skips every byte outside the alphabet and stops at the
// first "=".
#pragma once

#include <cstdint>

#include "core/CRTypes.h"

namespace ax {

class TStream;

class TBase64 {
 public:
  TBase64() = delete;

  static TBytes Encode(const TBytes& Data);
  static TBytes EncodeRange(const TBytes& Data, int32_t Offset, int32_t Count);
  // Writes the 4 x ceil(Count / 3) characters of Data[Offset..] to Out from
  // OutOffset; Out must have room for them.
  static void EncodeBlock(const TBytes& Data, int32_t Offset, int32_t Count,
                          TBytes& Out, int32_t OutOffset, int32_t& OutCount);
  // Encodes InStream from its position to its end into OutStream.
  static void EncodeStream(TStream* InStream, TStream* OutStream);

  static TBytes Decode(const TBytes& Data);
  static TBytes DecodeRange(const TBytes& Data, int32_t Offset, int32_t Count);
  // The decoding core. OutCount: the bytes of the complete groups (and, when
  // EndFlag is set on entry or by a "=", of a trailing incomplete group),
  // counted from OutOffset. Leftover: the input bytes after the last complete
  // group. Out must have room for 3 x Count / 4 bytes from OutOffset.
  static void DecodeBlock(const TBytes& Data, int32_t Offset, int32_t Count,
                          TBytes& Out, int32_t OutOffset, int32_t& OutCount,
                          int32_t& Leftover, bool& EndFlag);
  // Decodes InStream from its position to its end (or its first "=") into
  // OutStream and cuts OutStream at its position.
  static void DecodeStream(TStream* InStream, TStream* OutStream);
};

}  // namespace ax
