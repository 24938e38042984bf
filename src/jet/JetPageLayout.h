// Facts of the page layout that every reader and writer of pages shares: the
// type byte that opens each kind of page, and the flags and offset bits of an
// entry in a data page's row-offset table.
#pragma once

#include <cstdint>

namespace ax {

// Byte 0 of a page.
constexpr uint8_t kDataPageType = 0x01;
constexpr uint8_t kTdefPageType = 0x02;
constexpr uint8_t kIntermediatePageType = 0x03;
constexpr uint8_t kLeafPageType = 0x04;
constexpr uint8_t kBitmapPageType = 0x05;

// Bytes 4 to 7 of a data or index page: the TDEF page of the table that owns
// it.
constexpr int32_t kPageOwnerOffset = 4;

// A row-offset entry: the row's start in its low 13 bits, and whether the
// row is deleted or only points to the row's real place (overflow).
constexpr uint16_t kRowDeleted = 0x8000;
constexpr uint16_t kRowOverflow = 0x4000;
constexpr uint16_t kRowOffsetMask = 0x1FFF;

}  // namespace ax
