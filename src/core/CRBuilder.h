// String builders: a growable character buffer that accumulates text and
// hands it out as one string. AnsiStringBuilder holds 8-bit text (UTF-8
// bytes, never converted), WideStringBuilder 16-bit units.
//
// Growth: when fewer than n positions are free, the buffer becomes
// n + Length + Capacity / 2 long, so appending is amortised constant time.
// Positions past Length keep what the buffer held (zero where never written).
// A text cannot grow past 2^31 - 1 characters: such an append raises
// EOutOfMemory and leaves the builder as it was.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rtl/Exceptions.h"
#include "rtl/Object.h"

namespace ax {

template <class CharT>
class TStringBuilderT : public TObject {
 public:
  using StringT = std::basic_string<CharT>;

  explicit TStringBuilderT(int32_t Capacity) : Buf_(size_t(std::max<int32_t>(Capacity, 0))) {}
  TStringBuilderT(const StringT& Value, int32_t Capacity) : TStringBuilderT(Capacity) {
    Append(Value);
  }

  int32_t Length() const noexcept { return Length_; }
  int32_t Capacity() const noexcept { return int32_t(Buf_.size()); }

  // Exposes whatever the buffer holds when growing; nothing is cleared.
  void SetLength(int32_t NewLength) {
    if (NewLength < 0) NewLength = 0;
    Reserve(NewLength);
    Length_ = NewLength;
  }

  // The buffer character at Index; zero outside the capacity.
  CharT GetChar(int32_t Index) const noexcept {
    return (Index >= 0 && Index < Capacity()) ? Buf_[size_t(Index)] : CharT(0);
  }

  void Append(const StringT& Value) {
    if (Value.empty()) return;
    Put(Value.data(), int32_t(Value.size()));
  }

  // Count characters of Value from its 0-based StartIndex (kept inside Value).
  void AppendRange(const StringT& Value, int32_t StartIndex, int32_t Count) {
    if (Count <= 0) return;
    if (StartIndex < 0) StartIndex = 0;
    if (size_t(StartIndex) >= Value.size()) return;
    Count = int32_t(std::min<size_t>(size_t(Count), Value.size() - size_t(StartIndex)));
    Put(Value.data() + StartIndex, Count);
  }

  void AppendChar(CharT C) {
    Room(1);
    Buf_[size_t(Length_++)] = C;
  }

  void AppendRepeated(CharT C, int32_t RepeatCount) {
    if (RepeatCount <= 0) return;
    Room(RepeatCount);
    std::fill_n(Buf_.begin() + Length_, RepeatCount, C);
    Length_ += RepeatCount;
  }

  void AppendBuilder(const TStringBuilderT* Other) {
    if (!Other || Other->Length_ == 0) return;
    if (Other == this) {
      StringT Copy = ToString();
      Put(Copy.data(), int32_t(Copy.size()));
      return;
    }
    Put(Other->Buf_.data(), Other->Length_);
  }

  // Inserts Value before position Index (kept between 0 and Length).
  void Insert(int32_t Index, const StringT& Value) {
    if (Value.empty()) return;
    Index = std::clamp(Index, 0, Length_);
    int32_t N = int32_t(Value.size());
    Room(N);
    CharT* B = Buf_.data();
    std::memmove(B + Index + N, B + Index, size_t(Length_ - Index) * sizeof(CharT));
    std::memcpy(B + Index, Value.data(), size_t(N) * sizeof(CharT));
    Length_ += N;
  }

  // Replaces every occurrence of OldValue (exact, left to right); the search
  // resumes behind each replacement. An empty OldValue changes nothing.
  void Replace(const StringT& OldValue, const StringT& NewValue) {
    const int32_t O = int32_t(OldValue.size()), M = int32_t(NewValue.size());
    if (O == 0) return;
    int32_t P = 0;
    while (P + O <= Length_) {
      if (std::memcmp(Buf_.data() + P, OldValue.data(), size_t(O) * sizeof(CharT)) != 0) {
        ++P;
        continue;
      }
      if (M > O) Room(M - O);
      CharT* B = Buf_.data();
      if (M != O)
        std::memmove(B + P + M, B + P + O, size_t(Length_ - P - O) * sizeof(CharT));
      if (M) std::memcpy(B + P, NewValue.data(), size_t(M) * sizeof(CharT));
      Length_ += M - O;
      P += M;
    }
  }

  StringT ToString() const { return StringT(Buf_.data(), size_t(Length_)); }

 protected:
  // Room for N more characters of text.
  void Room(int32_t N) {
    if (int64_t(Length_) + N > INT32_MAX) throw EOutOfMemory("Out of memory");
    Reserve(N);
  }
  // The growth rule; the capacity stays a 32-bit count.
  void Reserve(int32_t N) {
    const int64_t Cap = Capacity();
    if (Cap - Length_ < N)
      Buf_.resize(size_t(std::min<int64_t>(int64_t(N) + Length_ + Cap / 2, INT32_MAX)), CharT(0));
  }
  void Put(const CharT* P, int32_t N) {
    Room(N);
    std::memmove(Buf_.data() + Length_, P, size_t(N) * sizeof(CharT));
    Length_ += N;
  }

 private:
  std::vector<CharT> Buf_;
  int32_t Length_ = 0;
};

class AnsiStringBuilder : public TStringBuilderT<char> {
  AX_CLASS(AnsiStringBuilder, TObject)
 public:
  using TStringBuilderT<char>::TStringBuilderT;
  // Count characters of a character array from its 0-based StartIndex.
  void AppendArrayRange(const char* Value, int32_t StartIndex, int32_t Count) {
    if (Count <= 0 || !Value) return;
    Put(Value + StartIndex, Count);
  }
};

class WideStringBuilder : public TStringBuilderT<char16_t> {
  AX_CLASS(WideStringBuilder, TObject)
 public:
  using TStringBuilderT<char16_t>::TStringBuilderT;
};

}  // namespace ax
